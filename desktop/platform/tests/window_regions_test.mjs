// The 100 % view in the real window (WebKitGTK under a virtual X server): what the screen shows is
// the full-resolution region's own pixels, one to one, in every view mode (sections result, side,
// wipe) and after a pan (pan). The region's bytes come from the page's resources through WebKit's
// remote inspector, and the screen through the X server; they are compared by PSNR over a crop
// inside the pane. The sections run in windows of their own, so that they run side by side:
//
//   node window_regions_test.mjs PROGRAM WEB_DIR SECTION...
import { execFileSync } from 'node:child_process';
import { check, chooseFilter, frame, runWindowTest, screenshot, timed, until, windowOrigin, x } from './webkit_page.mjs';

// A region drawn 1:1 matches its decoded bytes all but exactly (well above 60 dB here). Drawn
// through the scaled layer, the web view moved and resampled it: 20 to 37 dB on this photo.
const kMinPsnr = 45;
let bundle = null;
let page = null;

/** Presses a key in the page the way the root's key handler sees it. */
const key = (k, code) =>
  page.eval(`(() => {
    document.activeElement?.blur();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: ${JSON.stringify(k)}, code: ${JSON.stringify(code)}, bubbles: true, cancelable: true }));
    return true;
  })()`);

function psnr(a, b) {
  let se = 0;
  for (let i = 0; i < a.length; i++) se += (a[i] - b[i]) ** 2;
  return 10 * Math.log10((255 * 255) / Math.max(se / a.length, 1e-12));
}

/**
 * The screen against the region of `which` in pane `paneIndex` (-1: the last), over a crop centred
 * at `fx` of the pane's width and a third of its height (clear of the tags, the plate and the
 * histogram). Waits for the region and for the screen to show it; judges the last look.
 */
async function screenAgainstRegion(env, origin, label, which, paneIndex, fx) {
  const at = await until(
    () =>
      page.eval(`(async () => {
        const panes = [...document.querySelectorAll('.pane')];
        const pane = panes[${paneIndex} < 0 ? panes.length - 1 : ${paneIndex}];
        const img = pane?.querySelector('img.region.${which}');
        if (!img || !img.complete || img.naturalWidth === 0) return null;
        await img.decode();
        await ${frame};
        const p = pane.getBoundingClientRect();
        const b = img.getBoundingClientRect();
        const w = 320, h = 240;
        const cx = Math.round(p.left + p.width * ${fx} - w / 2);
        const cy = Math.round(p.top + p.height / 3 - h / 2);
        // The crop must lie on the region, inside the pane.
        if (cx < Math.max(p.left, b.left) || cx + w > Math.min(p.right, b.right) || cy < Math.max(p.top, b.top) || cy + h > Math.min(p.bottom, b.bottom)) return null;
        return { src: img.src, cx, cy, w, h, sx: (cx - b.left) * img.naturalWidth / b.width, sy: (cy - b.top) * img.naturalHeight / b.height,
                 scale: b.width / img.naturalWidth, dpr: devicePixelRatio, plate: document.querySelector('.plate .pct')?.textContent };
      })()`),
    `the ${which} region (${label})`,
    240000,
  );
  check(at.dpr === 1, `device pixel ratio ${at.dpr}`);
  check(/\b100 %/.test(at.plate ?? ''), `${label}: the view is not at 100 %: ${at.plate}`);
  // At 100 % one region pixel covers one screen pixel (the page's own idea of the box).
  check(Math.abs(at.scale - 1) < 0.002, `${label}: the region is laid out at ${at.scale.toFixed(4)} screen pixels per pixel`);
  const tree = await page.send('Page.getResourceTree');
  const body = await page.send('Page.getResourceContent', { frameId: tree.frameTree.frame.id, url: at.src });
  check(body.base64Encoded, `${label}: the region's bytes are not there`);
  const region = execFileSync(
    'convert',
    ['jpg:-', '-crop', `${at.w}x${at.h}+${Math.round(at.sx)}+${Math.round(at.sy)}`, '+repage', '-depth', '8', 'rgb:-'],
    { input: Buffer.from(body.content, 'base64'), maxBuffer: 64 << 20 },
  );
  check(region.length === at.w * at.h * 3, `${label}: the crop is not inside the region`);
  const look = () => {
    const shot = screenshot(bundle, env);
    const seen = new Uint8Array(at.w * at.h * 3);
    for (let y = 0, k = 0; y < at.h; y++) {
      for (let xx = 0; xx < at.w; xx++) {
        const i = ((origin[1] + at.cy + y) * shot.width + origin[0] + at.cx + xx) * 4;
        seen[k++] = shot.data[i];
        seen[k++] = shot.data[i + 1];
        seen[k++] = shot.data[i + 2];
      }
    }
    return psnr(seen, region);
  };
  let db = 0;
  await until(() => (db = look()) >= kMinPsnr, `${label}: the screen to show the region`).catch(() => {});
  console.log(`${label}: screen against the ${which} region ${db.toFixed(2)} dB`);
  if (db < kMinPsnr) faults.push(`${label}: ${db.toFixed(2)} dB`);
}

