import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { Bridge, haveBridge, makePhoto, openBrowser, settle, until, type Browser, type Call } from './harness';
import { clampPan, covers, fitBox, fitView, regionOutputSize, visibleRect, zoomAt, zoomToOneToOne, type Geometry, type ViewTransform } from '../src/lib/viewer';

const regionCalls = (calls: Call[]) => calls.filter((c) => c.command === 'render_region');
// A region drawn one to one matches its bytes all but exactly; drawn inside the scaled layer it
// was moved and resampled, 25 to 33 dB on a fine texture.
const kMinPsnr = 45;

describe.skipIf(!haveBridge)('viewer, recent photos and keys', () => {
  let bridge: Bridge;
  let browser: Browser;
  let dir: string;
  let big: string;
  let small: string;
  let texture: string;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'bw-e2e-view-'));
    big = makePhoto(dir, 'large.jpg', 2400, 1800);
    small = makePhoto(dir, 'small.png', 48, 32);
    // Fine texture: a region moved or resampled by a fraction of a pixel loses it.
    texture = join(dir, 'texture.jpg');
    execFileSync('convert', ['-size', '3600x2400', '-seed', '5', 'xc:gray50', '+noise', 'Random', '-blur', '0x0.7', '-quality', '95', texture]);
    bridge = await Bridge.start();
    browser = await openBrowser('en-US');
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
  // PSNR of the screen over a 300 × 200 crop of pane `paneIndex` (centred at `fx` of its width) against
  // the region of `which` that covers it, read from the bytes the bridge served.
  const screenAgainstRegion = async (paneIndex: number, which: 'result' | 'source', fx: number) => {
    const at = await until(
      () =>
        page().evaluate(
          async ([i, which, fx]) => {
            const pane = document.querySelectorAll('.pane')[i];
            const img = pane?.querySelector<HTMLImageElement>(`img.region.${which}`);
            if (!img || !img.complete || img.naturalWidth === 0) return null;
            await img.decode();
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            const p = pane.getBoundingClientRect();
            const b = img.getBoundingClientRect();
            const cx = Math.round(p.left + p.width * fx - 150);
            const cy = Math.round(p.top + p.height / 3 - 100);
            const sx = Math.round(((cx - b.left) * img.naturalWidth) / b.width);
            const sy = Math.round(((cy - b.top) * img.naturalHeight) / b.height);
            return { src: img.src, cx, cy, sx, sy };
          },
          [paneIndex, which, fx] as const,
        ),
      `the ${which} region`,
    );
    const jpeg = Buffer.from(await (await fetch(at.src)).arrayBuffer());
    const region = execFileSync('convert', ['jpg:-', '-crop', `300x200+${at.sx}+${at.sy}`, '+repage', '-depth', '8', 'rgb:-'], { input: jpeg });
    const look = async () => {
      const png = await page().screenshot({ clip: { x: at.cx, y: at.cy, width: 300, height: 200 } });
      const screen = execFileSync('convert', ['png:-', '-depth', '8', 'rgb:-'], { input: png });
      expect(region.length).toBe(screen.length);
      let se = 0;
      for (let i = 0; i < screen.length; i++) se += (screen[i] - region[i]) ** 2;
      return 10 * Math.log10((255 * 255) / Math.max(se / screen.length, 1e-12));
    };
    // A large picture may reach the screen a frame or two after it is decoded: judge the last look.
    let db = 0;
    await until(async () => (db = await look()) > kMinPsnr, 'the screen to show the region', 10000).catch(() => {});
    return db;
  };
  const blur = () => page().evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  const paneGeometry = async (): Promise<Geometry> => {
    const [w, h, dpr] = await page().evaluate(() => {
      const r = document.querySelector('.pane')!.getBoundingClientRect();
      return [r.width, r.height, window.devicePixelRatio || 1];
    });
    return { pane: { w, h }, img: { w: 2400, h: 1800 }, dpr };
  };
  // The pane's count of finished region looks once it has come to rest: all it will ask for is
  // asked and answered. Waits for a look past `after`.
  const regionsAtRest = async (after: number) => {
    let looks = 0;
    await until(async () => {
      const shown = await page().locator('.pane').first().getAttribute('data-region-looks');
      looks = Number(shown);
      return shown !== null && looks > after;
    }, 'the regions to come to rest');
    return looks;
  };
  const openThroughDialog = async (path: string, size: string) => {
    await bridge.queueDialogs({ open: [path] });
    await blur();
    await page().keyboard.press('Control+o');
    await until(async () => (await page().locator('.status').textContent())?.includes(size), 'the photo to open');
    await until(async () => (await page().locator('.pic.result').first().getAttribute('src'))?.includes('fit_result'), 'a result render');
  };

  it('renders the visible region at screen size once zoomed past the preview', async () => {
    await page().goto(bridge.base);
    await until(async () => (await bridge.calls()).some((c) => c.command === 'take_launch_file'), 'the start');
    await openThroughDialog(big, '2400 × 1800');
    const previewEdge = (await bridge.calls()).find((c) => c.command === 'set_preview_size')!.args.edge as number;
    expect(previewEdge).toBeLessThan(2400);
    // At fit the preview is sharp enough: no region.
    await regionsAtRest(0);
    expect(regionCalls(await bridge.calls())).toEqual([]);

    // The region asked for a view is the visible part with 15 % of it spare on each side, at its
    // size on screen but never above its source pixels. Each view is let settle before the next
    // key: the page keeps a region that still covers the new view, so which views get a request of
    // their own depends on how the keys and the answers interleave.
    const g = await paneGeometry();
    const want = (view: ViewTransform) => {
      const rect = visibleRect(view, g, 0.15)!;
      const size = regionOutputSize(rect, view, g);
      return { rect, outW: size.w, outH: size.h, which: 'result', marks: 0 };
    };
    const lastRegion = async () => {
      const done = regionCalls(await bridge.calls()).filter((c) => c.ok !== null);
      return done.length > 0 ? done[done.length - 1].args : null;
    };
    const regionSrc = () => page().locator('.region.result').getAttribute('src');
    await bridge.clearCalls();
    await blur();
    await page().keyboard.press('Space');
    await until(async () => (await page().locator('.plate .pct').textContent()) === '100 %', 'the 100 % view');
    const atOne = zoomToOneToOne(fitView(), g);
    const wantAtOne = want(atOne);
    await until(async () => isDeepStrictEqual(await lastRegion(), wantAtOne), 'a region render of the visible part');
    // Wider than the visible part, within the photo.
    const visible = visibleRect(atOne, g, 0)!;
    expect(wantAtOne.rect.w).toBeGreaterThan(visible.w);
    expect(wantAtOne.outW).toBe(wantAtOne.rect.w);
    await until(async () => (await regionSrc())?.includes('region_result'), 'the region on screen');
    expect(await page().locator('.pane.px').count()).toBe(0);

    // Past one to one the region of the 100 % view still covers what is visible: it stays.
    const shown = await regionSrc();
    await page().keyboard.press('Control+Equal');
    await until(async () => (await page().locator('.plate .pct').textContent()) === '125 %', 'the 125 % view');
    let view = zoomAt(atOne, 1.25, 0, 0, g);
    expect(covers(wantAtOne.rect, visibleRect(view, g, 0))).toBe(true);
    expect(await page().locator('.pane.px').count()).toBe(1);
    expect(await regionSrc()).toBe(shown);
    // A pan past the spare margin asks for the panned view, no larger than its source pixels.
    await bridge.clearCalls();
    const box = (await page().locator('.pane').boundingBox())!;
    const [cx, cy] = [box.x + box.width / 2, box.y + box.height / 2];
    await page().mouse.move(cx, cy);
    await page().mouse.down();
    await page().mouse.move(cx + 300, cy + 200);
    await page().mouse.up();
    view = clampPan({ scale: view.scale, x: view.x + 300, y: view.y + 200 }, fitBox(g.pane, g.img), g.pane);
    const wantPanned = want(view);
    expect(wantPanned.outW).toBe(wantPanned.rect.w);
    await until(async () => isDeepStrictEqual(await lastRegion(), wantPanned), 'a region render of the panned view');
    await until(async () => (await regionSrc()) !== shown, 'the panned region on screen');
    expect(await page().locator('.plate .pct').textContent()).toBe('125 %');
    // A small pan inside the spare margin asks for nothing new.
    const looked = await regionsAtRest(-1);
    await bridge.clearCalls();
    await page().mouse.move(cx, cy);
    await page().mouse.down();
    await page().mouse.move(cx - 30, cy - 20, { steps: 4 });
    await page().mouse.up();
    await regionsAtRest(looked);
    expect(regionCalls(await bridge.calls())).toEqual([]);
    expect(await page().locator('.region.result').count()).toBe(1);
    // Escape goes back to fit and drops the region.
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.region.result').count()) === 0, 'the region to go');
    expect(await page().locator('.pane.grab').count()).toBe(0);
  });

  it('wipes with a divider that follows the pointer and is stored', async () => {
    await page().keyboard.press('2');
    await page().locator('.divider').waitFor();
    expect(await page().locator('.pane .tag').allTextContents()).toEqual(['Before', 'After']);
    expect(await page().locator('button.on', { hasText: 'Wipe' }).count()).toBe(1);
    const g = await paneGeometry();
    const pane = (await page().locator('.pane').boundingBox())!;
    const handle = (await page().locator('.divider').boundingBox())!;
    await page().mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page().mouse.down();
    await page().mouse.move(pane.x + pane.width * 0.25, pane.y + 40, { steps: 5 });
    await page().mouse.up();
    const clip = await page().locator('.layerwrap').evaluate((el) => (el as HTMLElement).style.clipPath);
    const divX = Number(/inset\(0px 0px 0px (\d+)px\)/.exec(clip)![1]);
    expect(Math.abs(divX - g.pane.w * 0.25)).toBeLessThanOrEqual(1);
    // The stored divider follows.
    await until(async () => {
      const prefs = await page().evaluate(() => JSON.parse(localStorage.getItem('vqm-prefs') ?? '{}'));
      return Math.abs(prefs.split - 0.25) < 0.01;
    }, 'the stored split');

  });

  it('switches the compare modes with 1, 2 and 3, and 1 brings a faded result back', async () => {
    await blur();
    await page().keyboard.press('3');
    await page().locator('.preview.side').waitFor();
    expect(await page().locator('.half .pane').count()).toBe(2);
    expect(await page().locator('.half').nth(0).locator('.tag').allTextContents()).toEqual(['Before']);
    expect(await page().locator('.half').nth(1).locator('.tag').allTextContents()).toEqual(['After']);
    expect(await page().locator('.half').nth(0).locator('.plate').count()).toBe(0);
    // Zooming either half zooms both.
    const left = (await page().locator('.half .pane').nth(0).boundingBox())!;
    await page().mouse.click(left.x + left.width / 2, left.y + left.height / 2);
    await until(async () => (await page().locator('.half .pane.grab').count()) === 2, 'both halves zoomed');
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.half .pane.grab').count()) === 0, 'both halves at fit');

    await page().keyboard.press('1');
    await page().locator('.preview:not(.side)').waitFor();
    expect(await page().locator('.divider').count()).toBe(0);
    const pane = (await page().locator('.pane').boundingBox())!;
    await page().mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2);
    await page().mouse.wheel(0, 1000);
    const opacity = () => page().locator('.layerwrap').evaluate((el) => (el as HTMLElement).style.opacity);
    await until(async () => (await opacity()) !== '', 'the fade');
    expect(Number(await opacity())).toBeCloseTo(0.85, 6);
    expect(await page().locator('.plate .pct').textContent()).toBe('result 85 %');
    await page().keyboard.press('1');
    await until(async () => (await opacity()) === '', 'the full result');

    // A click on the picture takes the focus from the last button, so Space reaches the viewer.
    await page().locator('button', { hasText: 'Result' }).click();
    await page().mouse.click(pane.x + pane.width / 2, pane.y + pane.height / 2);
    await page().locator('.pane.grab').waitFor();
    expect(await page().evaluate(() => document.activeElement === document.body)).toBe(true);
    await page().keyboard.press('Space');
    await until(async () => (await page().locator('.pane.grab').count()) === 0, 'the fit view');
  });

  it('closes the notices before the About box and ignores other keys under a dialog', async () => {
    await page().locator('button.aboutbtn').click();
    await page().locator('.aboutbox .ver').first().waitFor();
    expect(await page().locator('.aboutbox .ver').first().textContent()).toBe('version 0.9.51 · engine 0.9.51');
    await page().locator('.aboutbox button.notices').click();
    await page().locator('.noticesbox').waitFor();
    // The dialog opens before the text arrives.
    await until(async () => ((await page().locator('.noticestext').textContent()) ?? '').length > 0, 'the notices text');
    await page().keyboard.press('3');
    expect(await page().locator('.preview.side').count()).toBe(0);
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.noticesbox').count()) === 0, 'the notices to close');
    expect(await page().locator('.modal').count()).toBe(1);
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.modal').count()) === 0, 'the About box to close');

    await bridge.clearCalls();
    await page().locator('button.aboutbtn').click();
    await page().locator('.aboutbox button.site').click();
    await until(async () => (await bridge.calls()).some((c) => c.command === 'open_external'), 'the site link');
    expect((await bridge.calls()).find((c) => c.command === 'open_external')!.args).toEqual({ url: 'https://brindlewick.app/' });
    await page().locator('.aboutbox button.shortcuts').click();
    await page().locator('.keysbox').waitFor();
    expect(await page().locator('.aboutbox:not(.keysbox)').count()).toBe(0);
    expect(await page().locator('.keysgroup h3').allTextContents()).toEqual(['File', 'Edits', 'Compare', 'View', 'Filters']);
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.modal').count()) === 0, 'the help to close');
  });

  it('types "?" in a text field but opens the help with F1 there', async () => {
    await page().evaluate(() => {
      const input = document.createElement('input');
      input.type = 'text';
      input.id = 'probe';
      document.querySelector('.col')!.appendChild(input);
    });
    await page().locator('#probe').click();
    await page().keyboard.type('a?');
    expect(await page().locator('#probe').inputValue()).toBe('a?');
    expect(await page().locator('.keysbox').count()).toBe(0);
    await page().keyboard.press('F1');
    await page().locator('.keysbox').waitFor();
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.keysbox').count()) === 0, 'the help to close');
    // The help gives the focus back once its close has run; a field removed before that would send
    // it on to the next control, where Escape no longer reaches the pane.
    await until(() => page().evaluate(() => document.activeElement?.id === 'probe'), 'the focus back in the field');
    await page().evaluate(() => document.getElementById('probe')?.remove());
    // Escape closes the help and leaves the zoom alone.
    await blur();
    await page().keyboard.press('Space');
    await page().locator('.pane.grab').waitFor();
    await page().keyboard.press('Shift+Slash');
    await page().locator('.keysbox').waitFor();
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.keysbox').count()) === 0, 'the help to close');
    expect(await page().locator('.pane.grab').count()).toBe(1);
    await page().keyboard.press('Escape');
    await until(async () => (await page().locator('.pane.grab').count()) === 0, 'the fit view');
  });

  it('holds the source in view while the backslash key is down', async () => {
    await blur();
    await page().keyboard.down('Backslash');
    await until(async () => (await page().locator('.pane .tag').allTextContents()).join() === 'Before', 'the peek');
    expect(await page().locator('.pic.result').count()).toBe(0);
    await page().keyboard.up('Backslash');
    await until(async () => (await page().locator('.pic.result').count()) === 1, 'the result back');
  });

  it('draws the histogram and toggles the clip marks by button, J and H', async () => {
    const hist = page().locator('.hist');
    await hist.waitFor();
    const size = await hist.locator('canvas').evaluate((c: HTMLCanvasElement) => [c.width, c.height, c.style.width, c.style.height]);
    expect(size).toEqual([256, 88, '256px', '88px']);
    expect(await hist.locator('.clip.under').getAttribute('aria-label')).toMatch(/^Clipped shadows: (0|<0\.01|\d+\.\d\d) %/);
    const marks = async () => {
      const r = (await bridge.calls()).filter((c) => c.command === 'render_base' && c.args.which === 'result' && c.ok !== null);
      return r.length ? (r[r.length - 1].args.marks as number) : null;
    };
    await bridge.clearCalls();
    await hist.locator('.clip.under').click();
    await until(async () => (await marks()) === 2, 'a render with the shadow marks');
    await hist.locator('.clip.over').click();
    await until(async () => (await marks()) === 3, 'a render with both marks');
    expect(await hist.locator('.clip.on').count()).toBe(2);
    expect(await hist.locator('.clip.over').getAttribute('aria-pressed')).toBe('true');
    await blur();
    await page().keyboard.press('j');
    await until(async () => (await marks()) === 0, 'both marks off');
    await page().keyboard.press('j');
    await until(async () => (await marks()) === 3, 'both marks on');
    await page().keyboard.press('j');
    await page().keyboard.press('h');
    await until(async () => (await hist.count()) === 0, 'the histogram hidden');
    await page().keyboard.press('h');
    await hist.waitFor();
    // The small plot is drawn on the CPU, so it makes no compositing layer of its own.
    expect(await hist.locator('canvas').evaluate((c: HTMLCanvasElement) => c.getContext('2d')?.getContextAttributes().willReadFrequently)).toBe(true);
  });

  it('lists the two last photos, newest first, with thumbnails, and forgets them', async () => {
    await openThroughDialog(small, '48 × 32');
    const stored = await page().evaluate(() => JSON.parse(localStorage.getItem('vqm-recent')!));
    expect(stored.map((e: { path: string }) => e.path)).toEqual([small, big]);
    expect(typeof stored[0].openedAt).toBe('number');

    const button = page().locator('button.recentbtn');
    await button.click();
    const menu = page().locator('.recentmenu');
    await menu.waitFor();
    expect(await button.getAttribute('aria-expanded')).toBe('true');
    expect(await menu.locator('.rname').allTextContents()).toEqual(['small.png', 'large.jpg']);
    expect(await menu.locator('.ropen').first().getAttribute('data-hint')).toBe(small);
    expect(await menu.locator('.rmeta').first().textContent()).toBe(dir.split('/').filter(Boolean).length > 2 ? '…/' + dir.split('/').filter(Boolean).slice(-2).join('/') : dir);
    const thumb = menu.locator('img.thumb').first();
    expect(await thumb.getAttribute('src')).toContain('thumb?p=' + encodeURIComponent(small));
    await until(() => thumb.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0), 'the thumbnail');

    // Escape closes only the menu and hands the focus back to its button.
    await page().keyboard.press('Escape');
    await until(async () => (await menu.count()) === 0, 'the menu to close');
    expect(await page().evaluate(() => document.activeElement?.classList.contains('recentbtn'))).toBe(true);

    await button.click();
    await menu.locator('button.x').first().click();
    expect(await menu.locator('.rname').allTextContents()).toEqual(['large.jpg']);
    await menu.locator('button.x').first().click();
    await until(async () => (await menu.count()) === 0, 'the empty menu to close');
    expect(await button.isDisabled()).toBe(true);
    expect(await page().evaluate(() => localStorage.getItem('vqm-recent'))).toBe('[]');
  });

  it('shows the recent list under the drop zone and opens an entry from it', async () => {
    await page().evaluate(
      ([a, b]) =>
        localStorage.setItem(
          'vqm-recent',
          JSON.stringify([
            { path: a, openedAt: Date.UTC(2026, 0, 2, 3, 4) },
            { path: b, openedAt: 'yesterday' },
          ]),
        ),
      [big, small] as const,
    );
    await page().reload();
    await page().locator('.dropzone .recentlist').waitFor();
    const rows = page().locator('.recentlist .recentrow');
    expect(await rows.locator('.rname').allTextContents()).toEqual(['large.jpg', 'small.png']);
    expect(await rows.nth(0).locator('.rmeta').textContent()).toContain(' · ');
    expect(await rows.nth(1).locator('.rmeta').textContent()).not.toContain(' · ');
    await bridge.clearCalls();
    await rows.nth(1).locator('button').first().click();
    await until(async () => (await page().locator('.pic.result').first().getAttribute('src'))?.includes('fit_result'), 'the reopened photo');
    expect((await bridge.calls()).find((c) => c.command === 'open_image')!.args).toMatchObject({ path: small });
    const stored = await page().evaluate(() => JSON.parse(localStorage.getItem('vqm-recent')!));
    expect(stored.map((e: { path: string }) => e.path)).toEqual([small, big]);
  });
  // The texture, opened once for the views below.
  const openTexture = async () => {
    if ((await page().locator('.status').textContent())?.includes('3600 × 2400')) return;
    await openThroughDialog(texture, '3600 × 2400');
  };
  const oneToOne = async (mode: string) => {
    await openTexture();
    await blur();
    await page().keyboard.press('Escape');
    await page().keyboard.press(mode);
    // Space zooms by the pane's measured size: a pane just mounted for the new mode has none yet.
    const panes = mode === '3' ? 2 : 1;
    await until(
      () =>
        page().evaluate(
          (n) =>
            document.querySelectorAll('.pane').length === n &&
            document.querySelector('.pane.grab') === null &&
            [...document.querySelectorAll('.pane .fitbox')].every((b) => b.getBoundingClientRect().width > 0),
          panes,
        ),
      'the fit view, laid out',
    );
    await page().keyboard.press('Space');
    await until(async () => (await page().locator('.plate .pct').textContent()) === '100 %', 'the 100 % view');
  };

  it('shows the full-resolution region pixel for pixel at 100 % in the result view', async () => {
    await oneToOne('1');
    expect(await screenAgainstRegion(0, 'result', 0.5)).toBeGreaterThan(kMinPsnr);
  });

  it('shows the full-resolution region pixel for pixel at 100 % after a pan past its spare margin', async () => {
    await oneToOne('1');
    // The pan brings a new region, placed as exactly.
    await regionsAtRest(0);
    const first = await page().locator('img.region.result').getAttribute('src');
    const box = (await page().locator('.pane').boundingBox())!;
    await page().mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page().mouse.down();
    await page().mouse.move(box.x + box.width / 2 - 317, box.y + box.height / 2 - 211, { steps: 8 });
    await page().mouse.up();
    await until(async () => {
      const src = await page().locator('img.region.result').getAttribute('src').catch(() => null);
      return src !== null && src !== first;
    }, 'the region of the panned view');
    expect(await screenAgainstRegion(0, 'result', 0.5)).toBeGreaterThan(kMinPsnr);
  });

  it('shows the full-resolution regions pixel for pixel at 100 % on both sides of the wipe', async () => {
    await oneToOne('2');
    // The divider back to the middle, so that each crop lies on one side of it.
    const box = (await page().locator('.pane').boundingBox())!;
    const handle = (await page().locator('.divider').boundingBox())!;
    await page().mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page().mouse.down();
    await page().mouse.move(box.x + box.width / 2, handle.y + handle.height / 2, { steps: 4 });
    await page().mouse.up();
    expect(await screenAgainstRegion(0, 'source', 0.25)).toBeGreaterThan(kMinPsnr);
    expect(await screenAgainstRegion(0, 'result', 0.75)).toBeGreaterThan(kMinPsnr);
  });

  it('shows the full-resolution regions pixel for pixel at 100 % side by side', async () => {
    await oneToOne('3');
    expect(await screenAgainstRegion(0, 'source', 0.5)).toBeGreaterThan(kMinPsnr);
    expect(await screenAgainstRegion(1, 'result', 0.5)).toBeGreaterThan(kMinPsnr);
  });
});
