// The questions and their keys, the save label, hints, an empty document's controls, heading
// contrast and the language of error lines, checked against the bridge.
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Request, Route } from 'playwright-core';
import { Bridge, haveBridge, makePhoto, openBrowser, openPhoto, setParam, settle, until, type Browser } from './harness';
import type { FilterSchema } from '../src/lib/types';
import { en } from '../src/lib/i18n/en';
import { ru } from '../src/lib/i18n/ru';

const paramsOf = (s: FilterSchema) => s.groups.flatMap((g) => g.params);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}
const overlap = (a: Box, b: Box) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

describe.skipIf(!haveBridge)('questions, hints and the empty document', () => {
  let bridge: Bridge;
  let browser: Browser;
  let dir: string;
  let photo: string;
  let catalogue: FilterSchema[] = [];
  let sliderFilter: FilterSchema;
  let sliderId: string;
  const page = () => browser.page;
  const slider = () => page().locator(`.params input[data-param="${sliderId}"]`);
  // The page's requests for the native file dialogs.
  const dialogs: string[] = [];

  const box = (selector: string) =>
    page().evaluate((sel) => {
      const r = document.querySelector(sel)!.getBoundingClientRect();
      return { x: r.x, y: r.y, w: r.width, h: r.height };
    }, selector);

  /** Starts the page afresh with a stored chain and settings; opens the photo unless told not to. */
  async function start(ids: string[], opts: { open?: boolean; locale?: string; theme?: string } = {}) {
    await bridge.clearCalls();
    await page().goto(bridge.base);
    await until(async () => (await bridge.calls()).some((c) => c.command === 'take_launch_file'), 'the first start');
    const chain = ids.map((id) => ({ filter: id, v: catalogue.find((s) => s.id === id)!.version, values: {} }));
    await page().evaluate(
      ([c, th, l]) => {
        localStorage.setItem('vqm-prefs', JSON.stringify({ chain: c, active: Math.max(0, c.length - 1) }));
        localStorage.setItem('theme', th);
        localStorage.setItem('locale', l);
      },
      [chain, opts.theme ?? 'dark', opts.locale ?? 'en'] as const,
    );
    await bridge.clearCalls();
    await page().reload();
    await until(async () => (await bridge.calls()).some((c) => c.command === 'take_launch_file'), 'the start');
    if (opts.open === false) return;
    await openPhoto(bridge, page(), photo);
  }

  const setSlider = (value: number) => setParam(page(), sliderId, value);

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'bw-e2e-iface-'));
    photo = makePhoto(dir, 'iface.jpg', 2400, 1600);
    bridge = await Bridge.start();
    browser = await openBrowser('en-US');
    page().on('request', (r: Request) => {
      if (/\/dialog\/(open|save)$/.test(r.url())) dialogs.push(r.url().endsWith('open') ? 'open' : 'save');
    });
    catalogue = await bridge.catalogue();
    sliderFilter = catalogue.find((s) => paramsOf(s).some((p) => p.kind === 'slider' && !p.visible_if && p.default !== p.max))!;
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

  it('says "Saving…" only while the file is written, not while the dialog is open', async () => {
    await start([sliderFilter.id]);
    const label = () => page().locator('button.saveas').textContent();
    let releaseDialog: (() => Promise<void>) | null = null;
    let releaseExport: (() => Promise<void>) | null = null;
    await page().route('**/dialog/save', async (route: Route) => {
      const response = await route.fetch();
      releaseDialog = () => route.fulfill({ response });
    });
    await page().route('**/invoke/export_jpeg', async (route: Route) => {
      const response = await route.fetch();
      releaseExport = () => route.fulfill({ response });
    });
    try {
      await bridge.queueDialogs({ save: [join(dir, 'label.jpg')] });
      await page().locator('button.saveas').click();
      await until(() => releaseDialog !== null, 'the open save dialog');
      expect(await label()).toBe('Save');
      expect(await page().locator('button.saveas').isDisabled()).toBe(true);
      await releaseDialog!();
      await until(() => releaseExport !== null, 'the written file');
      expect(await label()).toBe('Saving…');
      await releaseExport!();
      await until(async () => (await label()) === 'Save' && !(await page().locator('button.saveas').isDisabled()), 'the save to end');
    } finally {
      await page().unroute('**/dialog/save');
      await page().unroute('**/invoke/export_jpeg');
    }
  });

  it('never writes over the open photo, by its own name or through a link, and says so', async () => {
    await start([sliderFilter.id]);
    const line = () => page().evaluate(() => document.querySelector('.toast .msg')?.textContent ?? null);
    const close = () => page().evaluate(() => document.querySelector<HTMLElement>('.toast .x')?.click());
    const before = readFileSync(photo);
    const link = join(dir, 'link-to-iface.jpg');
    symlinkSync(photo, link);
    try {
      // The dialog's answer as it stands, through a link, and without the extension the page adds
      // (the one case in which the page itself would ask about replacing).
      for (const target of [photo, link, photo.replace(/\.jpg$/, '')]) {
        await bridge.queueDialogs({ save: [target] });
        await page().locator('button.saveas').click();
        await until(async () => (await line()) === 'Error: Saving: The open photo is never overwritten: choose another name', 'the refusal');
        expect(await page().locator('.replacebox').count()).toBe(0);
        expect(readFileSync(photo).equals(before)).toBe(true);
        await close();
      }
    } finally {
      rmSync(link, { force: true });
    }
  });

  it('refuses the open photo as a target in the interface language', async () => {
    await start([sliderFilter.id], { locale: 'ru' });
    await bridge.queueDialogs({ save: [photo] });
    await page().locator('button.saveas').click();
    await until(
      async () => (await page().locator('.toast .msg').textContent()) === 'Ошибка: Сохранение: Открытый снимок никогда не перезаписывается: выберите другое имя',
      'the refusal in Russian',
    );
  });

  it('drops a save error once another photo opens, and keeps the pane\'s hint above the error line', async () => {
    // No filter: the document has nothing unsaved, so the next photo opens without a question.
    await start([]);
    await bridge.queueDialogs({ save: [photo] });
    await page().locator('button.saveas').click();
    await page().locator('.toast[role="alert"]').waitFor();
    // The viewer's hint after a rest on the pane, in its corner: above the error line, not over it.
    const pane = await box('.pane');
    await page().mouse.move(pane.x + pane.w / 2, pane.y + pane.h / 2);
    await page().locator('.hintbubble').waitFor();
    const bubble = await box('.hintbubble');
    const toast = await box('.toast');
    expect(bubble.y + bubble.h).toBeLessThanOrEqual(toast.y + 0.5);
    await page().mouse.move(5, 5);
    await openPhoto(bridge, page(), makePhoto(dir, 'another.jpg', 1200, 800));
    await until(async () => (await page().locator('.toast').count()) === 0, 'the error line to go');
  });

  it('keeps 100 % through window resizes', async () => {
    await page().setViewportSize({ width: 1280, height: 900 });
    await start([sliderFilter.id]);
    await page().evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page().keyboard.press('Space');
    const pct = () => page().evaluate(() => document.querySelector('.plate .pct')?.textContent ?? '');
    await until(async () => (await pct()) === '100 %', 'the 100 % view');
    for (const size of [{ width: 1024, height: 600 }, { width: 1600, height: 1000 }, { width: 1100, height: 700 }]) {
      await page().setViewportSize(size);
      await until(async () => (await box('.pane')).w < size.width - 300 && (await page().locator('.pane.grab').count()) === 1, 'the resized pane');
      // The layer's scale against the fit box: one source pixel on one screen pixel.
      await until(async () => (await pct()) === '100 %', `100 % at ${size.width} × ${size.height}`).catch(async () => {
        throw new Error(`the view shows ${await pct()} at ${size.width} × ${size.height}`);
      });
    }
    await page().setViewportSize({ width: 1280, height: 900 });
  });

  it('answers the replace question with Escape and Enter and starts no action behind it', async () => {
    await start([sliderFilter.id]);
    writeFileSync(join(dir, 'taken.jpg'), 'x');
    const ask = async () => {
      await bridge.queueDialogs({ save: [join(dir, 'taken')] });
      await page().keyboard.press('Control+s');
      await page().locator('.replacebox').waitFor();
    };
    await bridge.clearCalls();
    dialogs.length = 0;
    await ask();
    for (const key of ['Control+o', 'Control+s', 'F1', '1']) await page().keyboard.press(key);
    await sleep(300);
    expect(dialogs).toEqual(['save']);
    expect(await page().locator('.modal').count()).toBe(1);
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.modal').count()) === 0, 'the question to close');
    expect((await bridge.calls()).some((c) => c.command === 'export_jpeg')).toBe(false);
    expect(statSync(join(dir, 'taken.jpg')).size).toBe(1);

    await ask();
    await page().keyboard.press('Enter');
    await until(async () => (await bridge.calls()).some((c) => c.command === 'export_jpeg' && c.ok), 'the replaced file');
    expect((await bridge.calls()).find((c) => c.command === 'export_jpeg')!.args.path).toBe(join(dir, 'taken.jpg'));
    expect(statSync(join(dir, 'taken.jpg')).size).toBeGreaterThan(1);
  });

  it('answers "Save changes?" with Escape and Enter; Ctrl+O behind it neither opens nor re-targets it', async () => {
    await start([sliderFilter.id]);
    await until(async () => (await bridge.title()).endsWith(' *'), 'the unsaved title');
    dialogs.length = 0;
    await bridge.emit('close-requested');
    await page().locator('.askbox').waitFor();
    await page().keyboard.press('Control+o');
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.modal').count()) === 0, 'the question to close');
    expect(dialogs).toEqual([]);
    expect(await bridge.destroyed()).toBe(false);

    // Ctrl+O and Ctrl+S again, then "Don't save": the answer closes the window, nothing else.
    await bridge.emit('close-requested');
    await page().locator('.askbox').waitFor();
    await page().keyboard.press('Control+o');
    await page().keyboard.press('Control+s');
    expect(await page().locator('.modal').count()).toBe(1);
    await page().locator('.askbox').getByRole('button', { name: "Don't save", exact: true }).click();
    await until(() => bridge.destroyed(), 'the window to be destroyed');
    expect(dialogs).toEqual([]);
  });

  it('saves on Enter in "Save changes?" and closes after the file is written', async () => {
    // A new bridge: the one before has been told to destroy its window.
    await bridge.stop();
    bridge = await Bridge.start();
    await start([sliderFilter.id]);
    await until(async () => (await bridge.title()).endsWith(' *'), 'the unsaved title');
    await bridge.emit('close-requested');
    await page().locator('.askbox').waitFor();
    await bridge.queueDialogs({ save: [join(dir, 'closing.jpg')] });
    await page().keyboard.press('Enter');
    await until(() => bridge.destroyed(), 'the window to close after the save');
    expect(existsSync(join(dir, 'closing.jpg'))).toBe(true);
  });

  it('edits the chain without a photo, but marks nothing unsaved and leaves Undo off', async () => {
    await start([sliderFilter.id], { open: false });
    const param = paramsOf(sliderFilter).find((p) => p.id === sliderId)! as { max: number; default: number };
    await setSlider(param.max!);
    expect(await slider().inputValue()).toBe(String(param.max));
    await page().locator('.params button.reset').click();
    expect(await slider().inputValue()).toBe(String(param.default));
    await page().evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page().keyboard.press('Control+z');
    expect(await slider().inputValue()).toBe(String(param.default));
    expect(await page().locator('button.undo').isDisabled()).toBe(true);
    expect(await page().locator('button.redo').isDisabled()).toBe(true);
    expect(await bridge.title()).toBe('Brindlewick 0.9.51');
    expect((await bridge.calls()).some((c) => c.command === 'render_base')).toBe(false);
  });

  it('shows hints beside the sidebar or in the pane corner, never over a dialog, and not during a drag', async () => {
    await start([sliderFilter.id]);
    // The page draws every hint of the sidebar's sections and the viewer itself.
    const titled = await page().evaluate(
      () => document.querySelectorAll('.pane[title], .pane [title], .params [title], .grp.compare [title], .grp.save [title], .chainsec [title]').length,
    );
    expect(titled).toBe(0);
    const bubble = page().locator('.hintbubble');
    const col = await box('.col');

    // A slider: the hint lies beside the sidebar, clear of every control.
    const sl = await box(`.params .sl:has(input[data-param="${sliderId}"])`);
    await page().mouse.move(sl.x + sl.w / 2, sl.y + 6);
    await bubble.waitFor();
    const hb = await box('.hintbubble');
    expect(hb.x).toBeGreaterThanOrEqual(col.x + col.w);
    const want = await page().locator(`.params .sl:has(input[data-param="${sliderId}"])`).getAttribute('data-hint');
    expect(want).toBeTruthy();
    expect((await bubble.textContent())?.trim()).toBe(want);

    // Pressing starts a drag: the hint goes and stays away while the pointer rests after it.
    const input = await box(`.params input[data-param="${sliderId}"]`);
    await page().mouse.move(input.x + input.w / 2, input.y + input.h / 2);
    await page().mouse.down();
    expect(await bubble.count()).toBe(0);
    await page().mouse.move(input.x + input.w / 4, input.y + input.h / 2, { steps: 4 });
    await page().mouse.up();
    await sleep(1100);
    expect(await bubble.count()).toBe(0);

    // The viewer's hint sits in the pane's corner, away from the middle of the photo.
    const pane = await box('.pane');
    await page().mouse.move(pane.x + pane.w / 2, pane.y + pane.h / 2);
    await bubble.waitFor();
    const vb = await box('.hintbubble');
    const middle = { x: pane.x + pane.w / 4, y: pane.y + pane.h / 4, w: pane.w / 2, h: pane.h / 2 };
    expect(overlap(vb, middle)).toBe(false);
    expect(overlap(vb, pane)).toBe(true);

    // A dialog takes the hint away and none shows over it.
    await bridge.emit('close-requested');
    await page().locator('.askbox').waitFor();
    expect(await bubble.count()).toBe(0);
    const yes = await box('.askbox button.primary');
    await page().mouse.move(yes.x + yes.w / 2, yes.y + yes.h / 2);
    await page().mouse.move(pane.x + 20, pane.y + 20);
    await sleep(1100);
    expect(await bubble.count()).toBe(0);
    await page().keyboard.press('Escape');

    // At 100 % the viewer shows no hint, also when the pointer comes back.
    await page().mouse.click(pane.x + pane.w / 2, pane.y + pane.h / 2);
    await until(async () => /100/.test((await page().locator('.plate .pct').textContent()) ?? ''), 'the 100 % view');
    await page().mouse.move(pane.x - 6, pane.y + pane.h / 2);
    await page().mouse.move(pane.x + pane.w / 2 + 3, pane.y + pane.h / 2);
    await sleep(1100);
    expect(await bubble.count()).toBe(0);
  });

  it('leaves no title for the web view to show: menus and the drop zone hint through the page', async () => {
    const titled = () => page().evaluate(() => Array.from(document.querySelectorAll('[title]')).map((e) => e.outerHTML.slice(0, 80)));
    // The drop zone with its recent photo.
    await start([sliderFilter.id], { open: false });
    await page().evaluate((p) => localStorage.setItem('vqm-recent', JSON.stringify([{ path: p, openedAt: 1 }])), photo);
    await page().reload();
    await page().locator('.recentlist .recentrow').waitFor();
    expect(await titled()).toEqual([]);
    const row = await box('.recentrow button');
    await page().mouse.move(row.x + row.w / 2, row.y + row.h / 2);
    await until(async () => (await page().locator('.hintbubble').textContent())?.trim() === photo, 'the path as a hint');

    await openPhoto(bridge, page(), photo);
    expect(await titled()).toEqual([]);
    // A user preset, so that the picker and the presets menu list one.
    await page().locator('button.pmbtn').click();
    await page().locator('.presetmenu input').fill('Mine');
    await page().keyboard.press('Enter');
    await page().locator('.presetmenu .pmrow').waitFor();
    expect(await titled()).toEqual([]);

    // A rest on the preset's row: the hint lies beside the sidebar, clear of the menu, and the row
    // still takes the click.
    const name = await box('.presetmenu .pmname');
    await page().mouse.move(name.x + name.w / 2, name.y + name.h / 2);
    await until(async () => (await page().locator('.hintbubble').textContent())?.trim() === en.presetApplyHint, 'the preset hint');
    expect(overlap(await box('.hintbubble'), await box('.presetmenu'))).toBe(false);
    await page().mouse.click(name.x + name.w / 2, name.y + name.h / 2);
    await until(async () => (await page().locator('.presetmenu').count()) === 0, 'the preset applied');
    await until(async () => (await page().locator('.hintbubble').count()) === 0, 'the hint gone with the click');

    for (const open of [
      async () => page().locator('button.picker').click(),
      async () => page().locator('.pickerlist .opt.action').click(),
      async () => page().locator('button.recentbtn').click(),
    ]) {
      await open();
      await page().locator('.popup').first().waitFor();
      expect(await titled()).toEqual([]);
    }
    await page().keyboard.press('Escape');
  });

  it('keeps other hints when a value is changed from the keyboard away from the pointer', async () => {
    await start([sliderFilter.id]);
    const bubble = page().locator('.hintbubble');
    const pane = await box('.pane');
    await page().mouse.move(pane.x - 20, pane.y + pane.h / 2);
    await page().locator(`.params input[data-param="${sliderId}"]`).focus();
    await page().keyboard.press('ArrowRight');
    await page().mouse.move(pane.x + pane.w / 2, pane.y + pane.h / 2, { steps: 3 });
    await bubble.waitFor();
  });

  it('keeps the viewer\'s hint away after a wipe drag until the pointer leaves the pane', async () => {
    await start([sliderFilter.id]);
    await page().evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page().keyboard.press('2');
    await page().locator('.divider').waitFor();
    const bubble = page().locator('.hintbubble');
    const pane = await box('.pane');
    const divider = await box('.divider');
    // The page's clock from here on: the hint's wait passes only when the test says so.
    await page().clock.install();
    await page().mouse.move(divider.x + divider.w / 2, divider.y + divider.h / 2);
    await page().mouse.down();
    await page().mouse.move(divider.x - 60, divider.y + divider.h / 2, { steps: 5 });
    await page().mouse.up();
    await page().clock.runFor(2000);
    expect(await bubble.count()).toBe(0);
    await page().mouse.move(divider.x - 40, pane.y + pane.h / 3, { steps: 3 });
    await page().clock.runFor(2000);
    expect(await bubble.count()).toBe(0);

    // Out of the pane and back: the hint shows again after its wait.
    await page().mouse.move(pane.x - 20, pane.y + pane.h / 2);
    await page().mouse.move(pane.x + pane.w / 3, pane.y + pane.h / 2, { steps: 3 });
    await page().clock.runFor(2000);
    await bubble.waitFor();
    await page().clock.resume();
  });

  it('draws the section headings at 4.5:1 or more in both themes', async () => {
    for (const theme of ['dark', 'light']) {
      await start([sliderFilter.id], { open: false, theme });
      const ratio = await page().evaluate(() => {
        const rgb = (c: string) => c.match(/[\d.]+/g)!.slice(0, 3).map(Number);
        const lum = ([r, g, b]: number[]) => {
          const f = (v: number) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        const bg = lum(rgb(getComputedStyle(document.querySelector('.col')!).backgroundColor));
        return Array.from(document.querySelectorAll('.gh')).map((h) => {
          const fg = lum(rgb(getComputedStyle(h).color));
          return (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
        });
      });
      expect(ratio.length, theme).toBeGreaterThan(2);
      for (const r of ratio) expect(r, theme).toBeGreaterThanOrEqual(4.5);
    }
  });

  it('writes its own part of every error line in the interface language', async () => {
    const bad = join(dir, 'bad.jpg');
    writeFileSync(bad, 'not a picture');
    for (const [locale, tr] of [['ru', ru], ['en', en]] as const) {
      await start([sliderFilter.id], { locale });
      const line = () => page().evaluate(() => document.querySelector('.toast .msg')?.textContent ?? null);
      // The notice lies under an open dialog's backdrop: its button is pressed by script.
      const close = () => page().evaluate(() => document.querySelector<HTMLElement>('.toast .x')?.click());
      const fail = (command: string) =>
        page().route(`**/invoke/${command}`, (route: Route) =>
          route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'native text' }) }),
        );

      await bridge.emit('drag-drop', { paths: [join(dir, 'notes.txt')], position: { x: 5, y: 5 } });
      await until(line, 'the refused file');
      expect(await line()).toBe(`${tr.errorPrefix}: ${tr.notImage.replace('{name}', 'notes.txt')}`);
      await close();

      await fail('export_jpeg');
      await bridge.queueDialogs({ save: [join(dir, 'failing.jpg')] });
      await page().locator('button.saveas').click();
      await until(async () => (await line()) === `${tr.errorPrefix}: ${tr.errSave}: native text`, 'the failed save');
      await close();

      await fail('engine_version');
      await page().locator('button.aboutbtn').click();
      await until(async () => (await line()) === `${tr.errorPrefix}: ${tr.errAbout}: native text`, 'the failed versions');
      await close();
      await fail('third_party_notices');
      await page().locator('.aboutbox button.notices').click();
      await until(async () => (await line()) === `${tr.errorPrefix}: ${tr.errNotices}: native text`, 'the failed notices');
      await page().keyboard.press('Escape');
      await close();
      await page().unrouteAll();

      // The decoder's own text stays as the native side gives it.
      await bridge.emit('drag-drop', { paths: [bad], position: { x: 5, y: 5 } });
      // The open photo is unsaved: "Don't save" lets the new one open.
      await page().locator('.askbox').waitFor();
      await page().locator('.askbox').getByRole('button', { name: tr.askDrop, exact: true }).click();
      await until(async () => (await line())?.startsWith(`${tr.errorPrefix}: ${tr.errOpen}: `), 'the failed open');
      expect(await line()).toMatch(/: (unsupported format|not a JPEG file|image error)/);
      await close();
    }
  });
});
