// Drives the real window's page through WebKit's remote inspector, which WebKitGTK opens when
// the program runs with WEBKIT_INSPECTOR_HTTP_SERVER set; real input and screenshots go through
// the X server.
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

export function loadBundle(webDir) {
  const require = createRequire(path.join(webDir, 'package.json'));
  return require('playwright-core/lib/utilsBundle');
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function check(ok, what) {
  if (!ok) throw new Error(what);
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

/** Starts Xvfb on a free display; returns { display, stop }. */
export async function startXvfb(tmp, size = '1920x1200x24') {
  const displayFile = path.join(tmp, 'display');
  const fd = fs.openSync(displayFile, 'w');
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', fd],
  });
  fs.closeSync(fd);
  const display = await until(() => {
    const t = fs.readFileSync(displayFile, 'utf8').trim();
    return t ? `:${t}` : null;
  }, 'Xvfb');
  return { display, stop: () => xvfb.kill() };
}

/** Starts Xvfb on the first free display of first..last; returns { display, stop }. */
export async function startXvfbAt(tmp, size, first, last) {
  for (let n = first; n <= last; n++) {
    if (fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', size, '-nolisten', 'tcp'], { stdio: 'ignore' });
    let gone = false;
    xvfb.on('exit', () => (gone = true));
    const up = await until(() => gone || fs.existsSync(`/tmp/.X11-unix/X${n}`), 'Xvfb').catch(() => false);
    if (up && !gone) return { display: `:${n}`, stop: () => xvfb.kill() };
    xvfb.kill();
  }
  throw new Error(`no free X display in :${first}..:${last}`);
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
