// A save the user confirmed, held by the bridge with its file written beside the target and not
// yet in place, while the window is asked to close or a photo is dropped on it.
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { Bridge, haveBridge, makePhoto, openBrowser, until, type Browser } from './harness';

describe.skipIf(!haveBridge)('a save under way', () => {
  let bridge: Bridge | null = null;
  let browser: Browser;
  let dir: string;
  let photo: string;
  let other: string;
  let filter: { id: string; version: number };

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'bw-e2e-saving-'));
    photo = makePhoto(dir, 'a.jpg');
    other = makePhoto(dir, 'c.png', 40, 30);
    browser = await openBrowser('en-US');
    const probe = await Bridge.start();
    const catalogue = await probe.catalogue();
    await probe.stop();
    filter = catalogue.find((s) => s.groups.some((g) => g.params.some((p) => p.kind === 'slider')))!;
  });
  afterEach(async () => {
    await bridge?.stop();
    bridge = null;
  });
  afterAll(async () => {
    await browser?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  const page = () => browser.page;
  const commands = async () => (await bridge!.calls()).map((c) => c.command);

  /** A bridge of its own (its record of a closed window is new), the photo open under `chain`. */
  async function start(chain: string[]) {
    bridge = await Bridge.start();
    await page().goto(bridge.base);
    await until(async () => (await commands()).includes('take_launch_file'), 'the start');
    await page().evaluate(
      (stored) => localStorage.setItem('vqm-prefs', JSON.stringify({ chain: stored })),
      chain.map((id) => ({ filter: id, v: filter.version, values: {} })),
    );
    await page().reload();
    await until(async () => (await commands()).filter((c) => c === 'take_launch_file').length === 2, 'the start after the reload');
    await bridge.emit('drag-drop', { paths: [photo], position: { x: 5, y: 5 } });
    await until(async () => (await page().locator('.pic.result').first().getAttribute('src'))?.includes('fit_result'), 'the photo');
  }

  /** Starts a save to `target` and waits until its file is written and held. */
  async function holdSave(target: string) {
    await bridge!.post('test/saves', { hold: true });
    await bridge!.queueDialogs({ save: [target] });
    await page().locator('button.saveas').click();
    await until(async () => (await page().locator('button.saveas').textContent()) === 'Saving…', 'the file being written');
    await until(() => readdirSync(join(target, '..')).some((n) => n.endsWith('.tmp')), 'the held temporary file');
  }

  const isJpeg = (path: string) => readFileSync(path).subarray(0, 2).equals(Buffer.from([0xff, 0xd8]));

  it.each([
    ['nothing unsaved', []],
    ['an unsaved result', ['filter']],
  ])('closes with %s only once the confirmed save is in place, asking nothing and opening no photo dropped meanwhile', async (_, chain) => {
    await start(chain.map(() => filter.id));
    const out = join(dir, `closed-${chain.length}`);
    mkdirSync(out);
    const target = join(out, 'result.jpg');
    await holdSave(target);
    await bridge!.emit('close-requested');
    await until(async () => (await page().locator('aside.col[inert]').count()) === 1, 'the page to take no input');
    await bridge!.emit('drag-drop', { paths: [other], position: { x: 5, y: 5 } });
    await bridge!.emit('close-requested');
    // Nothing can end the save now: no question, no close, no open.
    expect(await page().locator('.askbox').count()).toBe(0);
    expect(await bridge!.destroyed()).toBe(false);
    await bridge!.post('test/saves', { hold: false });
    await until(() => bridge!.destroyed(), 'the window to close after the save');
    expect(isJpeg(target)).toBe(true);
    expect(readdirSync(out)).toEqual(['result.jpg']);
    expect(await page().locator('.askbox').count()).toBe(0);
    expect((await commands()).filter((c) => c === 'open_image')).toHaveLength(1);
  });

  it('keeps the window open with the error when the save it was to close after fails', async () => {
    await start([filter.id]);
    const out = join(dir, 'gone');
    mkdirSync(out);
    await holdSave(join(out, 'result.jpg'));
    await bridge!.emit('close-requested');
    await until(async () => (await page().locator('aside.col[inert]').count()) === 1, 'the page to take no input');
    // The folder goes while the file waits in it: the rename fails.
    rmSync(out, { recursive: true, force: true });
    await bridge!.post('test/saves', { hold: false });
    await page().locator('.toast[role="alert"]').waitFor();
    expect(await page().locator('.toast .msg').textContent()).toMatch(/^Error: Saving: rename to .*result\.jpg: /);
    expect(await page().locator('aside.col[inert]').count()).toBe(0);
    expect(await page().locator('.askbox').count()).toBe(0);
    expect(await bridge!.destroyed()).toBe(false);
    expect(await bridge!.title()).toBe('Brindlewick 0.9.51 — a.jpg *');
  });

  it('opens a photo dropped while the file is written once the save is over, after its export', async () => {
    await start([]);
    const target = join(dir, 'before-drop.jpg');
    await holdSave(target);
    await bridge!.emit('drag-drop', { paths: [other], position: { x: 5, y: 5 } });
    // Events come in order: once the next drag shows, the drop has been taken.
    await bridge!.emit('drag-enter', { paths: [other], position: { x: 5, y: 5 } });
    await until(() => page().locator('.shell.drag').count(), 'the next drag');
    await bridge!.emit('drag-leave');
    expect((await commands()).filter((c) => c === 'open_image')).toHaveLength(1);
    await bridge!.post('test/saves', { hold: false });
    await until(async () => (await page().locator('.status').textContent())?.includes('40 × 30'), 'the dropped photo');
    const names = await commands();
    expect(names.lastIndexOf('export_jpeg')).toBeLessThan(names.lastIndexOf('open_image'));
    expect(isJpeg(target)).toBe(true);
  });
});
