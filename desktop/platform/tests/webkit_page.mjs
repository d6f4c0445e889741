// Drives the real window's page through WebKit's remote inspector, which WebKitGTK opens when
// the program runs with WEBKIT_INSPECTOR_HTTP_SERVER set; real input and screenshots go through
// the X server.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export function loadBundle(webDir) {
  const require = createRequire(path.join(webDir, 'package.json'));
  return require('playwright-core/lib/utilsBundle');
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function check(ok, what) {
  if (!ok) throw new Error(what);
}

/**
 * Runs one step of a test and prints how long it took, whether it passed or not: on a loaded
 * machine the log shows where the time went. Nothing is decided on it.
 */
export async function timed(name, body) {
  const start = Date.now();
  try {
    return await body();
  } finally {
    console.log(`time: ${name} ${((Date.now() - start) / 1000).toFixed(1)} s`);
  }
}

/** Ends what a run started, any of which may be missing, and removes its temporary folder. */
export function tearDown({ page, app, xvfb, tmp }) {
  page?.close();
  app?.kill('SIGKILL');
  xvfb?.stop();
  try {
    fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 5, retryDelay: 300 });
  } catch {
    // The web view's helper processes may still be writing their caches.
  }
}

/** Gives a function that prints the time since its last call (or since this one) under each name. */
export function laps(step) {
  let last = Date.now();
  return (name) => {
    const now = Date.now();
    console.log(`time: ${step}, ${name} ${((now - last) / 1000).toFixed(1)} s`);
    last = now;
  };
}

/** Ends a wait at once, whatever its bound: what it waits for can no longer come. */
export class Hopeless extends Error {}

/** Throws Hopeless once the process has ended. */
export function stillRunning(proc, what = 'the program') {
  if (proc.exitCode !== null || proc.signalCode !== null) throw new Hopeless(`${what} ended (${proc.signalCode ?? proc.exitCode})`);
}

/**
 * Polls `check` until it gives a truthy value; fails with `what` after `ms`, or at once when the
 * check throws Hopeless. The bound is only a net for a program that never gets there: a busy
 * machine must not reach it.
 */
