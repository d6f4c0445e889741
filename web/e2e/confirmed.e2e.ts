// A save writes what the user confirmed: the chain committed when Save was pressed, over the photo
// whose name its dialog suggested, whatever renders or opens are still under way; and a save that
// fails keeps its photo and error, opening nothing that waited for it. The page's calls are held
// (their answer, or the call itself) to stand the save in the middle of a render or an open.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import type { Page, Route } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { PREFS_KEY } from '../src/lib/prefs';
import { RECENT_KEY } from '../src/lib/recent';
import { Bridge, haveBridge, makePhoto, openBrowser, until, type Browser, type Call } from './harness';

interface StoredStep {
  filter: string;
  values: Record<string, number | boolean>;
}

interface Held {
  /** The calls held so far. */
  count(): number;
  /** Lets every held call go on, and the later ones pass. */
  release(): Promise<void>;
}

/**
 * Holds the page's calls of `command` that `pick` chooses: `call` keeps them from the bridge;
 * `answer` lets them run there and keeps their answers from the page.
 */
async function hold(page: Page, command: string, what: 'call' | 'answer', pick: (args: Record<string, unknown>) => boolean = () => true): Promise<Held> {
  const waiting: (() => Promise<void>)[] = [];
  let holding = true;
  let count = 0;
  const pattern = `**/invoke/${command}`;
  const handler = async (route: Route) => {
    if (!holding || !pick(route.request().postDataJSON() as Record<string, unknown>)) return route.continue();
    if (what === 'call') {
      count++;
      waiting.push(() => route.continue());
      return;
    }
    const response = await route.fetch({ timeout: 0 });
    if (!holding) return route.fulfill({ response });
    count++;
    waiting.push(() => route.fulfill({ response }));
  };
  await page.route(pattern, handler);
  return {
    count: () => count,
    async release() {
      holding = false;
      for (const go of waiting.splice(0)) await go();
      await page.unroute(pattern, handler);
    },
  };
}

/** The means of a photo's left and right thirds, as [r, g, b] each. */
function thirds(path: string): number[][] {
  const rgb = execFileSync('convert', [path, '-scale', '3x1!', '-depth', '8', 'rgb:-']);
  return [[...rgb.subarray(0, 3)], [...rgb.subarray(6, 9)]];
}

/** The width and height of a picture, as "W × H". */
function sizeOf(path: string): string {
  return execFileSync('identify', ['-format', '%w × %h', path]).toString();
}

const near = (a: number[][], b: number[][]) => a.every((side, i) => side.every((v, j) => Math.abs(v - b[i][j]) <= 3));

