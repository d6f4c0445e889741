// Starts brindlewick-bridge and a headless Chromium against it, with helpers for its test controls.
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import type { FilterSchema } from '../src/lib/types';
import { RECENT_KEY } from '../src/lib/recent';

const here = dirname(fileURLToPath(import.meta.url));
export const BRIDGE = resolve(process.env.BW_BRIDGE ?? join(here, '../../build/desktop/brindlewick-bridge'));
export const DIST = resolve(here, '../dist');
export const CHROMIUM = process.env.BW_CHROMIUM ?? '/usr/bin/chromium';

export const haveBridge = existsSync(BRIDGE);
if (!haveBridge) {
  console.warn(`e2e: skipping the browser tests: ${BRIDGE} does not exist (build the native program first)`);
}

export interface Call {
  command: string;
  args: Record<string, unknown>;
  ok: boolean | null;
}

// The bridges and pages of the running tests: a wait that gives up tells what they showed last.
const bridges = new Set<Bridge>();
const pages = new Set<Page>();

// A report is no wait of its own: a bridge or page that does not answer is told as such.
const REPORT_MS = 5000;
// The newest calls a report lists, each with its arguments cut to this length.
const REPORT_CALLS = 40;
const REPORT_ARGS = 160;

function within<T>(work: Promise<T>, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what} did not answer in ${REPORT_MS} ms`)), REPORT_MS);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

function callLine(c: Call): string {
  const args = JSON.stringify(c.args) ?? '';
  const shown = args.length > REPORT_ARGS ? args.slice(0, REPORT_ARGS) + '…' : args;
  return `${c.command} ${shown} ${c.ok === null ? 'running' : c.ok ? 'ok' : 'failed'}`;
}

export class Bridge {
  private constructor(
    readonly base: string,
    private readonly proc: ChildProcess,
    readonly home: string,
  ) {}

  /** Starts the bridge on a free port; `launch` is the program's command-line argument. */
  static async start(launch?: string): Promise<Bridge> {
    const home = mkdtempSync(join(tmpdir(), 'bw-e2e-home-'));
    const args = ['--port', '0', '--web', DIST];
    if (launch !== undefined) args.push('--', launch);
    const proc = spawn(BRIDGE, args, {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config') },
    });
    const first = await new Promise<string>((ok, fail) => {
      const lines = createInterface({ input: proc.stdout! });
      lines.once('line', (line) => ok(line.trim()));
      proc.once('exit', (code) => fail(new Error(`brindlewick-bridge exited with ${code}`)));
      proc.once('error', fail);
    });
    const bridge = new Bridge(first.endsWith('/') ? first : first + '/', proc, home);
    bridges.add(bridge);
    return bridge;
  }

  /** The filter catalogue, as the page asks for it. */
  async catalogue(): Promise<FilterSchema[]> {
    const res = await fetch(this.base + 'invoke/filters_schema', { method: 'POST' });
    return JSON.parse((await res.json()) as string) as FilterSchema[];
  }

  async stop() {
    bridges.delete(this);
    const exited = new Promise((r) => this.proc.once('exit', r));
    this.proc.stdin?.end();
    this.proc.kill('SIGTERM');
    // A pending long poll can hold the server's shutdown; don't wait for it.
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 1500);
    await exited;
    clearTimeout(timer);
    this.proc.stdout?.destroy();
    rmSync(this.home, { recursive: true, force: true });
  }

  async get<T>(path: string): Promise<T> {
    const res = await fetch(this.base + path);
    if (!res.ok) throw new Error(`GET ${path}: ${res.status}`);
    return (await res.json()) as T;
  }

  async post(path: string, body: unknown = {}): Promise<void> {
    const res = await fetch(this.base + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`POST ${path}: ${res.status}`);
  }

  queueDialogs(answers: { open?: (string | null)[]; save?: (string | null)[] }) {
    return this.post('test/dialog', answers);
  }
  emit(event: string, payload: unknown = {}) {
    return this.post('test/event', { event, payload });
  }
  async calls(): Promise<Call[]> {
    // A call still running when the log was cleared leaves a hole (nulls and a bare answer) where
    // its answer lands; those are no calls.
    const calls = (await this.get<{ calls: (Call | null)[] }>('test/calls')).calls;
    return calls.filter((c): c is Call => c !== null && typeof c.command === 'string');
  }
  clearCalls() {
    return this.post('test/calls/clear');
  }
  async title(): Promise<string> {
    return (await this.get<{ title: string }>('test/title')).title;
  }
  async destroyed(): Promise<boolean> {
    return (await this.get<{ destroyed: boolean }>('test/destroyed')).destroyed;
  }

  /** The window's title and the newest commands received since the log was last cleared. */
  async report(): Promise<string[]> {
    const [title, calls] = await within(Promise.all([this.title(), this.calls()]), 'the bridge');
    const shown = calls.slice(-REPORT_CALLS);
    const lines = [`title: ${JSON.stringify(title)}`, `commands (${calls.length}${shown.length < calls.length ? `, the newest ${shown.length}` : ''}):`];
    return lines.concat(shown.map((c) => '  ' + callLine(c)));
  }
}

/** The dialogs and notices a page shows. */
async function pageReport(page: Page): Promise<string[]> {
  if (page.isClosed()) return [];
  const shown = await within(
    page.evaluate(() => {
      const text = (e: Element | null) => (e?.textContent ?? '').trim();
      const dialogs = [...document.querySelectorAll('[role="dialog"]')].map((d) => text(document.getElementById(d.getAttribute('aria-labelledby') ?? '')) || d.className);
      return { dialogs, notices: [...document.querySelectorAll('.toast .msg')].map(text) };
    }),
    'the page',
  );
  return [`page dialogs: ${JSON.stringify(shown.dialogs)}, notices: ${JSON.stringify(shown.notices)}`];
}

/** What the running bridges and pages show, each line indented under a failure's message. */
async function report(): Promise<string> {
  const lines: string[] = [];
  const add = async (from: () => Promise<string[]>) => {
    try {
      lines.push(...(await from()));
    } catch (e) {
      lines.push(e instanceof Error ? e.message : String(e));
    }
  };
  for (const b of bridges) await add(() => b.report());
  for (const p of pages) await add(() => pageReport(p));
  return lines.map((l) => '\n  ' + l).join('');
}

export interface Browser {
  context: BrowserContext;
  page: Page;
  close(): Promise<void>;
}

/** A fresh headless Chromium profile; `locale` sets the web view's language. */
export async function openBrowser(locale = 'en-US'): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'bw-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    locale,
    viewport: { width: 1280, height: 900 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
  // Playwright's own waits (a load, a locator) get the bound `until` has: a busy machine can take
  // longer than its 30 s to load the page.
  context.setDefaultTimeout(60000);
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (e) => console.warn('page error:', e.message));
  pages.add(page);
  return {
    context,
    page,
    async close() {
      pages.delete(page);
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Writes a small test photo with ImageMagick and gives its path. */
export function makePhoto(dir: string, name: string, w = 96, h = 64): string {
  const path = join(dir, name);
  execFileSync('convert', ['-size', `${w}x${h}`, 'gradient:#d04020-#2040d0', path]);
  return path;
}

/**
 * Polls until `check` gives a truthy value; the bound is a net for a program that never gets there.
 * Giving up, it tells what the bridges and pages showed then: the title, the commands received, the
 * dialogs and notices.
 */
type Truthy<T> = Exclude<T, false | 0 | '' | null | undefined>;

export async function until<T>(check: () => Promise<T> | T, what: string, ms = 60000): Promise<Truthy<T>> {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v as Truthy<T>;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${await report()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * Brings a page back to a known state before a test, whatever the last one left: the pointer and
 * a held key released, every dialog, menu and pop-up closed, no focus, and the viewer at fit. A
 * failed test is then reported once, not again by each test after it.
 */
export async function settle(page: Page): Promise<void> {
  if (!page.url().startsWith('http')) return;
  await page.mouse.up().catch(() => {});
  // The one key a test holds down (the peek).
  await page.keyboard.up('Backslash');
  const blur = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  await until(async () => {
    if (!(await page.evaluate(() => document.querySelector('.modal, .popup, [role="menu"]') !== null))) return true;
    await blur();
    await page.keyboard.press('Escape');
    return false;
  }, 'the dialogs and menus to close');
  // A closed dialog gives the focus back on a zero timer: let it run before the focus is taken.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  await blur();
  if ((await page.locator('.pane.grab').count()) > 0) {
    await page.keyboard.press('Escape');
    await until(async () => (await page.locator('.pane.grab').count()) === 0, 'the fit view');
  }
}

/** Opens `photo` through the Open button's dialog and waits for its fitted result. */
export async function openPhoto(bridge: Bridge, page: Page, photo: string): Promise<void> {
  // An open notes its photo first in the recent list and drops the picture before it: the photo
  // shown once a newer note is there is this one, never the one before, still up on a slow machine.
  const newest = () => page.evaluate((key) => (JSON.parse(localStorage.getItem(key) ?? '[]') as { openedAt: number }[])[0]?.openedAt ?? 0, RECENT_KEY);
  const before = await newest();
  await bridge.queueDialogs({ open: [photo] });
  await page.locator('.filerow button.ghost').first().click();
  await until(
    async () => (await newest()) > before && (await page.locator('.pic.result').first().getAttribute('src'))?.includes('fit_result'),
    'the photo',
  );
}

/** Chooses a filter through the picker, as a pointer does; '' is the picker's empty entry. */
export async function pickFilter(page: Page, id: string): Promise<void> {
  await page.locator('button.picker').click();
  await page.locator(`.pickerlist .opt[data-id="${id}"]`).click();
}

/** Sets a parameter's slider as the end of a drag does: an input event, then a change. */
export async function setParam(page: Page, id: string, value: number): Promise<void> {
  await page.evaluate(
    ([param, v]) => {
      const input = document.querySelector<HTMLInputElement>(`.params input[data-param="${param}"]`)!;
      input.value = String(v);
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new Event('change', { bubbles: true }));
    },
    [id, value] as const,
  );
}
