import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { Bridge, haveBridge, makePhoto, openBrowser, settle, until, type Browser } from './harness';

// The drop-downs close the same way: a press outside, the focus leaving, a resize or Escape.
// `opened` is where Return on the button leaves the focus.
const dropdowns = [
  { name: 'filter picker', button: 'button.picker', popup: '.pickerlist', opened: 'button.picker' },
  { name: 'presets menu', button: 'button.pmbtn', popup: '.presetmenu', opened: '.presetmenu .pmsave input' },
  { name: 'recent photos menu', button: 'button.recentbtn', popup: '.recentmenu', opened: 'button.recentbtn' },
  { name: 'size list', button: 'button.choice.size', popup: '.choicelist', opened: 'button.choice.size' },
];
const TABBABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

describe.skipIf(!haveBridge)('drop-downs', () => {
  let bridge: Bridge;
  let browser: Browser;
  let dir: string;
  const page = () => browser.page;
  const blur = () => page().evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  const count = (sel: string) => page().locator(sel).count();
  const closed = (sel: string, how: string) => until(async () => (await count(sel)) === 0, `${how} to close it`);

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'bw-e2e-drop-'));
    bridge = await Bridge.start();
    browser = await openBrowser('en-US');
    await page().goto(bridge.base);
    await until(async () => (await bridge.calls()).some((c) => c.command === 'take_launch_file'), 'the start');
    await bridge.queueDialogs({ open: [makePhoto(dir, 'drop.jpg', 2400, 1800)] });
    await page().keyboard.press('Control+o');
    await until(async () => (await page().locator('.pic.result').first().getAttribute('src'))?.includes('fit_result'), 'the photo');
    // The presets menu needs an active filter.
    await page().locator('button.picker').click();
    await page().locator('.pickerlist .opt[data-id]:not([data-id=""])').first().click();
    await until(async () => !(await page().locator('button.pmbtn').isDisabled()), 'the presets button');
  });
  beforeEach(async () => {
    if (browser) await settle(browser.page);
  });
  afterAll(async () => {
    await browser?.close();
    await bridge?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it.each(dropdowns)('the $name closes on Escape, which nothing else sees, on a press outside and on a resize', async (d) => {
    // Zoomed, so that an Escape reaching the viewer would show as the fit view.
    await blur();
    await page().keyboard.press('Space');
    await page().locator('.pane.grab').waitFor();

    await page().locator(d.button).click();
    await page().locator(d.popup).waitFor();
    await page().keyboard.press('Escape');
    await closed(d.popup, 'Escape');
    expect(await page().evaluate((sel) => document.activeElement?.matches(sel), d.button)).toBe(true);
    expect(await count('.pane.grab')).toBe(1);

    await page().locator(d.button).click();
    await page().locator(d.popup).waitFor();
    // A right press on the picture: outside every drop-down, and the viewer leaves it alone.
    const pane = await page().locator('.pane').boundingBox();
    await page().mouse.click(pane!.x + pane!.width / 2, pane!.y + pane!.height / 2, { button: 'right' });
    await closed(d.popup, 'a press outside');

    await page().locator(d.button).click();
    await page().locator(d.popup).waitFor();
    await page().setViewportSize({ width: 1240, height: 900 });
    await closed(d.popup, 'a resize');
    await page().setViewportSize({ width: 1280, height: 900 });

    await blur();
    await page().keyboard.press('Escape');
    await until(async () => (await count('.pane.grab')) === 0, 'the fit view');
  });

  it.each(dropdowns)('the $name leaves Escape to a dialog opened over it', async (d) => {
    await page().locator(d.button).click();
    await page().locator(d.popup).waitFor();
    await page().keyboard.press('F1');
    await page().locator('.keysbox').waitFor();
    await page().keyboard.press('Escape');
    await until(async () => (await count('.keysbox')) === 0, 'the help to close');
    expect(await count(d.popup)).toBe(1);
    await page().keyboard.press('Escape');
    await closed(d.popup, 'the second Escape');
    expect(await page().evaluate((sel) => document.activeElement?.matches(sel), d.button)).toBe(true);

    // A busy page runs keys before its timers: the second Escape comes before the closed dialog
    // has given the focus back, and the focus stays where that Escape put it.
    await page().locator(d.button).click();
    await page().locator(d.popup).waitFor();
    await page().keyboard.press('F1');
    await page().locator('.keysbox').waitFor();
    await page().evaluate(async () => {
      const escape = () =>
        (document.activeElement ?? document.body).dispatchEvent(
          new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true, cancelable: true }),
        );
      escape();
      await Promise.resolve();
      if (document.querySelector('.keysbox')) throw new Error('the help is still open');
      escape();
    });
    await closed(d.popup, 'the second Escape');
    await page().evaluate(() => new Promise((r) => setTimeout(r, 0)));
    expect(await page().evaluate((sel) => document.activeElement?.matches(sel), d.button)).toBe(true);
  });

  it.each(dropdowns)('the $name stays open while Tab and Shift+Tab go through it and closes as they leave it', async (d) => {
    for (const key of ['Tab', 'Shift+Tab']) {
      const label = `${d.name}, ${key}`;
      await page().locator(d.button).focus();
      await page().keyboard.press('Enter');
      await page().locator(d.popup).waitFor();
      await until(() => page().evaluate((sel) => document.activeElement?.matches(sel), d.opened), `the focus on ${d.opened} (${label})`);
      for (let step = 1; ; step++) {
        expect(step, `${label}: still inside after ${step - 1} presses`).toBeLessThan(20);
        // The control the key leads to, as the page orders them, and whether it lies outside.
        const out = await page().evaluate(
          ([tabbable, back, popup, button]) => {
            const all = [...document.querySelectorAll<HTMLElement>(tabbable)].filter((e) => e.tabIndex >= 0 && e.getClientRects().length > 0 && !e.closest('[inert]'));
            const to = all[all.indexOf(document.activeElement as HTMLElement) + (back ? -1 : 1)];
            (window as unknown as { __to: Element }).__to = to;
            return !to.closest(popup) && !to.matches(button);
          },
          [TABBABLE, key !== 'Tab', d.popup, d.button] as const,
        );
        await page().keyboard.press(key);
        await until(() => page().evaluate(() => document.activeElement === (window as unknown as { __to: Element }).__to), `${label}: press ${step} to reach its control`);
        if (out) break;
        expect(await count(d.popup), `${label}: press ${step} closed it inside`).toBe(1);
      }
      await closed(d.popup, `${label} out of it`);
      // Nothing lies over the control that has the focus.
      expect(
        await page().evaluate(() => {
          const el = document.activeElement!;
          const r = el.getBoundingClientRect();
          return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
        }),
      ).toBe(true);
    }
  });

  /**
   * Waits until the row under the resting pointer, other than row `from`, shows the hover: its
   * pointer events have come by then. Gives its index.
   */
  const hovered = async (x: number, y: number, from = -1) =>
    (
      await until(
        () =>
          page().evaluate(
            ([px, py, not]) => {
              const row = document.elementFromPoint(px, py)?.closest<HTMLElement>('.opt');
              const i = Number(row?.dataset.i ?? -1);
              return row?.matches(':hover') && i !== not && { i };
            },
            [x, y, from],
          ),
        'the hover',
      )
    ).i;
  const active = (list: string) => page().evaluate((sel) => Number(document.querySelector<HTMLElement>(`${sel} .opt.active`)?.dataset.i ?? -1), list);

  it('moves the filter list by keys from their own place while the pointer rests over it', async () => {
    const button = page().locator('button.picker');
    await button.click();
    const list = page().locator('.pickerlist');
    const box = (await list.boundingBox())!;
    const count = await page().locator('.pickerlist .opt').count();
    const first = await page().locator('.pickerlist .opt[data-i="1"] .label').textContent();
    await page().keyboard.press('Escape');
    await closed('.pickerlist', 'Escape');
    // The list opens and scrolls under a pointer that does not move.
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page().mouse.move(x, y);
    await button.focus();
    await page().keyboard.press('ArrowDown');
    await list.waitFor();
    const opened = await hovered(x, y);
    await page().keyboard.press('End');
    const atEnd = await hovered(x, y, opened);
    expect(await active('.pickerlist')).toBe(count - 1);
    await page().keyboard.press('Home');
    await hovered(x, y, atEnd);
    expect(await active('.pickerlist')).toBe(0);
    await page().keyboard.press('ArrowDown');
    await page().keyboard.press('Enter');
    await closed('.pickerlist', 'Enter');
    expect(await button.textContent()).toBe(first);
    // A move of the pointer still highlights the row it reaches.
    await button.click();
    await list.waitFor();
    await page().mouse.move(x, y + 30, { steps: 3 });
    const under = await page().evaluate(([px, py]) => Number(document.elementFromPoint(px, py)!.closest<HTMLElement>('.opt')!.dataset.i), [x, y + 30]);
    await until(async () => (await active('.pickerlist')) === under, 'the highlight under the pointer');
  });

  it.each([
    { width: 1920, height: 1080, side: 'above' },
    { width: 1024, height: 600, side: 'above' },
  ])('opens the size list where it fits at $width × $height ($side), every choice reachable', async (size) => {
    await page().setViewportSize({ width: size.width, height: size.height });
    const button = page().locator('button.choice.size');
    await button.click();
    const list = page().locator('.choicelist');
    await list.waitFor();
    const g = await until(
      () =>
        page().evaluate(() => {
          const l = document.querySelector<HTMLElement>('.choicelist')!;
          if (getComputedStyle(l).visibility === 'hidden') return null;
          const r = l.getBoundingClientRect();
          const b = document.querySelector('button.choice.size')!.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, above: r.bottom <= b.top, scrolls: l.scrollHeight > l.clientHeight + 1 };
        }),
      'the placed list',
    );
    expect(g.top).toBeGreaterThanOrEqual(0);
    expect(g.bottom).toBeLessThanOrEqual(size.height);
    if (size.side === 'above') expect([g.above, g.scrolls]).toEqual([true, false]);
    else expect(g.scrolls).toBe(true);
    const top = (await page().locator('.choicelist .opt').first().boundingBox())!;
    // The last choice takes the pointer, and the choice is kept.
    await page().locator('.choicelist .opt').last().click();
    await closed('.choicelist', 'the choice');
    const edge = () => page().evaluate(() => JSON.parse(localStorage.getItem('vqm-prefs') ?? '{}').exportEdge as number | null);
    await until(async () => (await edge()) === 1080, 'the last choice kept');
    // By keys, with the pointer resting where the first choice shows: down opens the list at the
    // current choice, up goes on from there, Home and Enter choose the first ("Original size").
    const [x, y] = [top.x + top.width / 2, top.y + top.height / 2];
    await page().mouse.move(x, y);
    await button.focus();
    await page().keyboard.press('ArrowDown');
    await list.waitFor();
    await hovered(x, y);
    const choices = await page().locator('.choicelist .opt').count();
    await page().keyboard.press('ArrowUp');
    expect(await active('.choicelist')).toBe(choices - 2);
    await page().keyboard.press('Home');
    await page().keyboard.press('Enter');
    await closed('.choicelist', 'Enter');
    await until(async () => (await edge()) === null, 'the first choice kept');
    expect(await page().evaluate(() => document.activeElement?.matches('button.choice.size'))).toBe(true);
    await page().setViewportSize({ width: 1280, height: 900 });
  });
});