export async function until(check, what, ms = 60000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      if (e instanceof Hopeless) throw new Error(`${e.message} while waiting for ${what}`);
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${String(last?.message ?? JSON.stringify(last))})`);
    await sleep(100);
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/**
 * Starts Xvfb on a display it picks itself (-displayfd: it takes the first display whose lock it
 * can make, so servers started at once never share one) and a window manager on it, as every
 * desktop has; returns { display, stop }. -noreset keeps the server as it is when its last client
 * goes: a server that resets then refuses the clients that connect meanwhile, such as a program
 * started again right after the one before closed.
 */
export async function startXvfb(tmp, size = '1920x1200x24') {
  const displayFile = path.join(tmp, 'display');
  const fd = fs.openSync(displayFile, 'w');
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', size, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', fd],
  });
  fs.closeSync(fd);
  let gone = false;
  xvfb.on('exit', () => (gone = true));
  const display = await until(() => {
    if (gone) throw new Error('Xvfb ended');
    const t = fs.readFileSync(displayFile, 'utf8').trim();
    return t ? `:${t}` : null;
  }, 'Xvfb');
  const wm = await startWindowManager(tmp, display);
  return {
    display,
    stop: () => {
      wm.kill();
      xvfb.kill();
    },
  };
}

/** Starts openbox on the display and waits until it manages the screen. */
async function startWindowManager(tmp, display) {
  const env = { ...process.env, DISPLAY: display, HOME: tmp, XDG_CONFIG_HOME: path.join(tmp, 'config') };
  const wm = spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
  await until(() => /window id # 0x/.test(x('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], env)), 'the window manager');
  return wm;
}

/** The environment of a program started in a home of its own under tmp, on the given display. */
export function homeEnv(tmp, display) {
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: tmp,
    XDG_CONFIG_HOME: path.join(tmp, 'config'),
    XDG_DATA_HOME: path.join(tmp, 'data'),
    XDG_CACHE_HOME: path.join(tmp, 'cache'),
    LANG: 'C.UTF-8',
    GSETTINGS_BACKEND: 'memory',
  };
  delete env.WAYLAND_DISPLAY;
  return env;
}

/** One page target behind the inspector's WebSocket. */
export class InspectedPage {
  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.pending = new Map();
    this.target = null;
    ws.on('message', (data) => this.#onMessage(JSON.parse(String(data))));
    // A program that ends takes its inspector along: nothing pending will be answered.
    ws.on('close', () => {
      this.target = null;
      for (const p of this.pending.values()) p.reject(new Error('the inspector connection closed'));
      this.pending.clear();
    });
  }

  // The inspector serves one client for the life of the program: connect once, after its target
  // list names the page. `app`, the program's process, ends the wait when it ends.
  static async connect(bundle, port, app, ms = 60000) {
    await until(
      () =>
        stillRunning(app) ??
        new Promise((resolve) => {
          http
            .get(`http://127.0.0.1:${port}/`, (res) => {
              let body = '';
              res.on('data', (d) => (body += d));
              res.on('end', () => resolve(body.includes('/socket/1/1/WebPage')));
            })
            .on('error', () => resolve(false));
        }),
      'the page in the inspector',
      ms,
    );
    const ws = await new Promise((resolve, reject) => {
      const s = new bundle.ws(`ws://127.0.0.1:${port}/socket/1/1/WebPage`);
      s.once('open', () => resolve(s));
      s.once('error', reject);
    });
    const page = new InspectedPage(ws);
    await until(() => page.target, 'the page target', ms);
    return page;
  }

  #onMessage(m) {
    if (m.method === 'Target.targetCreated') this.target = m.params.targetInfo.targetId;
    if (m.method === 'Target.targetDestroyed' && m.params.targetId === this.target) this.target = null;
    if (m.method !== 'Target.dispatchMessageFromTarget') return;
    const inner = JSON.parse(m.params.message);
    const p = this.pending.get(inner.id);
    if (!p) return;
    this.pending.delete(inner.id);
    if (inner.error) p.reject(new Error(inner.error.message));
    else p.resolve(inner.result);
  }

  send(method, params = {}) {
    if (!this.target) return Promise.reject(new Error('no page target'));
    const id = this.next++;
    const message = JSON.stringify({ id, method, params });
    this.ws.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget', params: { targetId: this.target, message } }));
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      // Unref'd: a finished test must not be kept alive by the net of a request long answered.
      setTimeout(() => {
        if (this.pending.delete(id)) reject(new Error(`no answer to ${method}`));
      }, 180000).unref();
    });
  }

  /**
   * Evaluates an expression in the page, awaits it when it is a promise, and gives its JSON value.
   * A plain value comes back as text in one round trip (the inspector awaits nothing in its
   * evaluation); only a promise takes a second.
   */
  async eval(expression) {
    const p = await this.send('Runtime.evaluate', {
      expression: `(() => { const v = (${expression}); return v instanceof Promise ? v : v === undefined ? '\u0001' : '\u0000' + JSON.stringify(v); })()`,
    });
    if (p.wasThrown) throw new Error(`page threw: ${p.result?.description}`);
    if (p.result?.type === 'string') return p.result.value === '\u0001' ? undefined : JSON.parse(p.result.value.slice(1));
    const r = await this.send('Runtime.awaitPromise', { promiseObjectId: p.result.objectId, returnByValue: true });
    if (r.wasThrown) throw new Error(`page threw: ${JSON.stringify(r.result?.description ?? r.result?.value)}`);
    return r.result?.value;
  }

  close() {
    this.ws.close();
  }
}

// Two animation frames: what the page lays out after a change has been drawn by then.
const twoFrames = `new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))`;

/** Starts the program with WebKit's inspector on a free port, its output and its end passed to
 * `onOutput`; returns { app, port }. */
