#!/usr/bin/env node
// Key response of the real window with a photo open, beside a bare WebKitGTK window showing a
// small static page whose keys make the same kind of change (keys.html), both in the same run
// under one virtual X server, side by side, measured in turns.
//
// Each key is sent by xdotool while a probe (keys.c) watches the part of the screen it changes;
// the time is from the start of xdotool to the first changed picture on the screen. The page also
// notes when the key arrived and when the frame after the change began, which splits the time
// into delivery, page work up to that frame, and drawing to the screen.
//
//   node bench/keys.mjs [PROGRAM] [RUNS]      (defaults: build/desktop/brindlewick, 9)
//
// Prints medians per key, the difference and the ratio to the bare page, and the goal: each key
// within two frames (33 ms) of the bare page; beside them the first press after start, when the
// renderer builds what a new kind of drawing needs.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { InspectedPage, freePort, homeEnv, loadBundle, sleep, startXvfb, until, x } from '../desktop/platform/tests/webkit_page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const program = path.resolve(process.argv[2] ?? path.join(root, 'build/desktop/brindlewick'));
const runs = Number(process.argv[3] ?? 9);
const GOAL_MS = 33.4;
const SETTLE_MS = 450;

if (!fs.existsSync(program)) {
  console.error(`no program at ${program} (build the brindlewick target first)`);
  process.exit(1);
}
const bundle = loadBundle(path.join(root, 'web'));
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bw-keys-'));
const children = [];
let xvfb = null;
const pages = [];

function cleanup() {
  for (const p of pages) p.close();
  for (const c of children) c.kill('SIGKILL');
  xvfb?.stop();
  try {
    fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 5, retryDelay: 300 });
  } catch {
    // The web views' helper processes may still be writing their caches.
  }
}

// An interrupted run leaves no window or X server behind.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    cleanup();
    process.exit(130);
  });
}

const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

function median(list) {
  const v = list.filter((n) => Number.isFinite(n)).sort((a, b) => a - b);
  if (v.length === 0) return NaN;
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
}

// Notes, for each key, when it arrived and when the first and the second frame after it began.
const INSTRUMENT = `(() => {
  window.__keyLog = [];
  const now = () => performance.timeOrigin + performance.now();
  addEventListener('keydown', (e) => {
    const rec = { key: e.key, at: now() };
    window.__keyLog.push(rec);
    requestAnimationFrame(() => {
      rec.frame = now();
      requestAnimationFrame(() => (rec.next = now()));
    });
  }, { capture: true });
  return true;
})()`;

