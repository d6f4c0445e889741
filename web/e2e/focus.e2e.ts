import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { Bridge, haveBridge, makePhoto, openBrowser, openPhoto, pickFilter, setParam, settle, until, type Browser } from './harness';
import type { FilterSchema } from '../src/lib/types';

// What Tab visits, as the page's own rule has it.
const TABBABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Controls that go away or are disabled under the focus, walked by keyboard: the focus goes on to
// the control that carries on the same work, never to the page itself.
describe.skipIf(!haveBridge)('the focus when its control goes', () => {
  let bridge: Bridge;
  let browser: Browser;
  let dir: string;
  let catalogue: FilterSchema[] = [];
  let photo = '';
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
  /**
   * Waits for the focus on a control in sight that takes keys: not the page, not behind a dialog,
   * not disabled, and not one that removes something; after keys, showing its ring. Gives its name.
   */
  async function focusOnControl(what: string, ring = false) {
    try {
      await until(
        () =>
          page().evaluate((r) => {
            const e = document.activeElement as HTMLElement | null;
            if (!e || e === document.body || e.tabIndex < 0 || e.matches(':disabled, [data-removes]') || e.closest('[inert]')) return false;
            return e.getClientRects().length > 0 && (!r || e.matches(':focus-visible'));
          }, ring),
        what,
        20000,
      );
    } catch {
      throw new Error(`${what}: the focus is on ${await focused()}${ring ? ' (or shows no ring)' : ''}`);
    }
    return focused();
  }
  /**
   * Puts the focus on the control before `sel` in the tab order and Tabs onto `sel` by a real key;
   * gives whether that control was a recent photo's forget button.
   */
  async function tabOnto(sel: string, what: string) {
    const before = await page().evaluate(([s, tabbable]) => {
      const all = [...document.querySelectorAll<HTMLElement>(tabbable)].filter((e) => e.tabIndex >= 0 && e.getClientRects().length > 0 && !e.closest('[inert]'));
      const prev = all[all.indexOf(document.querySelector<HTMLElement>(s)!) - 1];
      prev.focus();
      return prev.matches('.recentlist .x') ? 'forget' : 'other';
    }, [sel, TABBABLE]);
    await page().keyboard.press('Tab');
    await focusOn(sel, what);
    return before;
  }

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'bw-e2e-focus-'));
    bridge = await Bridge.start();
    browser = await openBrowser('en-US');
    catalogue = await bridge.catalogue();
    await page().goto(bridge.base);
    photo = makePhoto(dir, 'focus.jpg');
    await openPhoto(bridge, page(), photo);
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
    // The photo opened anew: the Undo and Redo walk goes through this language's history alone.
    await openPhoto(bridge, page(), photo);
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
  // Controls that go by paths no action of the page knows: removed, disabled or hidden under the
  // focus, the focus goes on to the next control.
  it.each<[string, (b: HTMLButtonElement) => void]>([
    ['removed', (b) => b.remove()],
    ['disabled', (b) => (b.disabled = true)],
    ['hidden', (b) => (b.style.display = 'none')],
  ])('goes on from a control %s by a path of its own', async (how, take) => {
    const next = await page().evaluate((tabbable) => {
      const b = document.createElement('button');
      b.className = 'ghost stray';
      b.textContent = 'Stray';
      document.querySelector('button.openbtn')!.after(b);
      b.focus();
      const all = [...document.querySelectorAll<HTMLElement>(tabbable)].filter((e) => e.tabIndex >= 0 && e.getClientRects().length > 0);
      all[all.indexOf(b) + 1].dataset.next = '';
      return document.activeElement === b;
    }, TABBABLE);
    expect(next).toBe(true);
    await page().evaluate(`(${take.toString()})(document.querySelector('button.stray'))`);
    await focusOn('[data-next]', `a control ${how} by a path of its own`);
    await page().evaluate(() => {
      document.querySelector('button.stray')?.remove();
      document.querySelector<HTMLElement>('[data-next]')?.removeAttribute('data-next');
    });
  });

  /** A photo open, the chain empty and the language set: where each walk below starts. */
  async function startIn(lang: string) {
    if ((await page().locator('.dropzone').count()) > 0) await openPhoto(bridge, page(), photo);
    while ((await page().locator('.steps, button.addstep').count()) > 0) await pick('');
    await page().locator('select.lang').selectOption(lang);
  }

  it.each(['en', 'ru'])('goes to "+" when Return, Space or a click on the step row ends adding in %s', async (lang) => {
    await startIn(lang);
    // One step; "+" by Return, back to its row, and Return, Space or a click there: adding ends
    // and the list goes.
    await pick(catalogue[0].id);
    for (const how of ['Enter', 'Space', 'click']) {
      await page().locator('button.addstep').focus();
      await page().keyboard.press('Enter');
      await focusOn('button.picker', '"+" by Return');
      await page().keyboard.press('Shift+Tab');
      await focusOn(row(0), 'Shift+Tab from the picker while adding');
      if (how === 'click') await page().locator(row(0)).click();
      else await page().keyboard.press(how);
      await until(async () => (await page().locator('.steps').count()) === 0, `the list to go (${how})`);
      await focusOn('button.addstep', `${how} on the step row while adding`);
    }
  });

  it.each(['en', 'ru'])('keeps the focus on a control when a notice closes on its timer in %s', async (lang) => {
    await startIn(lang);
    // A save's notice, its ✕ reached by Tab, closes on its timer: the focus stays on a control and
    // shows where it is. A busy machine may bring the Tab only after the notice has gone: the focus
    // must be on a control then too, and the save is made again for a Tab that finds the notice.
    await pick(catalogue[0].id);
    for (let save = 1; ; save++) {
      await bridge.queueDialogs({ save: [join(dir, `saved-${lang}-${save}.jpg`)] });
      await page().keyboard.press('Control+s');
      await page().locator('.toast.info').waitFor();
      // The control before the ✕ focused, and what the Tab finds noted, while the notice shows.
      const shown = await page().evaluate((tabbable) => {
        const x = document.querySelector<HTMLElement>('.toast .x');
        if (!x) return false;
        const all = [...document.querySelectorAll<HTMLElement>(tabbable)].filter((e) => e.tabIndex >= 0 && e.getClientRects().length > 0 && !e.closest('[inert]'));
        all[all.indexOf(x) - 1].focus();
        const tab = ((window as unknown as { __tab: object }).__tab = { notice: false, onX: false });
        addEventListener('keydown', () => (tab.notice = document.querySelector('.toast .x') !== null), { capture: true, once: true });
        addEventListener('focusin', (e) => (tab.onX ||= (e.target as Element).matches('.toast .x')), true);
        return true;
      }, TABBABLE);
      if (shown) {
        await page().keyboard.press('Tab');
        const tab = await page().evaluate(() => (window as unknown as { __tab: { notice: boolean; onX: boolean } }).__tab);
        if (tab.notice) {
          expect(tab.onX, "Tab to the notice's ✕").toBe(true);
          break;
        }
        await focusOnControl(`Tab after the notice had gone (save ${save})`, true);
      }
      expect(save, 'saves whose notice had gone before the Tab came').toBeLessThan(5);
    }
    await until(async () => (await page().locator('.toast').count()) === 0, 'the notice to go by itself', 30000);
    await focusOnControl('the notice gone by its timer', true);
  });

  it('comes round to the first control by Tab from the last, never onto the page', async () => {
    await startIn('en');
    await pick(catalogue[0].id);
    const [first, last] = await page().evaluate((tabbable) => {
      const all = [...document.querySelectorAll<HTMLElement>(tabbable)].filter((e) => e.tabIndex >= 0 && e.getClientRects().length > 0 && !e.closest('[inert]'));
      const ends = [all[0], all[all.length - 1]];
      ends.forEach((e, i) => (e.dataset.end = String(i)));
      ends[1].focus();
      return ends.map((e) => e.outerHTML.slice(0, 60));
    }, TABBABLE);
    try {
      await focusOn('[data-end="1"]', `the focus on the last control, ${last}`);
      await page().keyboard.press('Tab');
      await focusOn('[data-end="0"]', `Tab from the last control to the first, ${first}`);
    } finally {
      await page().evaluate(() => document.querySelectorAll<HTMLElement>('[data-end]').forEach((e) => delete e.dataset.end));
    }
  });

  /** Asks to open `file` with unsaved edits, answers "Don't save" and waits for the open to fail. */
  async function failedOpenAfterQuestion(file: string) {
    await bridge.queueDialogs({ open: [file] });
    await page().keyboard.press('Control+o');
    await page().locator('.modal .askbtns').waitFor();
    await page().locator('.modal .askbtns button').nth(1).click();
    await page().locator('.toast[role="alert"]').waitFor();
  }
  const truncated = (lang: string) => {
    const cut = join(dir, `cut-${lang}.jpg`);
    const whole = readFileSync(photo);
    writeFileSync(cut, whole.subarray(0, whole.length >> 1));
    return cut;
  };

  it.each(['en', 'ru'])('keeps the focus on a control when an open after the question fails in %s', async (lang) => {
    await startIn(lang);
    const cut = truncated(lang);
    // An edit, the focus on a control that needs the photo; Ctrl+O, "Don't save" and a truncated
    // photo: the error shows, the control is disabled, and the focus goes on to another control.
    for (const from of ['button.picker', '.modes button:nth-child(2)', 'button.hold', 'button.saveas']) {
      if ((await page().locator('.dropzone').count()) > 0) await openPhoto(bridge, page(), photo);
      await pick(catalogue[0].id);
      await until(() => page().locator(from).isEnabled(), `${from} enabled`);
      await page().locator(from).focus();
      await failedOpenAfterQuestion(cut);
      await until(() => page().locator(from).isDisabled(), `${from} disabled by the failed open`);
      await focusOnControl(`a failed open after "Don't save" from ${from}`);
    }
  });

  it.each(['en', 'ru'])('closes an error by a held Return and removes nothing in %s', async (lang) => {
    await startIn(lang);
    // No photo open, an error shown: the control before the error's ✕ is a recent photo's forget
    // button. A held Return closes the error and forgets no photo: the focus goes on to a control
    // that removes nothing, which its repeats do not press (a recent photo's open button).
    await pick(catalogue[0].id);
    await failedOpenAfterQuestion(truncated(lang));
    const stored = () => page().evaluate(() => (JSON.parse(localStorage.getItem('vqm-recent')!) as { path: string }[]).map((r) => r.path).sort());
    const entries = await stored();
    expect(await page().locator('.recentlist .recentrow').count()).toBeGreaterThan(0);
    expect(await tabOnto('.toast .x', "Tab to the error's ✕")).toBe('forget');
    await page().keyboard.down('Enter');
    await page().keyboard.down('Enter');
    await page().keyboard.up('Enter');
    await until(async () => (await page().locator('.toast').count()) === 0, 'the error to close');
    await focusOnControl('the error closed by a held Return', true);
    expect(await stored()).toEqual(entries);
    expect(await page().locator('.dropzone').count(), 'no photo opened by the repeat').toBe(1);
    await page().locator('select.lang').selectOption('en');
  });

  it.each(['en', 'ru'])('gives the focus to "Pick a file…" when the last recent photo of the drop zone is forgotten in %s', async (lang) => {
    await startIn(lang);
    await pick(catalogue[0].id);
    await failedOpenAfterQuestion(truncated(lang));
    await page().locator('.toast .x').click();
    // Each forget button by Return in turn: the focus stays with the list while it has entries,
    // then goes to the drop zone's own button, not to the sidebar's Open.
    for (let left = await page().locator('.recentlist .recentrow').count(); left > 0; left--) {
      await page().locator('.recentlist .x').first().focus();
      await page().keyboard.press('Enter');
      await until(async () => (await page().locator('.recentlist .recentrow').count()) === left - 1, 'the photo forgotten');
    }
    await focusOn('.dropzone button.pickfile', 'the last recent photo forgotten');
    await page().locator('select.lang').selectOption('en');
  });

  it.each(['en', 'ru'])('removes one step for a held Delete on any row in %s', async (lang) => {
    await startIn(lang);
    const ids = catalogue.slice(0, 4).map((s) => s.id);
    const steps = () => page().locator('.steps .step[data-step]').count();
    for (const at of [1, 3]) {
      // Four steps; Delete held on row `at`.
      while ((await page().locator('.steps, button.addstep').count()) > 0) await pick('');
      await pick(ids[0]);
      for (const id of ids.slice(1)) {
        await page().locator('button.addstep').click();
        await pick(id);
      }
      await until(async () => (await steps()) === 4, 'four steps');
      await page().locator(row(at)).focus();
      for (let i = 0; i < 4; i++) await page().keyboard.down('Delete');
      await page().keyboard.up('Delete');
      await focusOn(row(Math.min(at, 2)), `a held Delete on row ${at + 1} of 4`);
      expect(await steps(), `steps left after a held Delete on row ${at + 1} of 4`).toBe(3);
    }
    while ((await page().locator('.steps, button.addstep').count()) > 0) await pick('');
    await page().locator('select.lang').selectOption('en');
  });
  it.each(['en', 'ru'])('removes one step for a held Delete with a modifier tapped meanwhile in %s', async (lang) => {
    await startIn(lang);
    const ids = catalogue.slice(0, 4).map((s) => s.id);
    const steps = () => page().locator('.steps .step[data-step]').count();
    await pick(ids[0]);
    for (const id of ids.slice(1)) {
      await page().locator('button.addstep').click();
      await pick(id);
    }
    await until(async () => (await steps()) === 4, 'four steps');
    // Delete held on row 2; Shift, Ctrl and Alt each pressed and released while it repeats.
    await page().locator(row(1)).focus();
    await page().keyboard.down('Delete');
    for (const mod of ['Shift', 'Control', 'Alt']) {
      await page().keyboard.down('Delete');
      await page().keyboard.down(mod);
      await page().keyboard.up(mod);
      await page().keyboard.down('Delete');
    }
    await page().keyboard.up('Delete');
    await focusOn(row(1), 'a held Delete with modifiers tapped');
    expect(await steps(), 'steps left after a held Delete with modifiers tapped').toBe(3);
    while ((await page().locator('.steps, button.addstep').count()) > 0) await pick('');
    await page().locator('select.lang').selectOption('en');
  });

  it.each(['en', 'ru'])('opens the filter list by a held Return and chooses nothing in it in %s', async (lang) => {
    await startIn(lang);
    // A step whose slider is away from its default: choosing its filter again would reset it.
    const schema = catalogue.find((s) => s.groups.some((g) => g.params.some((p) => p.kind === 'slider')))!;
    const slider = schema.groups.flatMap((g) => g.params).find((p) => p.kind === 'slider')!;
    const moved = slider.default === slider.max ? slider.min : slider.max;
    await pick(schema.id);
    await setParam(page(), slider.id, moved);
    const value = () => page().locator(`.params input[data-param="${slider.id}"]`).inputValue();
    await until(async () => Number(await value()) === moved, 'the slider moved');
    await page().locator('button.picker').focus();
    for (let i = 0; i < 6; i++) await page().keyboard.down('Enter');
    await page().keyboard.up('Enter');
    await settle(page());
    expect(Number(await value()), 'the step after Return held on the filter button').toBe(moved);
    await page().locator('button.picker').focus();
    await page().keyboard.down('Enter');
    await page().keyboard.down('Enter');
    expect(await page().locator('.pickerlist').count(), 'the list opened by the first press').toBe(1);
    await page().keyboard.up('Enter');
    // A fresh Return chooses.
    await page().keyboard.press('Enter');
    await until(async () => (await page().locator('.pickerlist').count()) === 0, 'the list closed by a fresh Return');
    await pick('');
    await page().locator('select.lang').selectOption('en');
  });

  it.each(['en', 'ru'])('forgets one recent photo by a held Return and opens none in %s', async (lang) => {
    await startIn(lang);
    await openPhoto(bridge, page(), makePhoto(dir, `recent-${lang}.jpg`));
    // Unsaved edits: opening the next recent photo would ask first.
    await pick(catalogue[0].id);
    await page().locator('button.recentbtn').click();
    const rows = () => page().locator('.recentmenu .recentitem').count();
    const before = await rows();
    expect(before).toBeGreaterThan(1);
    await page().locator('.recentmenu .x').first().focus();
    for (let i = 0; i < 6; i++) await page().keyboard.down('Enter');
    await page().keyboard.up('Enter');
    await until(async () => (await rows()) === before - 1, 'one recent photo forgotten');
    await focusOn('.recentmenu .ropen', 'the next recent photo');
    await page().evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await page().locator('.modal').count(), 'a question about opening the next recent photo').toBe(0);
    expect(await rows(), 'recent photos after a held Return').toBe(before - 1);
    await page().keyboard.press('Escape');
  });

  it('keeps Return held over a save to that one save, the focus on a control throughout', async () => {
    await startIn('en');
    await pick(catalogue[0].id);
    const [first, second] = ['held-1.jpg', 'held-2.jpg'].map((f) => join(dir, f));
    const theme = await page().locator('button.theme').textContent();
    await bridge.queueDialogs({ save: [first, second] });
    await page().locator('button.saveas').focus();
    // Held until the save is over and the focus back on Save, and a while longer.
    await page().keyboard.down('Enter');
    const over = () => page().evaluate(() => document.querySelector('.toast.info') !== null && document.activeElement === document.querySelector('button.saveas'));
    for (let more = 5; more > 0; ) {
      await page().keyboard.down('Enter');
      await focusOnControl('the focus while Return is held over a save');
      if (await over()) more--;
    }
    await page().keyboard.up('Enter');
    await until(() => page().locator('button.saveas').isEnabled(), 'no save running');
    expect(existsSync(first)).toBe(true);
    expect(existsSync(second)).toBe(false);
    expect(await page().locator('button.theme').textContent()).toBe(theme);
  });
});