describe.skipIf(!haveBridge)('a save writes what was confirmed', () => {
  let bridge: Bridge | null = null;
  let browser: Browser;
  let dir: string;
  let photo: string;
  let other: string;
  let halves: string;
  let mixerVersion: number;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'bw-e2e-confirmed-'));
    photo = makePhoto(dir, 'a.jpg');
    other = makePhoto(dir, 'c.png', 40, 30);
    // Red on the left, blue on the right: a B&W mixer's red weight sets the left half's grey.
    halves = join(dir, 'halves.png');
    execFileSync('convert', ['-size', '60x80', 'xc:#ff0000', '-size', '60x80', 'xc:#0000ff', '+append', halves]);
    browser = await openBrowser('en-US');
    // The page's commands in the order it sent them, read in the page itself: a call sent at the
    // same moment as a change it shows is listed before the change can be seen.
    await browser.page.addInitScript(() => {
      const sent: { command: string; body: string }[] = [];
      (window as unknown as { __sent: typeof sent }).__sent = sent;
      const fetch = window.fetch.bind(window);
      window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
        const m = /\/invoke\/([^/?]+)$/.exec(String(input instanceof Request ? input.url : input));
        if (m) sent.push({ command: decodeURIComponent(m[1]), body: typeof init?.body === 'string' ? init.body : '' });
        return fetch(input, init);
      };
    });
    const probe = await Bridge.start();
    const catalogue = await probe.catalogue();
    await probe.stop();
    mixerVersion = catalogue.find((s) => s.id === 'bw_mixer')!.version;
  });
  afterEach(async () => {
    await page().unrouteAll({ behavior: 'ignoreErrors' });
    await bridge?.stop();
    bridge = null;
  });
  afterAll(async () => {
    await browser?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  const page = () => browser.page;
  const calls = () => bridge!.calls();
  const commands = async () => (await calls()).map((c) => c.command);
  const named = (list: Call[], command: string) => list.filter((c) => c.command === command);
  const mixer = (values: StoredStep['values'] = {}): StoredStep => ({ filter: 'bw_mixer', values });
  const status = () => page().locator('.status').textContent();
  const sentOpens = () =>
    page().evaluate(() => (window as unknown as { __sent: { command: string; body: string }[] }).__sent.filter((c) => c.command === 'open_image').map((c) => (JSON.parse(c.body) as { path: string }).path));

  /** A bridge of its own (the engine has rendered no chain yet), the page restarted with `chain`. */
  async function start(chain: StoredStep[], stored: { saveDir?: string; recent?: string[] } = {}) {
    bridge = await Bridge.start();
    await page().goto(bridge.base);
    await until(async () => (await commands()).includes('take_launch_file'), 'the start');
    await page().evaluate(
      ([prefs, recent, keys]) => {
        localStorage.setItem(keys[0], JSON.stringify(prefs));
        localStorage.setItem(keys[1], JSON.stringify(recent));
      },
      [
        { chain: chain.map((s) => ({ filter: s.filter, v: mixerVersion, values: s.values })), saveDir: stored.saveDir ?? null },
        (stored.recent ?? []).map((path, i) => ({ path, openedAt: i + 1 })),
        [PREFS_KEY, RECENT_KEY],
      ] as const,
    );
    await page().reload();
    await until(async () => (await commands()).filter((c) => c === 'take_launch_file').length === 2, 'the start after the reload');
  }

  async function drop(path: string) {
    await bridge!.emit('drag-drop', { paths: [path], position: { x: 5, y: 5 } });
  }

  /** Drops `path` and waits for its result in the pane. */
  async function open(path: string, size: string) {
    await drop(path);
    await until(async () => (await status())?.includes(size), `${basename(path)} open`);
    await until(async () => (await page().locator('.pic.result').first().getAttribute('src'))?.includes('fit_result'), 'its result');
  }

  /** Every call the bridge received has been answered, and a result is in the pane. */
  async function settled(what: string) {
    await until(async () => (await calls()).every((c) => c.ok !== null) && (await page().locator('.pic.result').first().getAttribute('src'))?.includes('fit_result'), what);
  }

  /** Saves to `target` through the queued dialog answer and waits for the file. */
  async function saveTo(target: string) {
    const before = named(await calls(), 'export_jpeg').length;
    await bridge!.queueDialogs({ save: [target] });
    await page().locator('button.saveas').click();
    await until(async () => named(await calls(), 'export_jpeg').slice(before).some((c) => c.ok !== null), `the save to ${basename(target)}`);
  }

  describe('a save that fails while an open waits for it', () => {
    it.each([
      { how: 'a drop on a photo with nothing unsaved', edited: false, by: 'drop' },
      { how: `a drop on an edited photo, then "Don't save"`, edited: true, by: 'drop' },
      { how: `a recent photo picked on an edited photo, then "Don't save"`, edited: true, by: 'recent' },
    ])('keeps its photo and its error and opens nothing: $how', async ({ edited, by }) => {
      await start(edited ? [mixer()] : [], { recent: [other] });
      await open(photo, '96 × 64');
      const out = join(dir, `gone-${by}-${edited ? 'edited' : 'clean'}`);
      mkdirSync(out);
      const files = readdirSync(dir).sort();
      await bridge!.post('test/saves', { hold: true });
      await bridge!.queueDialogs({ save: [join(out, 'result.jpg')] });
      await page().locator('button.saveas').click();
      await until(async () => (await page().locator('button.saveas').textContent()) === 'Saving…', 'the file being written');
      await until(() => existsSync(out) && readdirSync(out).some((n) => n.endsWith('.tmp')), 'the held temporary file');

      if (by === 'drop') {
        await drop(other);
      } else {
        await page().locator('button.recentbtn').click();
        await page().locator('.recentmenu .ropen', { hasText: 'c.png' }).click();
      }
      if (edited) {
        await page().locator('.askbox').waitFor();
        await page().locator('.askbox button', { hasText: "Don't save" }).click();
        await until(async () => (await page().locator('.askbox').count()) === 0, 'the question answered');
      } else {
        // Events come in order: once the next drag shows, the drop has been taken.
        await bridge!.emit('drag-enter', { paths: [other], position: { x: 5, y: 5 } });
        await until(() => page().locator('.shell.drag').count(), 'the next drag');
        await bridge!.emit('drag-leave');
      }
      // The open waits for the save, still writing.
      expect(await page().locator('button.saveas').textContent()).toBe('Saving…');
      expect(await sentOpens()).toEqual([photo]);

      // The folder goes while the file waits in it: the rename fails.
      rmSync(out, { recursive: true, force: true });
      await bridge!.post('test/saves', { hold: false });
      // An open that went on at the save's end was sent before its error could show.
      await until(async () => (await page().locator('.toast[role="alert"]').count()) > 0 || (await sentOpens()).length > 1, 'the end of the save');
      expect(await sentOpens()).toEqual([photo]);
      await settled('the page at rest');
      expect(await page().locator('.toast .msg').textContent()).toMatch(/^Error: Saving: rename to .*result\.jpg: /);
      expect(await status()).toContain('96 × 64');
      expect(await bridge!.title()).toMatch(edited ? / — a\.jpg \*$/ : / — a\.jpg$/);
      expect(await page().locator('.askbox').count()).toBe(0);
      expect(named(await calls(), 'open_image').map((c) => c.args.path)).toEqual([photo]);
      expect(existsSync(out)).toBe(false);
      expect(readdirSync(dir).sort()).toEqual(files.filter((n) => n !== basename(out)));
    });
  });

  it('writes the newest edit while its render still waits in the page behind the one before', async () => {
    // The left half's grey: about 183 with the red weight at 200, 0 with it at 0.
    const first = 200;
    const newest = 0;
    await start([mixer({ wr: 100 })]);
    await open(halves, '120 × 80');
    const mixerWr = (args: Record<string, unknown>) => (args.steps as { params: { wr: number } }[] | undefined)?.[0]?.params.wr;
    const target = join(dir, 'newest.jpg');
    await bridge!.queueDialogs({ save: [target] });
    // The first change's render runs in the engine and its answer waits; the newest change's
    // render waits for it in the page, and Save is pressed then. A render still under way when the
    // first change comes would hold it back too: that try saves nothing and is made again.
    let firstRender: Held | null = null;
    for (let attempt = 1; firstRender === null; attempt++) {
      expect(attempt, 'the tries to change the photo at rest').toBeLessThanOrEqual(3);
      await settled('the renders before the changes');
      const held = await hold(page(), 'render_base', 'answer', (args) => mixerWr(args) === first);
      const pressed = await page().evaluate(
        ([values]) => {
          const sent = (window as unknown as { __sent: { command: string }[] }).__sent;
          const renders = () => sent.filter((c) => c.command === 'render_base').length;
          const input = document.querySelector<HTMLInputElement>('.params input[data-param="wr"]')!;
          const set = (v: number) => {
            input.value = String(v);
            input.dispatchEvent(new Event('input', { bubbles: true }));
            input.dispatchEvent(new Event('change', { bubbles: true }));
          };
          const before = renders();
          set(values[0]);
          if (renders() !== before + 1) return false;
          set(values[1]);
          document.querySelector<HTMLButtonElement>('button.saveas')!.click();
          return true;
        },
        [[first, newest]] as const,
      );
      if (pressed) firstRender = held;
      else await held.release();
    }
    await until(() => firstRender.count() === 1, "the first change's render answered");
    await until(async () => named(await calls(), 'export_jpeg').some((c) => c.ok !== null), 'the save');
    // The newest change was never rendered before the file was written.
    const renders = named(await calls(), 'render_base').map((c) => mixerWr(c.args));
    expect(renders).not.toContain(newest);
    expect(renders).toContain(first);
    await firstRender.release();
    await until(async () => named(await calls(), 'render_base').some((c) => mixerWr(c.args) === newest && c.ok), "the newest change's render");
    await settled('the page at rest');

    const reference = join(dir, 'newest-settled.jpg');
    await saveTo(reference);
    expect(thirds(reference)[0][0]).toBeLessThan(30);
    expect(thirds(target)).toSatisfy((got: number[][]) => near(got, thirds(reference)), `the settled save's ${JSON.stringify(thirds(reference))}`);
  });

  it('writes the chain over a newly opened photo saved before its first render', async () => {
    // A new bridge: the engine has no chain of a render before.
    await start([mixer()]);
    const renders = await hold(page(), 'render_base', 'call');
    const target = join(dir, 'first.jpg');
    await drop(halves);
    await until(async () => (await status())?.includes('120 × 80'), 'the photo open');
    await saveTo(target);
    expect(named(await calls(), 'render_base')).toEqual([]);
    await renders.release();
    await settled('its first renders');

    const reference = join(dir, 'first-settled.jpg');
    await saveTo(reference);
    // Grey: the chain is in it.
    expect(thirds(reference).flat().every((v, i, all) => Math.abs(v - all[i - (i % 3)]) <= 3)).toBe(true);
    expect(thirds(target)).toSatisfy((got: number[][]) => near(got, thirds(reference)), `the settled save's ${JSON.stringify(thirds(reference))}`);
  });

  describe('Save pressed while a dropped photo opens', () => {
    const sizes: Record<string, string> = { a: '96 × 64', b: '150 × 100' };

    it.each([
      { answer: 'the suggested name', earlier: false, typed: null },
      { answer: "A's earlier export chosen again", earlier: true, typed: 'a_bw_mixer.jpg' },
      { answer: "A's earlier export, typed without .jpg and replaced", earlier: true, typed: 'a_bw_mixer' },
    ])('writes the picture of the photo its dialog suggested, or nothing and says why: $answer', async ({ earlier, typed }) => {
      const out = mkdtempSync(join(dir, 'out-'));
      const b = makePhoto(dir, 'b.png', 150, 100);
      // The save dialogs in turn: each records its suggested path and takes it, unless a name is
      // typed (null: none).
      const typedNames = earlier ? [null, typed] : [typed];
      const suggested: string[] = [];
      await page().route('**/dialog/save', async (route) => {
        const defaultPath = (route.request().postDataJSON() as { defaultPath: string }).defaultPath;
        const name = typedNames[suggested.length] ?? null;
        suggested.push(defaultPath);
        await route.fulfill({ json: { path: name === null ? defaultPath : join(out, name) } });
      });
      await start(earlier ? [mixer()] : [], { saveDir: out + '/' });
      await open(photo, sizes.a);
      if (earlier) {
        // A saved before: nothing unsaved, its export beside where the next save goes.
        await page().locator('button.saveas').click();
        await page().locator('.toast.info').waitFor();
        expect(readdirSync(out)).toEqual(['a_bw_mixer.jpg']);
        expect(await bridge!.title()).toMatch(/ — a\.jpg$/);
        await page().locator('.toast .x').click();
      }
      const before = new Map(readdirSync(out).map((n) => [n, readFileSync(join(out, n))]));
      const exports = named(await calls(), 'export_jpeg').length;

      // The engine has opened B; the page is not told yet.
      const opening = await hold(page(), 'open_image', 'answer');
      await drop(b);
      await until(() => opening.count() === 1, 'B opened in the engine');
      const shown = await page().evaluate(() => {
        const status = document.querySelector('.status')!.textContent;
        document.querySelector<HTMLButtonElement>('button.saveas')!.click();
        return status;
      });
      expect(shown).toContain(sizes.a);
      await opening.release();

      // The page's own replace question, if any, is answered "Replace".
      const outcome = await until(async () => {
        if ((await page().locator('.replacebox').count()) > 0) await page().locator('.replacebox button.primary').click();
        const toast = page().locator('.toast .msg');
        return (await toast.count()) > 0 && (await calls()).every((c) => c.ok !== null) && (await toast.textContent());
      }, 'the end of the save');
      expect(suggested.length).toBe(earlier ? 2 : 1);
      const offered = basename(suggested.at(-1)!);
      const which = offered.startsWith('b_') ? 'b' : offered.startsWith('a_') ? 'a' : null;
      expect(which, `the suggested ${offered}`).not.toBeNull();
      const written = named(await calls(), 'export_jpeg').slice(exports).filter((c) => c.ok);
      if (outcome.startsWith('Saved: ')) {
        expect(written).toHaveLength(1);
        const path = written[0].args.path as string;
        expect(`${basename(path)}, ${offered} suggested: ${sizeOf(path)}`).toBe(`${basename(path)}, ${offered} suggested: ${sizes[which!]}`);
      } else {
        // Nothing written, and the page says why.
        expect(outcome).toMatch(/^Error: Saving: \S/);
        expect(written).toEqual([]);
        expect(new Map(readdirSync(out).map((n) => [n, readFileSync(join(out, n))]))).toEqual(before);
      }
    });
  });
});