async function startWindow(name, command, args, env, cwd) {
  const port = await freePort();
  const child = spawn(command, args, {
    cwd,
    env: { ...env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  children.push(child);
  const page = await InspectedPage.connect(bundle, port);
  pages.push(page);
  return { name, child, page, log: () => log };
}

async function main() {
  // Two windows of the program's size side by side.
  xvfb = await startXvfb(tmp, '2600x1200x24');
  const env = homeEnv(tmp, xvfb.display);

  // The probe and the bare window are targets of the build (with the benchmarks on).
  const build = path.resolve(process.env.BUILD ?? path.join(here, '..', 'build'));
  execFileSync('cmake', ['--build', build, '--target', 'keys_probe', 'startup_bare'], { stdio: 'ignore' });
  const probe = path.join(build, 'bench', 'keys_probe');
  const bare = path.join(build, 'bench', 'startup_bare');

  // A 20 MP launch photo in colour; a black-and-white step makes the result differ from it.
  const photo = path.join(tmp, 'photo.jpg');
  x('convert', ['-size', '5472x3648', 'gradient:#ff30ff-#30c0f0', '-quality', '92', photo], env);

  const app = await startWindow('program', program, [photo], env, tmp);
  await until(() => app.page.eval(`!!document.querySelector('.pane img.pic.result')?.complete`), 'the launch photo', 60000);
  await app.page.eval(`(async () => {
    document.querySelector('button.picker').click();
    await new Promise((r) => requestAnimationFrame(r));
    document.querySelector('.pickerlist .opt[data-id="bw_mixer"]').click();
  })()`);
  await until(
    () => app.page.eval(`(() => { const p = document.querySelector('.preview'); const i = document.querySelector('.pane img.pic.result');
      return p && !p.classList.contains('busy') && i?.complete && i.src.includes('result'); })()`),
    'the black-and-white result',
    60000,
  );

  const peer = await startWindow('bare page', bare, [], env, tmp);
  const html = fs.readFileSync(path.join(here, 'keys.html'), 'utf8');
  await until(() => peer.page.eval(`document.readyState === 'complete'`), 'the bare page');
  await peer.page.eval(`(() => { document.open(); document.write(${JSON.stringify(html)}); document.close(); return true; })()`);
  await until(() => peer.page.eval(`window.__ready?.then(() => true)`), 'the bare pictures');

  app.wid = await until(() => x('xdotool', ['search', '--name', '^Brindlewick '], env).split('\n')[0], 'the program window');
  peer.wid = await until(() => x('xdotool', ['search', '--name', '^bare window$'], env).split('\n')[0], 'the bare window');
  x('xdotool', ['windowmove', '--sync', app.wid, '0', '0'], env);
  x('xdotool', ['windowmove', '--sync', peer.wid, '1310', '0'], env);
  x('xdotool', ['mousemove', '2595', '1195'], env);
  await sleep(1500);

  for (const w of [app, peer]) {
    await w.page.eval(INSTRUMENT);
    const info = x('xwininfo', ['-id', w.wid], env);
    const num = (re) => Number(info.match(re)[1]);
    w.origin = [num(/Absolute upper-left X:\s+(-?\d+)/), num(/Absolute upper-left Y:\s+(-?\d+)/)];
    w.size = [num(/Width:\s+(\d+)/), num(/Height:\s+(\d+)/)];
    w.pane = await w.page.eval(`(() => { const r = document.querySelector('.pane').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()`);
    w.times = {};
  }

  // The part of the screen each key changes, in the window's own coordinates.
  const regions = {
    hist: async (w) => {
      const r = await w.page.eval(`(() => { const r = document.querySelector('.hist:not([hidden])')?.getBoundingClientRect(); return r ? [r.left, r.top, r.width, r.height] : null; })()`);
      return r ?? null;
    },
    // Across the divider's place: the before picture appears left of it.
    wipe: async (w) => [w.pane[0] + w.pane[2] / 2 - 160, w.pane[1] + w.pane[3] / 2 - 100, 200, 200],
    dialog: async (w) => [w.size[0] / 2 - 150, w.size[1] / 2 - 100, 300, 200],
  };

  async function press(w, key, label, region) {
    const [rx, ry, rw, rh] = region.map(Math.round);
    const before = await w.page.eval(`window.__keyLog.length`);
    const out = x(probe, [String(w.origin[0] + rx), String(w.origin[1] + ry), String(rw), String(rh), '3000', 'xdotool', 'key', key], env);
    const [wall, screen] = out.split(' ').map(Number);
    await sleep(SETTLE_MS);
    const rec = await w.page.eval(`window.__keyLog[${before}] ?? null`);
    const t = (w.times[label] ??= { screen: [], input: [], page: [], draw: [] });
    t.screen.push(screen >= 0 ? screen : NaN);
    if (rec?.at && rec.next) {
      t.input.push(rec.at - wall);
      t.page.push(rec.next - rec.at);
      if (screen >= 0) t.draw.push(screen - (rec.next - wall));
    }
  }

  async function round(w) {
    x('xdotool', ['windowfocus', '--sync', w.wid], env);
    await sleep(SETTLE_MS);
    // H twice: shown and hidden, in whichever order the saved state gives. The box's place is
    // known once it has been shown.
    for (let i = 0; i < 2; i++) {
      const shown = await regions.hist(w);
      if (shown) w.histRegion = shown;
      if (!w.histRegion) {
        x('xdotool', ['key', 'h'], env);
        await sleep(SETTLE_MS);
        i--;
        continue;
      }
      await press(w, 'h', shown ? 'H (hide)' : 'H (show)', w.histRegion);
    }
    await press(w, '2', '2 (wipe)', await regions.wipe(w));
    await press(w, '1', '1 (result)', await regions.wipe(w));
    await press(w, 'F1', 'F1 (help)', await regions.dialog(w));
    await press(w, 'Escape', 'Escape (close)', await regions.dialog(w));
  }

  const loadBefore = loadavg();
  // A first round of each, not counted, fills caches.
  for (const w of [app, peer]) {
    await round(w);
    w.first = w.times;
    w.times = {};
  }
  for (let i = 0; i < runs; i++) {
    // Alternate which window goes first.
    for (const w of i % 2 ? [peer, app] : [app, peer]) await round(w);
  }
  const loadAfter = loadavg();

  console.log(`load average: ${loadBefore} before, ${loadAfter} after; ${os.cpus().length} cores`);
  console.log(`key response, ${runs} presses each, medians in ms (screen: xdotool start to the changed screen)`);
  const head = ['key', 'program', 'bare', 'diff', 'ratio', 'goal', '| program: input', 'page', 'draw', '| bare: input', 'page', 'draw', '| first: program', 'bare'];
  const widths = [16, 8, 6, 7, 6, 14, 16, 6, 6, 13, 6, 6, 16, 6];
  const row = (cells) => cells.map((c, i) => String(c).padStart(widths[i])).join(' ');
  console.log(row(head));
  const f = (n) => (Number.isFinite(n) ? n.toFixed(0) : '-');
  let over = 0;
  for (const label of Object.keys(app.times)) {
    const a = app.times[label];
    const b = peer.times[label] ?? { screen: [], input: [], page: [], draw: [] };
    const [ma, mb] = [median(a.screen), median(b.screen)];
    const diff = ma - mb;
    const met = diff <= GOAL_MS;
    if (!met) over++;
    const missing = a.screen.filter((n) => !Number.isFinite(n)).length + b.screen.filter((n) => !Number.isFinite(n)).length;
    console.log(
      row([
        label,
        f(ma),
        f(mb),
        (diff >= 0 ? '+' : '') + f(diff),
        Number.isFinite(ma / mb) ? (ma / mb).toFixed(2) : '-',
        met ? 'met (<= +33)' : 'OVER (> +33)',
        f(median(a.input)),
        f(median(a.page)),
        f(median(a.draw)),
        f(median(b.input)),
        f(median(b.page)),
        f(median(b.draw)),
        f(app.first[label]?.screen[0]),
        f(peer.first[label]?.screen[0]),
      ]) + (missing ? `  (${missing} presses showed no change in 3 s)` : ''),
    );
  }
  console.log(`columns: input = xdotool start to the page's keydown; page = keydown to the start of the second frame after it;`);
  console.log(`         draw = from there to the changed screen (negative when the screen changed before that frame began);`);
  console.log(`         first = the first press after start (one press, not counted in the medians)`);
  console.log(over ? `${over} key(s) over the goal` : 'every key within two frames of the bare page');
  for (const w of [app, peer]) {
    if (w.child.exitCode !== null) console.log(`${w.name} ended early:\n${w.log()}`);
  }
}

main()
  .then(() => {
    cleanup();
    process.exit(0);
  })
  .catch((e) => {
    console.error(`FAIL: ${e.stack ?? e.message}`);
    cleanup();
    process.exit(1);
  });
