import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { Bridge, haveBridge, openBrowser, settle, until, type Browser } from './harness';

describe.skipIf(!haveBridge)('start, language and theme', () => {
  let bridge: Bridge;
  let browser: Browser;

  beforeAll(async () => {
    bridge = await Bridge.start();
    browser = await openBrowser('en-US');
  });
  beforeEach(async () => {
    if (browser) await settle(browser.page);
  });
  afterAll(async () => {
    await browser?.close();
    await bridge?.stop();
  });

  it('fetches the catalogue, asks for the launch file and shows the empty drop zone', async () => {
    const { page } = browser;
    await page.goto(bridge.base);
    await page.locator('.dropzone h1').waitFor();
    expect(await page.locator('.dropzone h1').textContent()).toBe('Drop a photo here');
    expect(await page.locator('.status').textContent()).toContain('no file open');
    expect(await page.locator('.dropicon').evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(1024);
    const commands = await until(async () => {
      const c = (await bridge.calls()).map((x) => x.command);
      return c.includes('take_launch_file') && c;
    }, 'the start sequence');
    expect(commands.indexOf('filters_schema')).toBeLessThan(commands.indexOf('take_launch_file'));
    expect(await page.evaluate(() => localStorage.getItem('locale'))).toBeNull();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('en');
    expect(await bridge.title()).toBe('Brindlewick 0.9.51');
  });

  it('cycles the theme and stores it under "theme"', async () => {
    const { page } = browser;
    const button = page.locator('button.theme');
    const state = () =>
      page.evaluate(() => [document.documentElement.getAttribute('data-theme'), localStorage.getItem('theme')]);
    expect(await state()).toEqual([null, 'system']);
    expect(await button.textContent()).toBe('Theme: system');
    const bg = () => page.evaluate(() => getComputedStyle(document.querySelector('.col')!).backgroundColor);
    await button.click();
    expect(await state()).toEqual(['dark', 'dark']);
    expect(await bg()).toBe('rgb(14, 20, 34)');
    await button.click();
    expect(await state()).toEqual(['light', 'light']);
    expect(await button.textContent()).toBe('Theme: light');
    expect(await bg()).toBe('rgb(255, 255, 255)');
    await button.click();
    expect(await state()).toEqual([null, 'system']);
  });

  it('switches the language, stores it under "locale" and keeps both after a reload', async () => {
    const { page } = browser;
    await page.locator('select.lang').selectOption('ru');
    expect(await page.locator('.dropzone h1').textContent()).toBe('Перетащи сюда снимок');
    expect(await page.evaluate(() => [localStorage.getItem('locale'), document.documentElement.lang])).toEqual(['ru', 'ru']);
    await page.locator('button.theme').click();
    await page.reload();
    await page.locator('.dropzone h1').waitFor();
    expect(await page.locator('.dropzone h1').textContent()).toBe('Перетащи сюда снимок');
    expect(await page.locator('button.theme').textContent()).toBe('Тема: тёмная');
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('dark');
  });

  it('closes the window at once when nothing is unsaved', async () => {
    await bridge.emit('close-requested');
    await until(() => bridge.destroyed(), 'the window to be destroyed');
    expect(await browser.page.locator('.askbox').count()).toBe(0);
  });
});

describe.skipIf(!haveBridge)('a start whose catalogue fails', () => {
  it('shows the failure and leaves the stored chain alone', async () => {
    const bridge = await Bridge.start();
    const browser = await openBrowser('en-US');
    try {
      const { page } = browser;
      const record = JSON.stringify({ chain: [{ filter: 'basic', v: 1, values: { exposure: 1 } }], active: 0, quality: 80 });
      await page.goto(bridge.base);
      await until(async () => (await bridge.calls()).some((c) => c.command === 'take_launch_file'), 'the first start');
      await page.evaluate((r) => localStorage.setItem('vqm-prefs', r), record);
      await page.route('**/invoke/filters_schema', (route) =>
        route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'catalogue unavailable' }) }),
      );
      await page.reload();
      await page.locator('.toast[role="alert"]').waitFor();
      expect(await page.locator('.toast .msg').textContent()).toBe('Error: Processing: catalogue unavailable');
      // A setting changed afterwards is stored; the chain stays as it was.
      await page.locator('button.choice.size').click();
      await page.locator('.choicelist .opt[data-value="2048"]').click();
      const stored = await until(async () => {
        const r = await page.evaluate(() => JSON.parse(localStorage.getItem('vqm-prefs') ?? '{}'));
        return r.exportEdge === 2048 && r;
      }, 'the write');
      expect(stored.chain).toEqual([{ filter: 'basic', v: 1, values: { exposure: 1 } }]);
      expect(stored.quality).toBe(80);
    } finally {
      await browser.close();
      await bridge.stop();
    }
  });
});

describe.skipIf(!haveBridge)('first start in a Russian web view', () => {
  it('shows Russian without storing a locale, and ignores a stored locale it does not know', async () => {
    const bridge = await Bridge.start();
    const browser = await openBrowser('ru-RU');
    try {
      const { page } = browser;
      await page.goto(bridge.base);
      await page.locator('.dropzone h1').waitFor();
      expect(await page.locator('.dropzone h1').textContent()).toBe('Перетащи сюда снимок');
      expect(await page.evaluate(() => localStorage.getItem('locale'))).toBeNull();
      await page.evaluate(() => {
        localStorage.setItem('locale', 'de');
        localStorage.setItem('theme', 'blue');
      });
      await page.reload();
      await page.locator('.dropzone h1').waitFor();
      expect(await page.locator('.dropzone h1').textContent()).toBe('Перетащи сюда снимок');
      expect(await page.locator('button.theme').textContent()).toBe('Тема: авто');
      expect(await page.evaluate(() => localStorage.getItem('theme'))).toBe('system');
    } finally {
      await browser.close();
      await bridge.stop();
    }
  });
});
