import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { Bridge, haveBridge, makePhoto, openBrowser, pickFilter, setParam, settle, until, type Browser, type Call } from './harness';
import { catalogueEn } from '../src/lib/i18n/catalogue.en';
import type { FilterSchema, ParamMap, SliderParam } from '../src/lib/types';

interface SentStep {
  filter: string;
  params: ParamMap;
}
const stepsOf = (c: Call) => c.args.steps as SentStep[];
const results = (calls: Call[]) => calls.filter((c) => c?.command === 'render_base' && c.args.which === 'result');

describe.skipIf(!haveBridge)('filter panel', () => {
  let bridge: Bridge;
  let browser: Browser;
  let dir: string;
  let catalogue: FilterSchema[] = [];
  const page = () => browser.page;
  const name = (s: FilterSchema) => catalogueEn[s.name] ?? s.name;
  const defaults = (s: FilterSchema) => Object.fromEntries(s.groups.flatMap((g) => g.params).map((p) => [p.id, p.default]));
  const pickerText = () => page().locator('button.picker').textContent();
  const stepNames = () => page().locator('.steps .step:not(.add) .steplabel').allTextContents();

  /** Waits for a finished fit render of the result whose steps pass the check, and gives it. */
  async function rendered(check: (steps: SentStep[]) => boolean, what: string, tier = 'fit'): Promise<Call> {
    try {
      return await until(
        async () => results(await bridge.calls()).find((c) => c.args.tier === tier && c.ok !== null && check(stepsOf(c))),
        what,
      );
    } catch (e) {
      console.warn(JSON.stringify(results(await bridge.calls()).slice(-3).map((c) => [c.args.tier, c.ok, c.args.steps])));
      throw e;
    }
  }
  const ids = (steps: SentStep[]) => steps.map((s) => s.filter).join(',');
  // The call log does not keep the order of a map's keys.
  const sameMap = (a: ParamMap, b: ParamMap) =>
    Object.keys(a).length === Object.keys(b).length && Object.keys(a).every((k) => a[k] === b[k]);

  async function pick(id: string) {
    await pickFilter(page(), id);
    expect(await page().locator('.pickerlist').count()).toBe(0);
  }

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'bw-e2e-panel-'));
    bridge = await Bridge.start();
    browser = await openBrowser('en-US');
    catalogue = await bridge.catalogue();
    await page().goto(bridge.base);
    await bridge.queueDialogs({ open: [makePhoto(dir, 'panel.jpg')] });
    await page().locator('.filerow button.ghost').first().click();
    await until(async () => (await page().locator('.pic.result').first().getAttribute('src'))?.includes('fit_result'), 'the photo');
  });
  beforeEach(async () => {
    if (browser) await settle(browser.page);
  });
  afterAll(async () => {
    await browser?.close();
    await bridge?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('adds filters from the picker by pointer and by keyboard, with hover previews', async () => {
    const [a, b] = catalogue;
    expect(await pickerText()).toBe('No filter');
    expect(await page().locator('.steps').count()).toBe(0);
    expect(await page().locator('.addstep').count()).toBe(0);

    await bridge.clearCalls();
    await page().locator('button.picker').click();
    expect(await page().locator('.pickerlist .opt.current').getAttribute('data-id')).toBe('');
    await page().locator(`.pickerlist .opt[data-id="${a.id}"]`).hover();
    await rendered((s) => ids(s) === a.id, 'the hover preview', 'draft');
    await page().locator(`.pickerlist .opt[data-id="${a.id}"]`).click();
    const added = await rendered((s) => ids(s) === a.id, 'the first step');
    expect(sameMap(stepsOf(added)[0].params, defaults(a))).toBe(true);
    expect(await pickerText()).toBe(name(a));
    // One step: no list yet, but the add button.
    expect(await page().locator('.steps').count()).toBe(0);

    await page().locator('.addstep').click();
    expect((await page().locator('.steps .step.add').textContent())?.replace(/\s+/g, ' ')).toContain('2 Add a filter…');
    expect(await pickerText()).toBe('Add a filter…');
    expect(await page().locator('.addstep').count()).toBe(0);

    // ArrowDown opens on "No filter"; two more reach the second filter of the catalogue.
    await page().locator('button.picker').focus();
    await page().keyboard.press('ArrowDown');
    expect(await page().locator('.pickerlist .opt.active').getAttribute('data-i')).toBe('0');
    await page().keyboard.press('ArrowDown');
    await page().keyboard.press('ArrowDown');
    expect(await page().locator('.pickerlist .opt.active').getAttribute('data-id')).toBe(b.id);
    await page().keyboard.press('Enter');
    await rendered((s) => ids(s) === `${a.id},${b.id}`, 'the second step');
    expect(await stepNames()).toEqual([name(a), name(b)]);
    expect(await page().evaluate(() => document.activeElement?.classList.contains('picker'))).toBe(true);
  });

  it('reorders by dragging and Alt+arrows, removes with Delete and ×', async () => {
    const [a, b] = catalogue;
    const row = (i: number) => page().locator(`.steps .step[data-step="${i}"]`);
    const box0 = (await row(0).boundingBox())!;
    const box1 = (await row(1).boundingBox())!;

    // Less than 4 pixels is a click: it selects and moves nothing.
    await page().mouse.move(box0.x + 40, box0.y + box0.height / 2);
    await page().mouse.down();
    await page().mouse.move(box0.x + 40, box0.y + box0.height / 2 + 2);
    await page().mouse.up();
    expect(await row(0).getAttribute('class')).toContain('on');
    expect(await stepNames()).toEqual([name(a), name(b)]);

    await bridge.clearCalls();
    await page().mouse.move(box0.x + 40, box0.y + box0.height / 2);
    await page().mouse.down();
    await page().mouse.move(box0.x + 40, box1.y + box1.height * 0.8, { steps: 6 });
    expect(await row(1).getAttribute('class')).toContain('dropbelow');
    expect(await row(0).getAttribute('class')).toContain('dragging');
    await page().mouse.up();
    await rendered((s) => ids(s) === `${b.id},${a.id}`, 'the dragged order');
    expect(await stepNames()).toEqual([name(b), name(a)]);
    // The dragged step stays the active one.
    expect(await row(1).getAttribute('class')).toContain('on');

    await row(0).focus();
    await page().keyboard.press('Alt+ArrowUp');
    expect(await stepNames()).toEqual([name(b), name(a)]);
    await row(1).focus();
    await page().keyboard.press('Alt+ArrowUp');
    await rendered((s) => ids(s) === `${a.id},${b.id}`, 'the order after Alt+Up');
    expect(await stepNames()).toEqual([name(a), name(b)]);

    await bridge.clearCalls();
    await row(1).focus();
    await page().keyboard.press('Delete');
    await rendered((s) => ids(s) === a.id, 'the chain after Delete');
    expect(await page().locator('.steps').count()).toBe(0);

    await page().locator('.addstep').click();
    await pick(b.id);
    await row(1).click();
    await bridge.clearCalls();
    await row(0).locator('.x').click();
    await rendered((s) => ids(s) === b.id, 'the chain after ×');
    expect(await pickerText()).toBe(name(b));
  });

  it('applies a built-in preset, saves, applies and deletes a user preset', async (ctx) => {
    const w = catalogue.find((s) => s.presets.length > 0);
    if (!w) ctx.skip();
    const builtin = w!.presets.find((p) => Object.entries(p.values).some(([k, v]) => defaults(w!)[k] !== v))!;
    await pick(w!.id);
    await bridge.clearCalls();
    const chip = page().locator(`.builtins .chip[data-preset="${builtin.id}"]`);
    await chip.click();
    expect(await chip.getAttribute('class')).toContain('on');
    const withPreset = await rendered((s) => s[0]?.filter === w!.id && Object.entries(builtin.values).every(([k, v]) => s[0].params[k] === v), 'the built-in preset');
    const values = stepsOf(withPreset)[0].params;

    await page().locator('.pmbtn').click();
    await page().locator('.presetmenu .pmempty').waitFor();
    await page().keyboard.type('  My   look ');
    await page().keyboard.press('Enter');
    await page().locator('.toast.info').waitFor();
    expect(await page().locator('.toast.info .msg').textContent()).toBe('Preset “My look” saved');
    const stored = await page().evaluate(() => JSON.parse(localStorage.getItem('vqm-presets')!));
    expect(stored).toHaveLength(1);
    expect(stored[0]).toMatchObject({ filter: w!.id, name: 'My look', values });
    expect(await page().locator('.presetmenu .pmrow.current .pmname').textContent()).toBe('My look');
    expect(await pickerText()).toBe(`${name(w!)} · My look`);
    await page().keyboard.type('MY LOOK');
    expect(await page().locator('.pmok').textContent()).toBe('Replace');
    await page().keyboard.press('Escape');
    expect(await page().locator('.presetmenu').count()).toBe(0);

    await page().locator('button.reset').click();
    await rendered((s) => s[0]?.filter === w!.id && sameMap(s[0].params, defaults(w!)), 'the reset');
    expect(await pickerText()).toBe(name(w!));

    await bridge.clearCalls();
    await page().locator('button.picker').click();
    const item = page().locator(`.pickerlist .opt[data-preset="${stored[0].id}"]`);
    expect(await item.textContent()).toContain('My look');
    await item.hover();
    await rendered((s) => s[0]?.params[Object.keys(builtin.values)[0]] === Object.values(builtin.values)[0], 'the preset preview', 'draft');
    await item.click();
    await rendered((s) => s.length === 1 && sameMap(s[0].params, values), 'the applied preset');
    expect(await pickerText()).toBe(`${name(w!)} · My look`);

    await page().locator('.pmbtn').click();
    const del = page().locator('.presetmenu .pmdel');
    await del.click();
    expect(await del.textContent()).toBe('Delete?');
    expect(await page().evaluate(() => JSON.parse(localStorage.getItem('vqm-presets')!))).toHaveLength(1);
    await del.click();
    await until(async () => (await page().locator('.toast.info .msg').textContent()) === 'Preset “My look” deleted', 'the delete notice');
    expect(await page().evaluate(() => JSON.parse(localStorage.getItem('vqm-presets')!))).toEqual([]);
    await page().keyboard.press('Escape');
  });

  it('shows a parameter with its check box and sets a hue from a chip', async (ctx) => {
    const bw = catalogue.find((s) => s.id === 'bw_mixer');
    if (!bw) ctx.skip();
    await pick('bw_mixer');
    const hue = page().locator('.sl.hue');
    expect(await hue.count()).toBe(0);
    expect(await page().locator('.sl:has([data-param="tint_sat"]) .n').count()).toBe(0);
    await page().locator('input[data-param="tint_on"]').check();
    await hue.waitFor();
    expect(await page().locator('.sl:has([data-param="tint_sat"]) .n').textContent()).toBe('20 %');
    expect(await page().locator('.sl:has([data-param="wr"]) .n').textContent()).toBe('+21 %');
    await bridge.clearCalls();
    await hue.locator('.chip[data-hue="70"]').click();
    expect(await hue.locator('.n').textContent()).toBe('70°');
    await rendered((s) => s[0]?.params.tint_hue === 70 && s[0].params.tint_on === true, 'the chip hue');
    await page().locator('input[data-param="tint_on"]').uncheck();
    expect(await hue.count()).toBe(0);
    await rendered((s) => s[0]?.params.tint_hue === 70 && s[0].params.tint_on === false, 'the hidden hue still sent');
    await hue.count();
    await page().locator('input[data-param="tint_on"]').check();
    expect(await hue.locator('.n').textContent()).toBe('70°');

    await page().locator('.sl:has([data-param="wr"]) .lab').dblclick();
    await page().locator('input[data-param="wr"]').evaluate((el: HTMLInputElement) => {
      el.value = '50';
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(await page().locator('.sl:has([data-param="wr"]) .n').textContent()).toBe('+50 %');
    await page().locator('.sl:has([data-param="wr"]) .lab').dblclick();
    expect(await page().locator('.sl:has([data-param="wr"]) .n').textContent()).toBe('+21 %');
  });

  it('puts the focus on the picker after "+" from the keyboard, where Escape keeps it and Tab goes on', async () => {
    if ((await page().locator('.addstep').count()) === 0) await pick(catalogue[0].id);
    const focusIsPicker = () => page().evaluate(() => document.activeElement === document.querySelector('button.picker'));
    for (const key of ['Enter', 'Space']) {
      await page().locator('.addstep').focus();
      await page().keyboard.press(key);
      await page().locator('.steps .step.add').waitFor();
      try {
        expect(await pickerText()).toBe('Add a filter…');
        expect(await focusIsPicker(), key).toBe(true);
        await page().keyboard.press('Escape');
        expect(await focusIsPicker(), `${key}, then Escape`).toBe(true);
        // The control after the picker as Tab orders them: the presets button is disabled here.
        const next = await page().evaluate(() => {
          const all = [
            ...document.querySelectorAll<HTMLElement>('button:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])'),
          ].filter((e) => e.tabIndex >= 0 && e.getClientRects().length > 0);
          return all[all.indexOf(document.querySelector('button.picker')!) + 1]?.className;
        });
        await page().keyboard.press('Tab');
        expect(await page().evaluate(() => document.activeElement?.className)).toBe(next);
      } finally {
        // Back to the chain as it was, for the tests after this one.
        await page().locator('.steps .step.add .x').click();
        await page().locator('.addstep').waitFor();
      }
    }
  });

  /**
   * Where the focus ring of a control, focused after a key, is cut: the ring as its style draws it
   * (at least as far out as its offset plus its width, none inside the box) against each ancestor
   * that clips, as "side by ancestor". The web view draws its own rings further out than Chromium.
   */
  async function ringCut(sel: string): Promise<string[]> {
    const el = page().locator(sel);
    await page().keyboard.press('Shift');
    await el.evaluate((e: HTMLElement) => e.focus({ focusVisible: true } as FocusOptions));
    await until(() => el.evaluate((e) => e.matches(':focus-visible')), `the ring of ${sel}`);
    return el.evaluate((e) => {
      const s = getComputedStyle(e);
      if (s.outlineStyle === 'none') return ['no ring'];
      const out = Math.max(0, parseFloat(s.outlineOffset) + parseFloat(s.outlineWidth));
      const r = e.getBoundingClientRect();
      const ring = { top: r.top - out, right: r.right + out, bottom: r.bottom + out, left: r.left - out };
      const cut: string[] = [];
      for (let a = e.parentElement; a; a = a.parentElement) {
        const as = getComputedStyle(a);
        if (as.overflowX === 'visible' && as.overflowY === 'visible') continue;
        // Clipped at the padding box.
        const b = a.getBoundingClientRect();
        const clip = { top: b.top + a.clientTop, left: b.left + a.clientLeft, bottom: b.top + a.clientTop + a.clientHeight, right: b.left + a.clientLeft + a.clientWidth };
        const name = a.className || a.tagName;
        if (ring.top < clip.top - 0.01) cut.push(`top by ${name}`);
        if (ring.right > clip.right + 0.01) cut.push(`right by ${name}`);
        if (ring.bottom > clip.bottom + 0.01) cut.push(`bottom by ${name}`);
        if (ring.left < clip.left - 0.01) cut.push(`left by ${name}`);
      }
      return cut;
    });
  }

  it('shows the whole focus ring of every control of the filter panel, "+" and the step rows too', async () => {
    // The list shows from two steps on.
    const steps = () => page().locator('.steps .step:not(.add)').count();
    if ((await page().locator('.addstep').count()) === 0) await pick(catalogue[0].id);
    const added = (await steps()) === 0;
    if (added) {
      await page().locator('.addstep').click();
      await pick(catalogue[1].id);
    }
    try {
      const last = (await steps()) - 1;
      const controls = ['.addstep', '.steps .step[data-step="0"]', `.steps .step[data-step="${last}"]`, 'button.picker', 'button.undo', '.params input >> nth=0', 'button.reset'];
      const cut: string[] = [];
      for (const sel of controls) for (const c of await ringCut(sel)) cut.push(`${sel}: ${c}`);
      expect(cut).toEqual([]);
    } finally {
      // The chain as it was, for the tests after this one.
      if (added) {
        await page().locator('.steps .step[data-step="1"] .x').click();
        await until(async () => (await steps()) === 0, 'the added step removed');
      }
    }
  });

  it('shortens a preset name that would need a third line on the picker button, with "…" in its text', async (ctx) => {
    if (!catalogue.some((s) => s.id === 'bleach_bypass')) ctx.skip();
    await pick('bleach_bypass');
    await page().locator('.pmbtn').click();
    await page().locator('.presetmenu input').fill('Warm evening look for studio portraits');
    await page().keyboard.press('Enter');
    await page().keyboard.press('Escape');
    const full = 'Bleach bypass · Warm evening look for studio portraits';
    const button = page().locator('button.picker');
    expect(await button.getAttribute('aria-label')).toBe(full);
    expect(await button.getAttribute('data-hint')).toMatch(new RegExp(`^${full}\n`));
    // Read once: the description is the filter's hint alone.
    const description = (await button.getAttribute('aria-description')) ?? '';
    expect(description).not.toContain('Warm evening look');
    expect(description.length).toBeGreaterThan(0);
    const shown = (await pickerText())!;
    expect(shown.endsWith('…') && full.startsWith(shown.slice(0, -1)), shown).toBe(true);
    const lines = await button.evaluate((b) => {
      const range = document.createRange();
      range.selectNodeContents(b);
      return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    });
    expect(lines).toBe(2);

    await page().locator('.pmbtn').click();
    await page().locator('.presetmenu .pmdel').click();
    await page().locator('.presetmenu .pmdel').click();
    await page().keyboard.press('Escape');
    expect(await page().evaluate(() => JSON.parse(localStorage.getItem('vqm-presets')!))).toEqual([]);
  });

  it('names the preset chosen in the list where two hold the same values, and by name where none was chosen', async (ctx) => {
    const v = catalogue.find((s) => s.id === 'vignette');
    if (!v) ctx.skip();
    const slider = v!.groups.flatMap((g) => g.params).find((p): p is SliderParam => p.kind === 'slider')!;
    const button = page().locator('button.picker');
    const named = async () => (await button.getAttribute('aria-label')) ?? (await pickerText());
    await pick('vignette');
    // Each preset saved is named at once.
    for (const preset of ['Zeta soft edges', 'Alpha']) {
      await page().locator('.pmbtn').click();
      await page().locator('.presetmenu input').fill(preset);
      await page().keyboard.press('Enter');
      await page().keyboard.press('Escape');
      expect(await named()).toBe(`${name(v!)} · ${preset}`);
    }
    const stored = await page().evaluate(() => JSON.parse(localStorage.getItem('vqm-presets')!) as { id: string; name: string }[]);
    const zeta = stored.find((p) => p.name === 'Zeta soft edges')!;
    await setParam(page(), slider.id, slider.default === slider.max ? slider.min : slider.max);
    await until(async () => (await named()) === name(v!), 'no preset named after the change');
    await button.click();
    await page().locator(`.pickerlist .opt[data-preset="${zeta.id}"]`).click();
    await until(async () => (await named()) === `${name(v!)} · Zeta soft edges`, 'the chosen preset named');
    await button.click();
    expect(await page().locator('.pickerlist .opt.current').getAttribute('data-preset')).toBe(zeta.id);
    await page().keyboard.press('Escape');
    // Undo and redo carry the choice with the values.
    await page().keyboard.press('Control+z');
    await until(async () => (await named()) === name(v!), 'the changed values back');
    await page().keyboard.press('Control+y');
    await until(async () => (await named()) === `${name(v!)} · Zeta soft edges`, 'the choice back with redo');
    // Chosen by none (a value changed and changed back): the first by name.
    await setParam(page(), slider.id, slider.default === slider.max ? slider.min : slider.max);
    await page().locator('button.reset').click();
    await until(async () => (await named()) === `${name(v!)} · Alpha`, 'the first preset by name');

    await page().locator('.pmbtn').click();
    for (let n = 2; n > 0; n--) {
      await page().locator('.presetmenu .pmdel').first().click();
      await page().locator('.presetmenu .pmdel').first().click();
      await until(async () => (await page().locator('.presetmenu .pmrow').count()) === n - 1, 'a preset deleted');
    }
    await page().keyboard.press('Escape');
    expect(await page().evaluate(() => JSON.parse(localStorage.getItem('vqm-presets')!))).toEqual([]);
  });

  it('hides filters in the customise mode', async () => {
    const [a] = catalogue;
    await page().locator('button.picker').click();
    await page().locator('.pickerlist .opt.action').click();
    expect(await page().locator('.pickhead').textContent()).toContain(`${catalogue.length} of ${catalogue.length} in the list`);
    expect(await page().locator('.pickhead .linkbtn', { hasText: 'all' }).isDisabled()).toBe(true);
    await page().locator(`.pickerlist .opt[data-id="${a.id}"] .box`).click();
    expect(await page().locator(`.pickerlist .opt[data-id="${a.id}"]`).getAttribute('class')).toContain('off');
    await page().locator('.pickerlist .opt.action').click();
    expect(await page().locator(`.pickerlist .opt[data-id="${a.id}"]`).count()).toBe(0);
    expect(await page().locator('.pickerlist .opt.action .count').textContent()).toBe('1 hidden');
    await page().keyboard.press('Escape');
    await until(async () => (await page().evaluate(() => JSON.parse(localStorage.getItem('vqm-prefs')!).hidden))?.[0] === a.id, 'the stored list');

    await page().locator('button.picker').click();
    await page().locator('.pickerlist .opt.action').click();
    await page().locator('.pickhead .linkbtn', { hasText: 'none' }).click();
    await page().locator('.pickerlist .opt.action').click();
    expect(await page().locator('.pickerlist .opt').count()).toBe(2);
    expect(await page().locator('.pickerlist .opt.action .count').textContent()).toBe(`${catalogue.length} hidden`);
    await page().locator('.pickerlist .opt.action').click();
    await page().locator('.pickhead .linkbtn', { hasText: 'all' }).click();
    await page().keyboard.press('Escape');
  });

  it('shows Random only with dice rules and draws inside their range', async () => {
    const plain = catalogue.find((s) => !s.dice || s.dice.length === 0)!;
    await pick(plain.id);
    expect(await page().locator('button.reset').count()).toBe(1);
    expect(await page().locator('button.dice').count()).toBe(0);

    // A catalogue whose basic filter carries dice rules, whatever the registry holds today.
    const basic = catalogue.find((s) => s.id === 'basic')!;
    const dice = [{ param: 'exposure', min: -1, max: 1 }, { param: 'no_such_param' }, { param: 'contrast' }];
    const served = catalogue.map((s) => (s.id === 'basic' ? { ...s, dice } : s));
    await page().route('**/invoke/filters_schema', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(JSON.stringify(served)) }),
    );
    await page().reload();
    await bridge.queueDialogs({ open: [join(dir, 'panel.jpg')] });
    await page().locator('.filerow button.ghost').first().click();
    await until(async () => (await page().locator('.pic.result').first().getAttribute('src'))?.includes('fit_result'), 'the photo');
    await pick('basic');
    await bridge.clearCalls();
    await page().locator('button.dice').click();
    // The calls were cleared just before: the first committed render is the draw.
    const call = await rendered((s) => s[0]?.filter === 'basic', 'the random values');
    const { exposure, contrast, saturation } = stepsOf(call)[0].params as Record<string, number>;
    expect(exposure).toBeGreaterThanOrEqual(-1);
    expect(exposure).toBeLessThanOrEqual(1);
    expect(Math.abs(exposure * 20 - Math.round(exposure * 20))).toBeLessThan(1e-9);
    expect(Number.isInteger(contrast) && contrast >= -100 && contrast <= 100).toBe(true);
    expect(saturation).toBe(defaults(basic).saturation);
    // One click is one undo step.
    await page().locator('button[data-hint^="Undo"]').click();
    await rendered((s) => s[0]?.filter === 'basic' && sameMap(s[0].params, defaults(basic)), 'the undone draw');
    await page().unroute('**/invoke/filters_schema');
  });
});
