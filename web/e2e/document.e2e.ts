import { mkdtempSync, rmSync, statSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { Bridge, haveBridge, makePhoto, openBrowser, settle, until, type Browser, type Call } from './harness';

interface Schema {
  id: string;
  version: number;
  groups: { params: { id: string; kind: string; min?: number; max?: number; default: unknown }[] }[];
}

const resultRenders = (calls: Call[]) => calls.filter((c) => c.command === 'render_base' && c.args.which === 'result');

describe.skipIf(!haveBridge)('document workflow', () => {
  let bridge: Bridge;
  let browser: Browser;
  let dir: string;
  let photo: string;
  let catalogue: Schema[] = [];
  // A filter with a slider, for the edits.
  let filter: Schema | undefined;
  let slider: Schema['groups'][number]['params'][number] | undefined;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'bw-e2e-doc-'));
    photo = makePhoto(dir, 'IMG_0042.jpg');
    bridge = await Bridge.start();
    browser = await openBrowser('en-US');
    catalogue = (await bridge.catalogue()) as Schema[];
    for (const s of catalogue) {
      const p = s.groups.flatMap((g) => g.params).find((x) => x.kind === 'slider');
      if (p) {
        filter = s;
        slider = p;
        break;
      }
    }
    if (!filter) console.warn('e2e: the catalogue has no filter with a slider; the edit steps are skipped');
  });
  beforeEach(async () => {
    if (browser) await settle(browser.page);
  });
  afterAll(async () => {
    await browser?.close();
    await bridge?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  const page = () => browser.page;
  const resultSrc = () => page().locator('.pic.result').first().getAttribute('src');

  it('starts with a stored chain in the disabled editor and the drop zone', async (ctx) => {
    if (!filter) ctx.skip();
    await page().goto(bridge.base);
    // Let the first start finish its own first write before the record is replaced.
    await until(async () => (await bridge.calls()).some((c) => c.command === 'take_launch_file'), 'the first start');
    await page().evaluate(
      ([id, v]) =>
        localStorage.setItem(
          'vqm-prefs',
          JSON.stringify({ chain: [{ filter: id, v, values: {} }, { filter: 'no_such_filter', v: 1, values: {} }], active: 5, quality: 92.5 }),
        ),
      [filter!.id, filter!.version] as const,
    );
    await page().reload();
    await page().locator('.dropzone').waitFor();
    // One step: no chain list, its parameters under the picker.
    await until(() => page().locator('.params [data-param]').count(), 'the restored chain');
    expect(await page().locator('.steps .step').count()).toBe(0);
    expect(await page().locator('button.picker').isDisabled()).toBe(true);
    expect(await page().locator('.status').textContent()).toContain('no file open');
    // The first write after the start normalises the record and drops the unknown filter.
    await until(async () => (await page().evaluate(() => JSON.parse(localStorage.getItem('vqm-prefs')!).quality)) === 93, 'the first write');
    const stored = await page().evaluate(() => JSON.parse(localStorage.getItem('vqm-prefs')!));
    expect(stored.chain.map((e: { filter: string; v: number }) => [e.filter, e.v])).toEqual([[filter!.id, filter!.version]]);
    expect(stored.active).toBe(0);
    expect(stored.filter).toBe(filter!.id);
    // The start ends by asking for the launch file, after the first write: the next test's calls
    // begin after it.
    const launches = async () => (await bridge.calls()).filter((c) => c.command === 'take_launch_file').length;
    await until(async () => (await launches()) === 2, 'the start after the reload to end');
  });

  it('opens a photo through the dialog, renders it and marks the title unsaved', async (ctx) => {
    if (!filter) ctx.skip();
    await bridge.clearCalls();
    await bridge.queueDialogs({ open: [photo] });
    await page().locator('.filerow button.ghost').first().click();
    await until(async () => (await resultSrc())?.includes('fit_result'), 'the first result render');
    const calls = await bridge.calls();
    const names = calls.map((c) => c.command);
    // The viewer may ask for a region of the small photo before the source render: it keeps its own time.
    expect(names.filter((n) => n !== 'set_doc_title' && n !== 'render_region').slice(0, 3)).toEqual(['open_image', 'set_preview_size', 'render_base']);
    expect(calls.find((c) => c.command === 'render_base')!.args).toMatchObject({ which: 'source', tier: 'fit', marks: 0 });
    expect(resultRenders(calls)[0].args).toMatchObject({ tier: 'fit', steps: [{ filter: filter!.id }] });
    expect(calls.find((c) => c.command === 'set_preview_size')!.args.edge).toBeGreaterThanOrEqual(1600);
    expect(await page().locator('.status').textContent()).toContain('96 × 64');
    await until(async () => (await bridge.title()) === 'Brindlewick 0.9.51 — IMG_0042.jpg *', 'the unsaved title');
  });

  it('sends only the first and the last values of a fast drag, and undoes the drag in one step', async (ctx) => {
    if (!filter || !slider) ctx.skip();
    await until(async () => !(await page().locator('.preview.busy').count()), 'an idle preview');
    await bridge.clearCalls();
    const lo = slider!.min ?? 0;
    const hi = slider!.max ?? 100;
    const values = Array.from({ length: 8 }, (_, i) => lo + ((hi - lo) * (i + 1)) / 10);
    await page().evaluate(
      ([id, vals]) => {
        const input = document.querySelector<HTMLInputElement>(`input[data-param="${id}"]`)!;
        for (const v of vals as number[]) {
          input.value = String(v);
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }
        input.dispatchEvent(new Event('change', { bubbles: true }));
      },
      [slider!.id, values] as const,
    );
    const renders = await until(async () => {
      const r = resultRenders(await bridge.calls());
      return r.some((c) => c.args.tier === 'fit' && c.ok !== null) && r;
    }, 'the committed render');
    const input = page().locator(`input[data-param="${slider!.id}"]`);
    const last = Number(await input.inputValue());
    // The first draft ran; every later draft was superseded before reaching the native side.
    expect(renders.map((c) => c.args.tier)).toEqual(['draft', 'fit']);
    const sent = (c: Call) => (c.args.steps as { params: Record<string, number> }[])[0].params[slider!.id];
    expect(sent(renders[1])).toBe(last);

    await page().locator('button[data-hint^="Undo"]').click();
    expect(Number(await input.inputValue())).toBe(Number(slider!.default));
    expect(await page().locator('button[data-hint^="Undo"]').isDisabled()).toBe(true);
    await page().locator('button[data-hint^="Redo"]').click();
    expect(Number(await input.inputValue())).toBe(last);
  });

  it('saves with ".jpg" added, clears the unsaved mark and reports the file', async (ctx) => {
    if (!filter) ctx.skip();
    await bridge.clearCalls();
    const target = join(dir, 'result');
    await bridge.queueDialogs({ save: [target] });
    await page().locator('button.saveas').click();
    await page().locator('.toast.info').waitFor();
    expect(await page().locator('.toast.info .msg').textContent()).toMatch(/^Saved: result\.jpg \(\d+\.\d MB, \d+ ms\)$/);
    const file = statSync(target + '.jpg');
    expect(file.size).toBeGreaterThan(0);
    expect(readFileSync(target + '.jpg').subarray(0, 2)).toEqual(Buffer.from([0xff, 0xd8]));
    const exp = (await bridge.calls()).find((c) => c.command === 'export_jpeg')!;
    // The export names the chain on screen and the photo it is for.
    expect(exp.args).toMatchObject({ path: target + '.jpg', quality: 93, maxEdge: null, photo });
    expect((exp.args.steps as { filter: string }[]).map((s) => s.filter)).toEqual([filter!.id]);
    await until(async () => (await bridge.title()) === 'Brindlewick 0.9.51 — IMG_0042.jpg', 'the clean title');
    const prefs = await page().evaluate(() => JSON.parse(localStorage.getItem('vqm-prefs')!));
    expect(prefs.saveDir).toBe(dir + '/');
  });

  it('asks before closing an unsaved result', async (ctx) => {
    if (!filter || !slider) ctx.skip();
    await page().evaluate((id) => {
      const input = document.querySelector<HTMLInputElement>(`input[data-param="${id}"]`)!;
      input.value = input.min;
      input.dispatchEvent(new Event('change', { bubbles: true }));
    }, slider!.id);
    await until(async () => (await bridge.title()).endsWith(' *'), 'the unsaved title');
    await bridge.emit('close-requested');
    await page().locator('.askbox').waitFor();
    expect(await page().locator('.askbox h2').textContent()).toBe('Save changes?');
    await page().locator('.askbox').getByRole('button', { name: 'Cancel', exact: true }).click();
    expect(await page().locator('.askbox').count()).toBe(0);
    expect(await bridge.destroyed()).toBe(false);
    await bridge.emit('close-requested');
    await page().locator('.askbox').getByRole('button', { name: "Don't save", exact: true }).click();
    await until(() => bridge.destroyed(), 'the window to be destroyed');
  });

  it('guards a dropped photo: cancel keeps, a cancelled save keeps, a written save opens it', async (ctx) => {
    if (!filter) ctx.skip();
    const second = makePhoto(dir, 'second.png', 40, 30);
    const title = (name: string) => `Brindlewick 0.9.51 — ${name} *`;
    const dropAndAnswer = async (answer: string) => {
      await bridge.emit('drag-drop', { paths: [second], position: { x: 5, y: 5 } });
      await page().locator('.askbox').waitFor();
      await page().locator('.askbox').getByRole('button', { name: answer, exact: true }).click();
    };
    await dropAndAnswer('Cancel');
    await bridge.queueDialogs({ save: [null] });
    await dropAndAnswer('Save');
    // The answer closes the question at once, and the save it starts asks its dialog after that:
    // a drop answered while this save runs would meet a refused second save. Its end is the Save
    // button waiting no more.
    await until(async () => (await page().locator('button.saveas').getAttribute('aria-disabled')) === 'false', 'the cancelled save to end');
    expect(await page().locator('.askbox').count()).toBe(0);
    expect(await bridge.title()).toBe(title('IMG_0042.jpg'));
    expect((await bridge.calls()).filter((c) => c.command === 'open_image' && c.args.path === second)).toEqual([]);

    await bridge.queueDialogs({ save: [join(dir, 'guarded.jpg')] });
    await dropAndAnswer('Save');
    await until(async () => (await bridge.title()) === title('second.png'), 'the second photo');
    expect(statSync(join(dir, 'guarded.jpg')).size).toBeGreaterThan(0);
    const names = (await bridge.calls()).map((c) => c.command);
    expect(names.lastIndexOf('export_jpeg')).toBeLessThan(names.lastIndexOf('open_image'));
    expect(await page().locator('.status').textContent()).toContain('40 × 30');
  });

  it('refuses a dropped file of another type without asking', async () => {
    await bridge.clearCalls();
    await bridge.emit('drag-enter', { paths: ['/tmp/notes.txt'], position: { x: 5, y: 5 } });
    await until(() => page().locator('.shell.drag').count(), 'the drag state');
    await bridge.emit('drag-drop', { paths: ['/tmp/x/notes.txt'], position: { x: 5, y: 5 } });
    await page().locator('.toast[role="alert"]').waitFor();
    expect(await page().locator('.toast .msg').textContent()).toBe(
      "Error: This format can't be opened: notes.txt. JPEG, PNG, TIFF and HEIC are supported",
    );
    expect(await page().locator('.shell.drag').count()).toBe(0);
    expect(await page().locator('.askbox').count()).toBe(0);
    expect((await bridge.calls()).some((c) => c.command === 'open_image')).toBe(false);
  });

  it('shows the native text of a failed open and keeps the chain', async () => {
    await page().locator('.toast .x').click();
    await bridge.emit('drag-drop', { paths: [join(dir, 'missing.png')], position: { x: 5, y: 5 } });
    // The unsaved result asks first.
    await page().locator('.askbox').waitFor();
    await page().locator('.askbox').getByRole('button', { name: "Don't save", exact: true }).click();
    await page().locator('.toast[role="alert"]').waitFor();
    expect(await page().locator('.toast .msg').textContent()).toMatch(/^Error: Could not open: .+/);
    expect(await page().locator('.dropzone').count()).toBe(1);
    await until(async () => (await bridge.title()) === 'Brindlewick 0.9.51', 'the plain title');
  });

  it('tells what the bridge and the page showed when a wait gives up', async () => {
    await page().keyboard.press('F1');
    await page().locator('.keysbox').waitFor();
    const failure = await until(() => false, 'nothing', 0).then(
      () => null,
      (e: Error) => e.message,
    );
    expect(failure).toMatch(/^timed out waiting for nothing\n  title: "Brindlewick 0\.9\.51"\n  commands \(\d+\):\n/);
    expect(failure).toContain(`open_image {"path":"${join(dir, 'missing.png')}"} failed`);
    expect(failure).toMatch(/\n  page dialogs: \["Keyboard shortcuts"\], notices: \["Error: Could not open: .+"\]$/);
    await page().keyboard.press('Escape');
  });
});
