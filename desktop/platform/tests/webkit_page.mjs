// Drives the real window's page through WebKit's remote inspector, which WebKitGTK opens when
// the program runs with WEBKIT_INSPECTOR_HTTP_SERVER set; real input and screenshots go through
// the X server.
import { execFileSync, spawn } from 'node:child_process';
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

/**
 * Polls `check` until it gives a truthy value; fails with `what` after `ms`. The bound is only a
 * net for a program that never gets there: a busy machine must not reach it.
 */
export async function until(check, what, ms = 60000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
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
  // list names the page.
  static async connect(bundle, port, ms = 60000) {
    await until(
      () =>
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

  /** Evaluates an expression in the page, awaits it when it is a promise, and gives its JSON value. */
  async eval(expression) {
    const p = await this.send('Runtime.evaluate', { expression: `Promise.resolve(${expression})` });
    if (p.wasThrown) throw new Error(`page threw: ${p.result?.description}`);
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
export async function startInspected(program, args, env, onOutput) {
  const port = await freePort();
  const app = spawn(program, args, { env: { ...env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` }, stdio: ['ignore', 'pipe', 'pipe'] });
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
 * Starts the program in a home of its own under a new X server, on a gradient photo `street.jpg` in
 * run.photos, and waits for the photo and the window. `run` ({ tmp }) gets { bundle, xvfb, env,
 * photos, photo, app, page, wid, log } as they come, so that tearDown(run) ends what started.
 */
export async function openPhotoWindow(run, program, webDir) {
  run.log = '';
  run.bundle = loadBundle(webDir);
  run.xvfb = await startXvfb(run.tmp);
  const env = (run.env = homeEnv(run.tmp, run.xvfb.display));
  run.photos = path.join(run.tmp, 'photos');
  fs.mkdirSync(run.photos);
  run.photo = path.join(run.photos, 'street.jpg');
  x('convert', ['-size', '1200x800', 'gradient:navy-orange', '-quality', '92', run.photo], env);
  const started = await startInspected(program, [run.photo], env, (t) => (run.log += t));
  run.app = started.app;
  run.page = await InspectedPage.connect(run.bundle, started.port);
  await until(() => run.page.eval(`!!document.querySelector('.pane img.pic.result')?.complete`), 'the photo', 180000);
  run.wid = await until(() => x('xdotool', ['search', '--name', '^Brindlewick 0\\.9\\.51 — '], env).split('\n')[0], 'the window');
  return run;
}

/** Runs `body` on a fresh window (see openPhotoWindow), reports its end and ends what it started. */
export function runWindowTest(prefix, program, webDir, body, passed) {
  const run = { tmp: fs.mkdtempSync(path.join(os.tmpdir(), prefix)) };
  (async () => {
    await timed('start', () => openPhotoWindow(run, path.resolve(program), path.resolve(webDir)));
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

/** Chooses a filter through the picker, as a pointer would. */
export const chooseFilter = (page, id) =>
  page.eval(`(async () => {
    document.querySelector('button.picker').click();
    await ${twoFrames};
    document.querySelector('.pickerlist .opt[data-id="${id}"]').click();
    await ${twoFrames};
    return true;
  })()`);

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
    x('xdotool', ['windowfocus', '--sync', dialog], env);
    x('xdotool', ['key', 'Return'], env);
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