export async function startInspected(program, args, env, onOutput, cwd = undefined) {
  const port = await freePort();
  const app = spawn(program, args, { cwd, env: { ...env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` }, stdio: ['ignore', 'pipe', 'pipe'] });
  app.stdout.on('data', (d) => onOutput(String(d)));
  app.stderr.on('data', (d) => onOutput(String(d)));
  app.on('exit', (code) => onOutput(`\n[program ended: ${code}]`));
  return { app, port };
}

/** The ids of the filters in the picker's list, in its order; the list is closed again. */
export function pickerIds(page) {
  return page.eval(`(async () => {
    document.querySelector('button.picker').click();
    await ${twoFrames};
    const ids = [...document.querySelectorAll('.pickerlist .opt[data-id]')].map((o) => o.dataset.id).filter(Boolean);
    document.querySelector('button.picker').click();
    return ids;
  })()`);
}

export function x(cmd, args, env) {
  return execFileSync(cmd, args, { env, encoding: 'utf8' }).trim();
}

/** The screen as { width, height, data } (RGBA). */
export function screenshot(bundle, env) {
  const png = execFileSync('import', ['-window', 'root', 'png:-'], { env, maxBuffer: 64 << 20 });
  return bundle.PNG.sync.read(png);
}

/** Mean absolute neighbour difference of the luma: a plain measure of sharpness. */
export function sharpness(img, x0, y0, w, h) {
  const luma = (x, y) => {
    const i = ((y0 + y) * img.width + (x0 + x)) * 4;
    return 0.299 * img.data[i] + 0.587 * img.data[i + 1] + 0.114 * img.data[i + 2];
  };
  let sum = 0;
  let n = 0;
  for (let y = 0; y + 1 < h; y++) {
    for (let x = 0; x + 1 < w; x++) {
      const c = luma(x, y);
      sum += Math.abs(c - luma(x + 1, y)) + Math.abs(c - luma(x, y + 1));
      n += 2;
    }
  }
  return sum / n;
}

// --- The real window on a photo, driven by real keys ---

export const frame = twoFrames;

/** The focused element as "tag.class.class", or "nothing". */
export const focusedName = `(() => { const e = document.activeElement; return e ? e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).split(' ').join('.') : '') : 'nothing'; })()`;

/**
 * Writes the photo that ImageMagick's `convert` makes from `args` (all but the output) to `file`.
 * The folder BW_TEST_PHOTOS names, where set, keeps each photo made, by its arguments, for the
 * tests after: a large one takes minutes to make on a loaded machine. One test makes it; a test
 * that finds it being made waits for it.
 */
export async function makePhoto(file, args, env) {
  const keep = process.env.BW_TEST_PHOTOS;
  if (!keep) return void x('convert', [...args, file], env);
  fs.mkdirSync(keep, { recursive: true });
  const kept = path.join(keep, createHash('sha256').update(JSON.stringify(args)).digest('hex').slice(0, 16) + path.extname(file));
  const making = `${kept}.making`;
  await until(() => {
    if (fs.existsSync(kept)) return true;
    try {
      fs.writeFileSync(making, String(process.pid), { flag: 'wx' });
    } catch {
      // Another test makes it, unless that test has ended since.
      const maker = Number(fs.readFileSync(making, 'utf8'));
      if (maker && !alive(maker)) fs.rmSync(making, { force: true });
      return false;
    }
    try {
      // Made under a name of this process's own, then renamed: a reader never sees half a photo.
      const part = path.join(keep, `.${process.pid}${path.extname(file)}`);
      x('convert', [...args, part], env);
      fs.renameSync(part, kept);
    } catch (e) {
      throw new Hopeless(`the photo could not be made: ${e.message}`);
    } finally {
      fs.rmSync(making, { force: true });
    }
    return true;
  }, `the photo ${path.basename(kept)} made by another test`, 600000);
  fs.copyFileSync(kept, file);
}

/** The process is there (signal 0 tests it without sending one). */
function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

/**
 * Starts the program in a home of its own under a new X server, on a photo in run.photos, and waits
 * for the photo and the window; prints how long each part of that took, as every test pays it.
 * `run` ({ tmp }) gets { bundle, xvfb, env, photos, photo, app, page, wid, log } as they come, so
 * that tearDown(run) ends what started. Options: `screen`, the X server's size; `folder`, the
 * photos' folder's name ("photos"); `photo`, the arguments that make the photo (see makePhoto; a
 * 1200 × 800 gradient) under `name` ("street.jpg"); `arg` and `cwd`, the program's argument (the
 * photo's path) and folder (under run.tmp); `patience`, the bound of each wait (3 minutes: the
 * program starts in minutes on a loaded machine, and a program that ends ends the wait).
 */
export async function openPhotoWindow(run, program, webDir, opts = {}) {
  const patience = opts.patience ?? 180000;
  const parts = [];
  const part = async (name, body) => {
    const start = Date.now();
    const value = await body();
    parts.push(`${name} ${((Date.now() - start) / 1000).toFixed(1)}`);
    return value;
  };
  try {
    run.log = '';
    run.bundle = loadBundle(webDir);
    run.xvfb = await part('X server and window manager', () => startXvfb(run.tmp, opts.screen));
    const env = (run.env = homeEnv(run.tmp, run.xvfb.display));
    run.photos = path.join(run.tmp, opts.folder ?? 'photos');
    fs.mkdirSync(run.photos);
    run.photo = path.join(run.photos, opts.name ?? 'street.jpg');
    await part('photo', () => makePhoto(run.photo, opts.photo ?? ['-size', '1200x800', 'gradient:navy-orange', '-quality', '92'], env));
    const cwd = path.join(run.tmp, opts.cwd ?? '');
    fs.mkdirSync(cwd, { recursive: true });
    const started = await startInspected(program, [opts.arg ?? run.photo], env, (t) => (run.log += t), cwd);
    run.app = started.app;
    run.page = await part('page', () => InspectedPage.connect(run.bundle, started.port, run.app, patience));
    await part('photo shown', () =>
      until(() => stillRunning(run.app) ?? run.page.eval(`!!document.querySelector('.pane img.pic.result')?.complete`), 'the photo', patience),
    );
    run.wid = await part('window', () =>
      until(() => stillRunning(run.app) ?? x('xdotool', ['search', '--name', '^Brindlewick 0\\.9\\.51 — '], env).split('\n')[0], 'the window', patience),
    );
  } finally {
    console.log(`time: start: ${parts.join(', ')} s`);
  }
  return run;
}

/**
 * Runs `body` on a fresh window (see openPhotoWindow, which takes `options`), reports its end and
 * ends what it started.
 */
export function runWindowTest(prefix, program, webDir, body, passed, options = {}) {
  const run = { tmp: fs.mkdtempSync(path.join(os.tmpdir(), prefix)) };
  (async () => {
    await timed('start', () => openPhotoWindow(run, path.resolve(program), path.resolve(webDir), options));
    await timed('checks', () => body(run));
  })()
    .then(() => console.log(passed))
    .catch((e) => {
      console.error('FAIL:', e.message);
      if (run.log) console.error('program output:\n' + run.log.slice(-4000));
      process.exitCode = 1;
    })
    .finally(() => {
      tearDown(run);
      // Requests the ended program never answered keep their timers.
      process.exit();
    });
}

export function windowOrigin(env, wid) {
  return x('xwininfo', ['-id', wid], env)
    .split('\n')
    .filter((l) => /Absolute upper-left [XY]/.test(l))
    .map((l) => Number(l.split(':')[1]));
}

/**
 * Page code of a function that chooses a filter through the picker, as a pointer would: its row
 * is clicked once the list shows it, and the page has drawn the choice two frames later. Gives the
 * row's name.
 */
export const pickInPage = `async (id) => {
  document.querySelector('button.picker').click();
  const end = performance.now() + 60000;
  let opt;
  while (!(opt = document.querySelector('.pickerlist .opt[data-id="' + id + '"]'))) {
    if (performance.now() > end) throw new Error('no row ' + id + ' in the picker');
    await new Promise((r) => setTimeout(r, 0));
  }
  const name = opt.textContent.trim();
  opt.click();
  await ${twoFrames};
  return name;
}`;

/** Chooses a filter through the picker, as a pointer would. */
export const chooseFilter = (page, id) => page.eval(`(${pickInPage})(${JSON.stringify(id)}).then(() => true)`);

export const setLanguage = (page, lang) =>
  page.eval(`(async () => {
    const l = document.querySelector('select.lang');
    l.value = '${lang}';
    l.dispatchEvent(new Event('change', { bubbles: true }));
    await ${twoFrames};
    return true;
  })()`);

/** Starts counting the key releases the page has, by code, as window.__ups. */
export const countUps = (page) =>
  page.eval(`(() => {
    if (!window.__ups) {
      window.__ups = [];
      addEventListener('keyup', (e) => window.__ups.push(e.code), true);
    }
    window.__ups.length = 0;
    return true;
  })()`);

/**
 * Sends a real key to the window and waits until the page has had its release, and two frames.
 * `code` is the physical key as the page names it (Shift+Tab comes as an unnamed key on Tab).
 */
export async function press(page, env, wid, key, code) {
  await countUps(page);
  x('xdotool', ['windowfocus', '--sync', wid], env);
  x('xdotool', ['key', key], env);
  await until(() => page.eval(`window.__ups.includes(${JSON.stringify(code)}) && ${twoFrames}.then(() => true)`), `the page to have ${key}`);
}

/** The visible named windows other than the program's own: the save dialog while it is up. */
export function otherWindows(env, wid) {
  const named = (w) => {
    try {
      return execFileSync('xdotool', ['getwindowname', w], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim() !== '';
    } catch {
      // Gone since the search.
      return false;
    }
  };
  let all;
  try {
    all = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '.'], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    // xdotool finds none: only its own window left.
    return [];
  }
  return all
    .trim()
    .split('\n')
    .filter((w) => w && w !== wid && named(w));
}

/**
 * Presses a key in the window and releases it once a dialog of the system is up, as a hand does: the
 * dialog, not the page, has the release. Gives the dialog.
 */
export async function pressIntoDialog(page, env, wid, key, label) {
  x('xdotool', ['windowfocus', '--sync', wid], env);
  x('xdotool', ['keydown', key], env);
  // A question about unsaved changes comes first: "Don't save".
  const dialog = await until(async () => {
    await page.eval(`(document.querySelector('.modal .askbtns button:nth-child(2)')?.click(), true)`);
    return otherWindows(env, wid)[0];
  }, `the system's dialog (${label})`);
  x('xdotool', ['keyup', ...key.split('+').reverse()], env);
  return dialog;
}

/**
 * Confirms the system's file dialog with Return once what was typed into it is taken: a Return
 * that comes before the dialog has taken a typed path is lost in it, and is given again.
 */
export async function confirmDialog(env, wid, dialog) {
  for (let tries = 0; otherWindows(env, wid).includes(dialog); tries++) {
    check(tries < 10, 'the dialog takes no Return');
    try {
      x('xdotool', ['windowfocus', '--sync', dialog], env);
      x('xdotool', ['key', 'Return'], env);
    } catch (e) {
      // Closed meanwhile, by the Return before on a loaded machine.
      if (otherWindows(env, wid).includes(dialog)) throw e;
    }
    await until(() => !otherWindows(env, wid).includes(dialog), 'the dialog to close', 5000).catch(() => false);
  }
}

/** Types a name into the system's file dialog that has the keys and confirms it. */
export async function nameInDialog(env, wid, dialog, name) {
  x('xdotool', ['windowfocus', '--sync', dialog], env);
  x('xdotool', ['key', 'ctrl+a'], env);
  x('xdotool', ['type', '--delay', '20', name], env);
  await confirmDialog(env, wid, dialog);
}
