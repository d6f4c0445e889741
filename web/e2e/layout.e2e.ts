// Saving while editing, dialogs and the focus, and the layout at the smallest window and in both
// languages, checked by element boxes and the bridge's call log.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Route } from 'playwright-core';
import { Bridge, haveBridge, makePhoto, openBrowser, openPhoto, setParam, settle, until, type Browser, type Call } from './harness';
import type { FilterSchema } from '../src/lib/types';
import { catalogueEn } from '../src/lib/i18n/catalogue.en';
import { catalogueRu } from '../src/lib/i18n/catalogue.ru';

const results = (calls: Call[]) => calls.filter((c) => c.command === 'render_base' && c.args.which === 'result');
const paramsOf = (s: FilterSchema) => s.groups.flatMap((g) => g.params);

interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

describe.skipIf(!haveBridge)('saving, dialogs and layout', () => {
  let bridge: Bridge;
  let browser: Browser;
  let dir: string;
  let photo: string;
  let catalogue: FilterSchema[] = [];
  // The filter with the most parameters, and one with a slider whose default is not its maximum.
  let biggest: FilterSchema;
  let sliderFilter: FilterSchema;
  let sliderId: string;
  const page = () => browser.page;
  const slider = () => page().locator(`.params input[data-param="${sliderId}"]`);

  /** Starts the page afresh with a stored chain (filter ids, the last one active) and opens the photo. */
  async function startWith(ids: string[], size = { width: 1280, height: 900 }, theme = 'dark') {
    await page().setViewportSize(size);
    await page().goto(bridge.base);
    await until(async () => (await bridge.calls()).some((c) => c.command === 'take_launch_file'), 'the first start');
    const chain = ids.map((id) => ({ filter: id, v: catalogue.find((s) => s.id === id)!.version, values: {} }));
    await page().evaluate(
      ([c, th]) => {
        localStorage.setItem('vqm-prefs', JSON.stringify({ chain: c, active: c.length - 1 }));
        localStorage.setItem('theme', th as string);
        localStorage.setItem('locale', 'en');
      },
      [chain, theme] as const,
    );
    await bridge.clearCalls();
    await page().reload();
    // The stored chain is in place once the start has asked for the launch file.
    await until(async () => (await bridge.calls()).some((c) => c.command === 'take_launch_file'), 'the start');
    await openPhoto(bridge, page(), photo);
    await until(async () => (await bridge.title()).endsWith(' *'), 'the unsaved title');
  }

  const setSlider = (value: number) => setParam(page(), sliderId, value);

  const box = (selector: string) =>
    page().evaluate((sel) => {
      const r = document.querySelector(sel)!.getBoundingClientRect();
      return { x: r.x, y: r.y, w: r.width, h: r.height };
    }, selector);
  const inside = (a: Box, b: Box) => a.x >= b.x - 0.5 && a.y >= b.y - 0.5 && a.x + a.w <= b.x + b.w + 0.5 && a.y + a.h <= b.y + b.h + 0.5;
  const overlap = (a: Box, b: Box) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

  /** Whether the focus lies inside the topmost dialog box. */
  const focusInDialog = () =>
    page().evaluate(() => {
      const boxes = document.querySelectorAll('[role="dialog"][aria-modal="true"]');
      const top = boxes[boxes.length - 1];
      return top !== undefined && top.contains(document.activeElement);
    });
  /** Marks the focused element, to find it again after a dialog. */
  const markFocus = () => page().evaluate(() => document.activeElement?.setAttribute('data-was-focused', ''));
  const focusIsMarked = () => page().evaluate(() => document.activeElement?.hasAttribute('data-was-focused') === true);
  const unmark = () => page().evaluate(() => document.querySelectorAll('[data-was-focused]').forEach((e) => e.removeAttribute('data-was-focused')));

  /** Tabs round the dialog both ways, then presses keys that act on the page behind it. */
  async function focusStaysInside() {
    expect(await focusInDialog()).toBe(true);
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page().keyboard.press(key);
      expect(await focusInDialog(), key).toBe(true);
    }
  }

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'bw-e2e-layout-'));
    photo = makePhoto(dir, 'layout.jpg');
    bridge = await Bridge.start();
    browser = await openBrowser('en-US');
    catalogue = await bridge.catalogue();
    biggest = [...catalogue].sort((a, b) => paramsOf(b).length - paramsOf(a).length)[0];
    sliderFilter = catalogue.find((s) =>
      paramsOf(s).some((p) => p.kind === 'slider' && !p.visible_if && p.max !== undefined && p.default !== p.max),
    )!;
    sliderId = paramsOf(sliderFilter).find((p) => p.kind === 'slider' && !p.visible_if && p.default !== p.max)!.id;
  });
  beforeEach(async () => {
    if (browser) await settle(browser.page);
  });
  afterAll(async () => {
    await browser?.close();
    await bridge?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  /** Saves through `begin`, holding the export's reply until the slider has moved to `value`. */
  async function raceSave(begin: () => Promise<void>, target: string, value: number, whileHeld?: () => Promise<void>) {
    // The export runs natively to its end; its reply is held until the edit is in.
    let release: (() => Promise<void>) | null = null;
    await page().route('**/invoke/export_jpeg', async (route: Route) => {
      const response = await route.fetch();
      release = () => route.fulfill({ response });
    });
    try {
      await bridge.clearCalls();
      await bridge.queueDialogs({ save: [target] });
      await begin();
      await until(() => release !== null, 'the finished export');
      await whileHeld?.();
      await setSlider(value);
      await until(
        async () =>
          results(await bridge.calls()).some(
            (c) => c.ok !== null && (c.args.steps as { params: Record<string, number> }[])[0].params[sliderId] === value,
          ),
        'the render of the edit',
      );
      await release!();
      await page().locator('.toast.info').waitFor();
      await until(async () => (await page().locator('button.saveas').textContent()) === 'Save', 'the save to end');
    } finally {
      await page().unroute('**/invoke/export_jpeg');
    }
    expect((await bridge.calls()).some((c) => c.command === 'export_jpeg' && c.ok === true)).toBe(true);
    expect((await bridge.calls()).filter((c) => c.command === 'set_doc_title' && c.args.dirty === false)).toEqual([]);
    expect(await bridge.title()).toBe('Brindlewick 0.9.51 — layout.jpg *');
  }

  it('keeps an edit made while the file is written unsaved, with a readable Saving… button', async () => {
    await startWith([sliderFilter.id], { width: 1280, height: 900 }, 'light');
    const spec = paramsOf(sliderFilter).find((p) => p.id === sliderId)!;
    const [min, max] = spec.kind === 'slider' ? [spec.min, spec.max] : [0, 0];
    const button = page().locator('button.saveas');
    await raceSave(() => button.click(), join(dir, 'raced.jpg'), max, async () => {
      expect(await button.textContent()).toBe('Saving…');
      expect(await button.isDisabled()).toBe(true);
      const ratio = await page().evaluate(() => {
        const el = document.querySelector<HTMLElement>('button.saveas')!;
        const rgb = (c: string) => (c.match(/[\d.]+/g) ?? []).map(Number);
        let under = el.parentElement;
        while (under && rgb(getComputedStyle(under).backgroundColor)[3] === 0) under = under.parentElement;
        const back = rgb(getComputedStyle(under!).backgroundColor);
        const style = getComputedStyle(el);
        const a = Number(style.opacity);
        const mix = (c: number[]) => c.slice(0, 3).map((v, i) => a * v + (1 - a) * back[i]);
        const lum = (c: number[]) => {
          const [r, g, b] = c.map((v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const l1 = lum(mix(rgb(style.color)));
        const l2 = lum(mix(rgb(style.backgroundColor)));
        return (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
      });
      expect(ratio).toBeGreaterThanOrEqual(4.5);
    });

    // Closing: "Save" in the question writes the file, but the edit made meanwhile asks again.
    await bridge.emit('close-requested');
    await page().locator('.askbox').waitFor();
    await raceSave(() => page().locator('.askbox').getByRole('button', { name: 'Save', exact: true }).click(), join(dir, 'closing.jpg'), min);
    await page().locator('.askbox').waitFor();
    expect(await bridge.destroyed()).toBe(false);
    await page().locator('.askbox').getByRole('button', { name: 'Cancel', exact: true }).click();
    expect(await bridge.destroyed()).toBe(false);
  });

  it('gives each dialog the focus, keeps Tab inside and keys away from the page, and gives the focus back', async () => {
    await startWith([sliderFilter.id]);
    const before = await slider().inputValue();
    // Enter is left out where a question answers it with its default button.
    const quiet = async (enter = true) => {
      await page().keyboard.press('ArrowRight');
      if (enter) await page().keyboard.press('Enter');
      await page().keyboard.press('Space');
      await page().keyboard.press('Delete');
    };

    // The question, over the focused Reset button.
    await page().locator('.params button.reset').focus();
    await markFocus();
    await bridge.clearCalls();
    await bridge.emit('close-requested');
    await page().locator('.askbox').waitFor();
    await until(focusInDialog, 'the focus in the question');
    await quiet(false);
    await focusStaysInside();
    expect(await page().locator('.askbox').count()).toBe(1);
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.modal').count()) === 0, 'the question to close');
    await until(focusIsMarked, 'the focus back on Reset');
    await unmark();

    // The help, over the focused slider.
    await slider().focus();
    await markFocus();
    await page().keyboard.press('F1');
    await page().locator('.keysbox').waitFor();
    await until(focusInDialog, 'the focus in the help');
    await quiet();
    await focusStaysInside();
    await page().keyboard.press('Escape');
    await until(focusIsMarked, 'the focus back on the slider');
    await unmark();

    // The About box, then the notices above it, then the help opened from it.
    await page().locator('button.aboutbtn').focus();
    await markFocus();
    await page().keyboard.press('Enter');
    await page().locator('.aboutbox').waitFor();
    await until(focusInDialog, 'the focus in the About box');
    await focusStaysInside();
    await page().locator('.aboutbox button.notices').focus();
    await page().keyboard.press('Enter');
    await page().locator('.noticesbox').waitFor();
    await until(focusInDialog, 'the focus in the notices');
    // The long text fills in after the dialog has opened, exactly as sent.
    const sent = (await (await fetch(bridge.base + 'invoke/third_party_notices', { method: 'POST' })).json()) as string;
    await until(
      async () => (await page().locator('.noticesbox .fillbar').count()) === 0 && (await page().locator('.noticestext').textContent()) === sent,
      'the whole notices text',
    );
    await quiet();
    await focusStaysInside();
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.noticesbox').count()) === 0, 'the notices to close');
    await until(() => page().evaluate(() => document.activeElement?.classList.contains('notices') === true), 'the focus on the notices link');
    await page().locator('.aboutbox button.shortcuts').focus();
    await page().keyboard.press('Enter');
    await page().locator('.keysbox').waitFor();
    await until(focusInDialog, 'the focus in the help');
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.modal').count()) === 0, 'the help to close');
    await until(focusIsMarked, 'the focus back on the About button');
    await unmark();

    // The replace question, asked when the completed name exists, over the focused slider.
    writeFileSync(join(dir, 'taken.jpg'), 'x');
    await slider().focus();
    await markFocus();
    await bridge.queueDialogs({ save: [join(dir, 'taken')] });
    await page().keyboard.press('Control+s');
    await page().locator('.replacebox').waitFor();
    await until(focusInDialog, 'the focus in the replace question');
    await quiet(false);
    await focusStaysInside();
    expect(await page().locator('.replacebox').count()).toBe(1);
    await page().locator('.replacebox').getByRole('button', { name: 'Cancel', exact: true }).click();
    await until(focusIsMarked, 'the focus back on the slider');
    await unmark();

    // None of the keys reached the page behind the dialogs.
    expect(await slider().inputValue()).toBe(before);
    const calls = await bridge.calls();
    expect(results(calls)).toEqual([]);
    expect(calls.some((c) => c.command === 'export_jpeg')).toBe(false);
    expect(await page().locator('.preview.side').count()).toBe(0);
  });

  it('keeps the histogram clear of a notice', async () => {
    await page().locator('.hist').waitFor();
    const alone = await box('.hist');
    await bridge.emit('drag-drop', { paths: ['/tmp/x/notes.txt'], position: { x: 5, y: 5 } });
    await page().locator('.toast').waitFor();
    const toast = await box('.toast');
    const lifted = await box('.hist');
    expect(overlap(lifted, toast)).toBe(false);
    expect(inside(lifted, await box('.preview'))).toBe(true);
    await page().locator('.toast .x').click();
    await until(async () => (await box('.hist')).y === alone.y, 'the histogram back in its place');
  });

  it('keeps every control reachable at 1024 × 600 with eight steps, the pick row 28 high', async () => {
    const ids = catalogue.filter((s) => s.id !== biggest.id).slice(0, 7).map((s) => s.id);
    await startWith([...ids, biggest.id], { width: 1024, height: 600 });
    expect(await page().locator('.steps .step').count()).toBe(8);
    expect((await box('.pickrow')).h).toBe(28);
    const params = await box('.params');
    expect(params.h).toBeGreaterThanOrEqual(100);
    // Tuning has room: at least three controls show whole without scrolling.
    const whole = await page().evaluate(() => {
      const a = document.querySelector('.params')!.getBoundingClientRect();
      return Array.from(document.querySelectorAll('.params .sl, .params .chk, .params .pgroup > .row')).filter((el) => {
        const r = el.getBoundingClientRect();
        return r.height > 0 && r.top >= a.top - 0.5 && r.bottom <= a.bottom + 0.5;
      }).length;
    });
    expect(whole).toBeGreaterThanOrEqual(3);
    const viewport = { x: 0, y: 0, w: 1024, h: 600 };

    // Each parameter control, scrolled to in the parameter area, shows whole and takes the pointer.
    const missed = await page().evaluate(() => {
      const area = document.querySelector<HTMLElement>('.params')!;
      const out: string[] = [];
      const controls = Array.from(area.querySelectorAll<HTMLElement>('input, select, button'));
      for (const el of controls) {
        const a = area.getBoundingClientRect();
        let r = el.getBoundingClientRect();
        if (r.top < a.top) area.scrollTop -= a.top - r.top;
        else if (r.bottom > a.bottom) area.scrollTop += r.bottom - a.bottom;
        r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (r.top < a.top - 0.5 || r.bottom > a.bottom + 0.5 || r.bottom > innerHeight || !hit || !(el === hit || el.contains(hit) || hit.contains(el)))
          out.push(el.outerHTML.slice(0, 80));
      }
      return [controls.length, out] as const;
    });
    expect(missed[0]).toBeGreaterThan(3);
    expect(missed[1]).toEqual([]);

    // The chain list scrolls to each of its rows; the active one is in view from the start.
    const steps = await box('.steps');
    expect(inside(await box('.steps .step.on'), steps)).toBe(true);
    const rows = await page().evaluate(() => {
      const list = document.querySelector<HTMLElement>('.steps')!;
      let ok = 0;
      for (const row of Array.from(list.querySelectorAll<HTMLElement>('.step'))) {
        row.scrollIntoView({ block: 'nearest' });
        const r = row.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + 8, r.top + r.height / 2);
        if (hit && row.contains(hit)) ok++;
      }
      return ok;
    });
    expect(rows).toBe(8);

    // Everything else in the sidebar lies whole inside the window.
    const others = await page().evaluate(() =>
      Array.from(document.querySelectorAll<HTMLElement>('.col button, .col select, .col input'))
        .filter((el) => !el.closest('.params') && !el.closest('.steps') && el.getClientRects().length > 0)
        .map((el) => {
          const r = el.getBoundingClientRect();
          return { x: r.x, y: r.y, w: r.width, h: r.height };
        }),
    );
    expect(others.length).toBeGreaterThan(10);
    for (const b of others) expect(inside(b, viewport)).toBe(true);
  });

  it('keeps the step being edited in view at 1024 × 600, in whole rows, also after a resize', async () => {
    // Still eight steps at 1024 × 600, the last one active.
    const rows = () =>
      page().evaluate(() => {
        const list = document.querySelector<HTMLElement>('.steps')!;
        const b = list.getBoundingClientRect();
        const top = b.top + list.clientTop;
        const bottom = top + list.clientHeight;
        const all = Array.from(list.querySelectorAll<HTMLElement>('.step')).map((row) => {
          const r = row.getBoundingClientRect();
          return { on: row.classList.contains('on'), whole: r.top >= top - 0.5 && r.bottom <= bottom + 0.5, seen: r.bottom > top + 0.5 && r.top < bottom - 0.5 };
        });
        return { whole: all.filter((r) => r.whole).length, cut: all.filter((r) => r.seen && !r.whole).length, active: all.find((r) => r.on)! };
      });
    let r = await rows();
    expect(r.whole).toBeGreaterThanOrEqual(2);
    expect(r.cut).toBe(0);
    expect(r.active.whole).toBe(true);

    // A window with room shows every step without scrolling, at 1920 × 1080 as at 1280 × 900.
    const unscrolled = () => page().evaluate(() => {
      const list = document.querySelector<HTMLElement>('.steps')!;
      return list.scrollHeight <= list.clientHeight;
    });
    for (const size of [{ width: 1920, height: 1080 }, { width: 1280, height: 900 }]) {
      await page().setViewportSize(size);
      await until(async () => (await rows()).whole === 8, `every row at ${size.width} × ${size.height}`);
      expect(await unscrolled()).toBe(true);
    }

    // A little taller than the smallest, the list still scrolls; scrolled to the top there, it
    // brings the active step back into view when the window shrinks.
    await page().setViewportSize({ width: 1024, height: 680 });
    // The list keeps to whole rows once it has laid out again after the resize.
    await until(async () => (await rows()).whole >= 3 && (await rows()).cut === 0 && !(await unscrolled()), 'a scrolling list of whole rows');
    await page().evaluate(() => (document.querySelector<HTMLElement>('.steps')!.scrollTop = 0));
    await until(async () => !(await rows()).active.seen, 'the list at its top');
    await page().setViewportSize({ width: 1024, height: 600 });
    await until(async () => {
      const v = await rows();
      return v.active.whole && v.cut === 0;
    }, 'the active step back in view, in whole rows');

    // Stepping through the list by keys keeps each step in view.
    await page().locator('.steps .step').first().focus();
    await page().keyboard.press('Enter');
    await until(async () => (await rows()).active.whole, 'the first step in view');
  });

  it('moves a step on with each Alt+↑ and Alt+↓, the focus following it', async () => {
    const ids = catalogue.slice(0, 8).map((s) => s.id);
    await startWith(ids, { width: 1280, height: 900 });
    const order = () => page().evaluate(() => Array.from(document.querySelectorAll('.steps .step .steplabel')).map((e) => e.textContent));
    const focused = () => page().evaluate(() => Number(document.activeElement?.getAttribute('data-step')));
    const before = await order();
    await page().locator('.steps .step[data-step="7"]').click();
    for (let i = 0; i < 3; i++) await page().keyboard.press('Alt+ArrowUp');
    await until(async () => (await order())[4] === before[7], 'the last step moved to row 5');
    expect(await order()).toEqual([...before.slice(0, 4), before[7], ...before.slice(4, 7)]);
    expect(await focused()).toBe(4);
    await page().keyboard.press('Alt+ArrowDown');
    await until(async () => (await order())[5] === before[7], 'the step back down one row');
    expect(await focused()).toBe(5);
  });

  it.each(['en', 'ru'])('cuts no choice of the size select at 1024 × 600 in %s', async (lang) => {
    await page().setViewportSize({ width: 1024, height: 600 });
    await page().locator('select.lang').selectOption(lang);
    // The drop-down is at least as wide as it would be on its own, where it fits its longest choice.
    const widths = await page().evaluate(() => {
      const select = document.querySelector<HTMLElement>('button.choice.size')!;
      const free = select.cloneNode(true) as HTMLElement;
      free.style.cssText = 'position: fixed; left: 0; top: 0; width: auto; min-width: 0; max-width: none; visibility: hidden';
      select.parentElement!.append(free);
      const own = free.getBoundingClientRect().width;
      free.remove();
      return { own, shown: select.getBoundingClientRect().width, options: select.querySelectorAll('.choices > span').length };
    });
    expect(widths.options).toBe(6);
    expect(widths.shown).toBeGreaterThanOrEqual(widths.own - 0.5);
    // The quality slider keeps a usable length beside it.
    expect((await box('input.quality')).w).toBeGreaterThanOrEqual(60);
    await page().locator('select.lang').selectOption('en');
  });

  it('keeps the zoom plate clear of the histogram, side by side and alone, at 1024 × 600', async () => {
    await page().setViewportSize({ width: 1024, height: 600 });
    await page().locator('.hist').waitFor();
    for (const key of ['3', '1']) {
      await page().evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
      await page().keyboard.press(key);
      await until(async () => (await page().locator('.preview.side').count() > 0) === (key === '3'), `the mode of key ${key}`);
      const pane = key === '3' ? '.half:nth-child(2) .pane' : '.pane';
      const p = await box(pane);
      await page().mouse.move(p.x + p.w / 2, p.y + p.h / 3);
      // Zoomed in by the wheel, then back to fit by keys: the plate shows each time.
      for (const step of ['wheel', 'Control+0']) {
        await until(async () => (await page().locator(`${pane} .plate.on`).count()) === 0, 'the plate to fade');
        if (step === 'wheel') {
          await page().keyboard.down('Control');
          await page().mouse.wheel(0, -300);
          await page().keyboard.up('Control');
        } else {
          await page().keyboard.press(step);
        }
        await until(async () => (await page().locator(`${pane} .plate.on`).count()) === 1, `the plate after ${step}`);
        await until(async () => !overlap(await box(`${pane} .plate`), await box('.hist')), `the plate clear of the histogram (${key}, ${step})`);
        expect(inside(await box(`${pane} .plate`), await box(pane))).toBe(true);
      }
    }
  });

  it('gives the focus back to the Save button after Escape on the replace question', async () => {
    await page().setViewportSize({ width: 1280, height: 900 });
    writeFileSync(join(dir, 'replaced.jpg'), 'x');
    // The native save dialog takes the focus from the page while it is open.
    await page().route('**/dialog/save', async (route: Route) => {
      await page().evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
      await route.fulfill({ response: await route.fetch() });
    });
    try {
      for (const [button, key] of [['button.saveas', 'Escape'], ['button.savecompare', 'Escape'], ['button.saveas', 'Enter']] as const) {
        await bridge.queueDialogs({ save: [join(dir, 'replaced')] });
        await page().locator(button).click();
        await page().locator('.replacebox').waitFor();
        await until(focusInDialog, 'the focus in the question');
        if (key === 'Enter') await page().locator('.replacebox').getByRole('button', { name: 'Cancel', exact: true }).focus();
        await page().keyboard.press(key);
        await until(async () => (await page().locator('.modal').count()) === 0, 'the question to close');
        await until(() => page().evaluate((sel) => document.activeElement === document.querySelector(sel), button), `the focus back on ${button}`);
      }
    } finally {
      await page().unroute('**/dialog/save');
    }
  });

  it('keeps the last rows of the filter list clear of its sticky rows', async () => {
    // Still 1024 × 600: the list scrolls.
    await page().locator('button.picker').click();
    const list = page().locator('.pickerlist');
    await list.waitFor();
    const geometry = () =>
      page().evaluate(() => {
        const l = document.querySelector<HTMLElement>('.pickerlist')!;
        const r = l.getBoundingClientRect();
        const rect = (el: Element | null) => {
          const b = el!.getBoundingClientRect();
          return { top: b.top, bottom: b.bottom };
        };
        const inner = { top: r.top + l.clientTop, bottom: r.top + l.clientTop + l.clientHeight };
        const under = document.elementFromPoint(r.left + 30, inner.bottom - 1);
        const over = document.elementFromPoint(r.left + 30, inner.top + 1);
        return {
          scrolls: l.scrollHeight > l.clientHeight,
          inner,
          action: rect(l.querySelector('.opt.action')),
          head: l.querySelector('.pickhead') ? rect(l.querySelector('.pickhead')) : null,
          active: rect(l.querySelector('.opt.active')),
          bottomIsAction: under?.closest('.opt.action') !== null,
          topIsHead: over?.closest('.pickhead') !== null,
        };
      });
    await page().keyboard.press('End');
    await page().keyboard.press('ArrowUp');
    let g = await geometry();
    expect(g.scrolls).toBe(true);
    expect(g.action.bottom).toBeCloseTo(g.inner.bottom, 0);
    expect(g.bottomIsAction).toBe(true);
    expect(g.active.bottom).toBeLessThanOrEqual(g.action.top + 0.5);

    // The customise mode: the header on the top edge, the first row below it.
    await page().keyboard.press('End');
    await page().keyboard.press('Enter');
    await page().locator('.pickerlist .pickhead').waitFor();
    await page().keyboard.press('End');
    await page().keyboard.press('Home');
    g = await geometry();
    expect(g.head!.top).toBeCloseTo(g.inner.top, 0);
    expect(g.topIsHead).toBe(true);
    expect(g.active.top).toBeGreaterThanOrEqual(g.head!.bottom - 0.5);
    await page().keyboard.press('End');
    await page().keyboard.press('ArrowUp');
    g = await geometry();
    expect(g.active.bottom).toBeLessThanOrEqual(g.action.top + 0.5);
    expect(g.bottomIsAction).toBe(true);
    await page().keyboard.press('Escape');
  });

  it.each(['ru', 'en'])('shows the longest filter names whole in the picker button in %s', async (lang) => {
    const table = lang === 'ru' ? catalogueRu : catalogueEn;
    const longest = [...catalogue].sort((a, b) => (table[b.name] ?? '').length - (table[a.name] ?? '').length).slice(0, 4);
    await page().locator('select.lang').selectOption(lang);
    for (const size of [{ width: 1024, height: 600 }, { width: 1920, height: 1080 }]) {
      await page().setViewportSize(size);
      for (const s of longest) {
        await page().locator('button.picker').click();
        await page().locator(`.pickerlist .opt[data-id="${s.id}"]`).click();
        await until(async () => (await page().locator('button.picker').textContent()) === table[s.name], `${s.id} chosen`);
        const fit = await page().evaluate(() => {
          const b = document.querySelector<HTMLElement>('button.picker')!;
          return { w: [b.scrollWidth, b.clientWidth], h: [b.scrollHeight, b.clientHeight] };
        });
        expect(fit.w[0], table[s.name]).toBeLessThanOrEqual(fit.w[1]);
        expect(fit.h[0], table[s.name]).toBeLessThanOrEqual(fit.h[1]);
      }
    }
    await page().locator('select.lang').selectOption('en');
  });

  it.each(['en', 'ru'])('fits its texts at the default size in %s, the help in two columns', async (lang) => {
    await page().setViewportSize({ width: 1280, height: 900 });
    await page().locator('select.lang').selectOption(lang);
    const cut = () =>
      page().evaluate(() =>
        Array.from(document.querySelectorAll<HTMLElement>('.col button:not(.picker), .pickerlist .label, .presetmenu .pmhead'))
          .filter((el) => el.getClientRects().length > 0)
          .filter((el) => el.scrollWidth > el.clientWidth || (!el.matches('button') && el.scrollHeight > el.clientHeight + 1))
          .map((el) => el.textContent),
      );
    expect(await cut()).toEqual([]);

    // The customise list with every filter name.
    await page().locator('button.picker').click();
    await page().locator('.pickerlist .opt.action').click();
    await page().locator('.pickerlist .pickhead').waitFor();
    expect(await page().locator('.pickerlist .label').count()).toBe(catalogue.length + 1);
    expect(await cut()).toEqual([]);
    await page().keyboard.press('Escape');

    // The presets menu of the filter with the longest name in this language.
    const table = lang === 'ru' ? catalogueRu : catalogueEn;
    const longest = [...catalogue].sort((a, b) => (table[b.name] ?? '').length - (table[a.name] ?? '').length)[0];
    await page().locator('button.picker').click();
    await page().locator(`.pickerlist .opt[data-id="${longest.id}"]`).click();
    await page().locator('button.pmbtn').click();
    await page().locator('.presetmenu').waitFor();
    expect(await cut()).toEqual([]);
    const head = await box('.presetmenu .pmhead');
    const next = await box('.presetmenu .pmlist');
    expect(head.y + head.h).toBeLessThanOrEqual(next.y + 0.5);
    await page().keyboard.press('Escape');

    // The help: two columns of at least 330, no scrolling at 1600 × 1000.
    await page().setViewportSize({ width: 1600, height: 1000 });
    await page().keyboard.press('F1');
    await page().locator('.keysbox').waitFor();
    const keys = await box('.keysbox');
    expect(keys.w).toBeLessThanOrEqual(780);
    const groups = await page().evaluate(() =>
      Array.from(document.querySelectorAll('.keysgroup')).map((g) => {
        const r = g.getBoundingClientRect();
        return { x: Math.round(r.x), w: r.width };
      }),
    );
    expect(new Set(groups.map((g) => g.x)).size).toBe(2);
    for (const g of groups) expect(g.w).toBeGreaterThanOrEqual(330);
    expect(await page().evaluate(() => {
      const grid = document.querySelector<HTMLElement>('.keysgrid')!;
      return grid.scrollHeight <= grid.clientHeight;
    })).toBe(true);
    await page().keyboard.press('Escape');
  });
});
