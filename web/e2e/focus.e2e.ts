import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { Bridge, haveBridge, makePhoto, openBrowser, openPhoto, pickFilter, settle, until, type Browser } from './harness';
import type { FilterSchema } from '../src/lib/types';

// Controls that go away or are disabled under the focus, walked by keyboard: the focus goes on to
// the control that carries on the same work, never to the page itself.
describe.skipIf(!haveBridge)('the focus when its control goes', () => {
  let bridge: Bridge;
  let browser: Browser;
  let dir: string;
  let catalogue: FilterSchema[] = [];
  const page = () => browser.page;

  /** The focused element, as a selector-like name; "body" for the page itself. */
  const focused = () =>
    page().evaluate(() => {
      const e = document.activeElement as HTMLElement | null;
      if (!e || e === document.body) return 'body';
      return e.tagName.toLowerCase() + [...e.classList].map((c) => '.' + c).join('') + (e.dataset.step === undefined ? '' : `[${e.dataset.step}]`);
    });
  /** Waits for the focus on the element `sel`; a failure says where the focus is instead. */
  async function focusOn(sel: string, what: string) {
    try {
      await until(() => page().evaluate((s) => document.activeElement === document.querySelector(s), sel), what, 20000);
    } catch {
      throw new Error(`${what}: the focus is on ${await focused()}, not ${sel}`);
    }
  }
  const pick = (id: string) => pickFilter(page(), id);
  const row = (i: number) => `.steps .step[data-step="${i}"]`;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'bw-e2e-focus-'));
    bridge = await Bridge.start();
    browser = await openBrowser('en-US');
    catalogue = await bridge.catalogue();
    await page().goto(bridge.base);
    await openPhoto(bridge, page(), makePhoto(dir, 'focus.jpg'));
  });
  beforeEach(async () => {
    if (browser) await settle(browser.page);
  });
  afterAll(async () => {
    await browser?.close();
    await bridge?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it.each(['en', 'ru'])('walks the step rows, Undo and Redo, the save buttons, the presets menu and a question in %s', async (lang) => {
    await page().locator('select.lang').selectOption(lang);
    const withSliders = catalogue.filter((s) => s.groups.some((g) => g.params.some((p) => p.kind === 'slider')));
    const [a, b, c] = withSliders;
    // Three steps.
    await pick(a.id);
    for (const s of [b, c]) {
      await page().locator('button.addstep').click();
      await pick(s.id);
    }
    await page().locator(row(2)).waitFor();

    // Delete on the last row: the row before; on the last of two: the list goes, "+" stays.
    await page().locator(row(2)).focus();
    await page().keyboard.press('Delete');
    await focusOn(row(1), 'Delete on the last of three rows');
    await page().keyboard.press('Delete');
    await until(async () => (await page().locator('.steps').count()) === 0, 'the list to go');
    await focusOn('button.addstep', 'Delete on the last of two rows');
    // "+" goes while the new step waits: the picker. Delete on the only step left: the picker.
    await page().keyboard.press('Enter');
    await focusOn('button.picker', '"+" by Return');
    await page().locator(row(0)).focus();
    await page().keyboard.press('Delete');
    await until(async () => (await page().locator('.steps, button.addstep').count()) === 0, 'an empty chain');
    await focusOn('button.picker', 'Delete on the only row');

    // Undo until it is disabled: Redo; Redo until it is disabled: Undo.
    await page().locator('button.undo').focus();
    for (const [from, to] of [
      ['undo', 'redo'],
      ['redo', 'undo'],
    ]) {
      while (!(await page().locator(`button.${from}`).isDisabled())) {
        await focusOn(`button.${from}`, `${from} while enabled`);
        await page().keyboard.press('Enter');
      }
      await focusOn(`button.${to}`, `${from} until it is disabled`);
    }

    // Ctrl+Z from "Save comparison" takes its filter away: the other save button.
    await pick(a.id);
    await until(() => page().locator('button.savecompare').isEnabled(), 'a chain to compare');
    await page().locator('button.savecompare').focus();
    await page().keyboard.press('Control+z');
    await until(() => page().locator('button.savecompare').isDisabled(), 'nothing to compare');
    await focusOn('button.saveas', 'Ctrl+Z from "Save comparison"');

    // The presets menu: Save empties the name, which disables it: the name field. Deleting a
    // preset leaves the focus in the field as well.
    await pick(a.id);
    await page().locator('button.pmbtn').click();
    await focusOn('.presetmenu .pmsave input', 'the menu opened');
    await page().keyboard.type('Mine');
    await page().keyboard.press('Tab');
    await focusOn('.presetmenu .pmok', 'Tab to Save');
    await page().keyboard.press('Enter');
    await page().locator('.presetmenu .pmrow').waitFor();
    await focusOn('.presetmenu .pmsave input', 'Save by Return');
    await page().locator('.presetmenu .pmdel').focus();
    await page().keyboard.press('Enter');
    await page().keyboard.press('Enter');
    await page().locator('.presetmenu .pmempty').waitFor();
    await focusOn('.presetmenu .pmsave input', 'a preset deleted');
    await page().keyboard.press('Escape');
    await focusOn('button.pmbtn', 'the menu closed by Escape');

    // A recent photo chosen with unsaved edits: the question, then Escape: back to the recent
    // photos' button, since the chosen entry went with its menu.
    await page().locator('button.recentbtn').click();
    await page().locator('.recentmenu .ropen').first().focus();
    await page().keyboard.press('Enter');
    await page().locator('.modal').waitFor();
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.modal').count()) === 0, 'the question to close');
    await focusOn('button.recentbtn', 'the question cancelled');

    // Back to an empty chain for the next language.
    while ((await page().locator('.steps, button.addstep').count()) > 0) await pick('');
    await page().locator('select.lang').selectOption('en');
  });
});