// Every case is measured before the test fails, so that one run shows them all.
const faults = [];

/** The fit view in `mode` (its key and code), then Space: 100 %. */
async function oneToOne(mode, code) {
  await key('Escape', 'Escape');
  await key(mode, code);
  // Space zooms by the pane's measured size: a pane just mounted for the new mode has none yet.
  const panes = mode === '3' ? 2 : 1;
  await until(
    () =>
      page.eval(
        `${frame}.then(() => document.querySelectorAll('.pane').length === ${panes} && !document.querySelector('.pane.grab') && [...document.querySelectorAll('.pane .fitbox')].every((b) => b.getBoundingClientRect().width > 0))`,
      ),
    'the fit view, laid out',
  );
  await key(' ', 'Space');
}

const sections = {
  // One pane, the result.
  result: async (env, origin) => {
    await oneToOne('1', 'Digit1');
    await screenAgainstRegion(env, origin, 'result view', 'result', -1, 0.5);
  },
  // Side by side: the source left, the result right; the halves share the view.
  side: async (env, origin) => {
    await oneToOne('3', 'Digit3');
    await screenAgainstRegion(env, origin, 'side by side, left', 'source', 0, 0.5);
    await screenAgainstRegion(env, origin, 'side by side, right', 'result', 1, 0.5);
  },
  // Wipe: the source left of the divider, the result right of it.
  wipe: async (env, origin) => {
    await oneToOne('2', 'Digit2');
    await screenAgainstRegion(env, origin, 'wipe, left', 'source', -1, 0.25);
    await screenAgainstRegion(env, origin, 'wipe, right', 'result', -1, 0.75);
  },
  // The result of a halftone step after a real pan beyond the region's spare margin.
  pan: async (env, origin) => {
    await chooseFilter(page, 'halftone');
    await oneToOne('1', 'Digit1');
    const first = await until(() => page.eval(`document.querySelector('img.region.result')?.src`), 'the halftone region', 240000);
    const pane = await page.eval(`(() => { const r = document.querySelector('.pane').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()`);
    const before = await page.eval(`document.querySelector('.layer.result').style.transform`);
    x('xdotool', ['mousemove', String(Math.round(origin[0] + pane[0])), String(Math.round(origin[1] + pane[1]))], env);
    x('xdotool', ['mousedown', '1'], env);
    for (let i = 0; i < 12; i++) x('xdotool', ['mousemove_relative', '--', '-25', '-18'], env);
    x('xdotool', ['mouseup', '1'], env);
    x('xdotool', ['mousemove', String(origin[0] + 5), String(origin[1] + 5)], env);
    // The pan is over once the view has moved and the page has had the pointer's release.
    const view = await until(
      () => page.eval(`(() => { const t = document.querySelector('.layer.result').style.transform; return !document.querySelector('.pane.grabbing') && t !== ${JSON.stringify(before)} && t; })()`),
      'the view moved by the pan',
    );
    check(/translate\(-\d/.test(view), `the pan did not move the view: ${view}`);
    await until(() => page.eval(`(() => { const s = document.querySelector('img.region.result')?.src; return !!s && s !== ${JSON.stringify(first)}; })()`), 'a region for the panned view', 240000);
    await screenAgainstRegion(env, origin, 'result view after a pan, halftone', 'result', -1, 0.5);
  },
};

const chosen = process.argv.slice(4);
for (const name of chosen) check(name in sections, `no section ${name}: ${Object.keys(sections).join(', ')}`);
runWindowTest(
  'bw-regions-',
  process.argv[2],
  process.argv[3],
  async (run) => {
    ({ bundle, page } = run);
    const { env, wid } = run;
    x('xdotool', ['windowsize', '--sync', wid, '1280', '900'], env);
    await until(() => page.eval(`innerWidth === 1280 && innerHeight === 900`), 'the window at 1280 × 900');
    const origin = windowOrigin(env, wid);
    // The pointer stays off the pane but for the pan.
    x('xdotool', ['mousemove', String(origin[0] + 5), String(origin[1] + 5)], env);
    for (const name of chosen) await timed(name, () => sections[name](env, origin));
    check(faults.length === 0, `the 100 % view does not show the regions' pixels (at least ${kMinPsnr} dB):\n  ${faults.join('\n  ')}`);
    console.log(`ok: the 100 % view shows the regions one to one (${chosen.join(', ')})`);
  },
  `window regions test passed (${chosen.join(', ')})`,
  // 24 MP of fine texture: any shift or resampling of the region shows at once.
  { photo: ['-size', '6000x4000', '-seed', '11', 'xc:gray50', '+noise', 'Random', '-blur', '0x0.7', '-quality', '95'], name: 'texture.jpg', patience: 300000 },
);
