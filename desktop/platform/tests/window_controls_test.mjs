// The sidebar's controls in the real window (WebKitGTK under a virtual X server), with real keys
// and pointer: every filter name of the catalogue shows whole on the picker button in English and
// Russian, and the focus goes back to what opened the system's save dialog, however the dialog
// closes, so that the next Tab goes on from there.
//
//   node window_controls_test.mjs PROGRAM WEB_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { InspectedPage, check, homeEnv, loadBundle, pickerIds, startInspected, startXvfb, tearDown, until, x } from './webkit_page.mjs';

const [program, webDir] = [2, 3].map((i) => path.resolve(process.argv[i]));
const bundle = loadBundle(webDir);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bw-controls-'));
const frame = `new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))`;
const focusedName = `(() => { const e = document.activeElement; return e ? e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).split(' ').join('.') : '') : 'nothing'; })()`;
let xvfb = null;
let app = null;
let page = null;
let log = '';

function windowOrigin(env, wid) {
  return x('xwininfo', ['-id', wid], env)
    .split('\n')
    .filter((l) => /Absolute upper-left [XY]/.test(l))
    .map((l) => Number(l.split(':')[1]));
}

const setLanguage = (lang) =>
  page.eval(`(async () => {
    const l = document.querySelector('select.lang');
    l.value = '${lang}';
    l.dispatchEvent(new Event('change', { bubbles: true }));
    await ${frame};
    return true;
  })()`);

async function main() {
  xvfb = await startXvfb(tmp);
  const env = homeEnv(tmp, xvfb.display);
  const photos = path.join(tmp, 'photos');
  fs.mkdirSync(photos);
  const photo = path.join(photos, 'street.jpg');
  x('convert', ['-size', '1200x800', 'gradient:navy-orange', '-quality', '92', photo], env);

  const started = await startInspected(program, [photo], env, (t) => (log += t));
  app = started.app;
  page = await InspectedPage.connect(bundle, started.port);
  await until(() => page.eval(`!!document.querySelector('.pane img.pic.result')?.complete`), 'the photo', 180000);
  const wid = await until(() => x('xdotool', ['search', '--name', '^Brindlewick 0\\.9\\.51 — '], env).split('\n')[0], 'the window');

  await namesWhole();
  await focusAfterSaveDialog(env, wid, photos);
}

// Each name is chosen in turn and measured on the button: on one line its own width stays within
// the room beside the arrow; on two lines (at the smaller size) every line lies inside the
// button's content box, with no third line hidden by the clamp.
async function namesWhole() {
  const cut = [];
  for (const lang of ['en', 'ru']) {
    await setLanguage(lang);
    const ids = await pickerIds(page);
    check(ids.length > 10, `only ${ids.length} filters in the picker`);
    let two = 0;
    for (const id of ids) {
      const m = await page.eval(`(async () => {
        document.querySelector('button.picker').click();
        await ${frame};
        const opt = document.querySelector('.pickerlist .opt[data-id="${id}"]');
        const name = opt.textContent.trim();
        opt.click();
        await ${frame};
        await document.fonts.ready;
        const b = document.querySelector('button.picker');
        const cs = getComputedStyle(b);
        const box = b.getBoundingClientRect();
        const left = box.left + b.clientLeft + parseFloat(cs.paddingLeft);
        const right = box.left + b.clientLeft + b.clientWidth - parseFloat(cs.paddingRight);
        const top = box.top + b.clientTop;
        const bottom = top + b.clientHeight;
        // The name on its own, on one line in the button's font.
        const probe = document.createElement('span');
        probe.textContent = b.textContent;
        probe.style.cssText = 'position: fixed; left: 0; top: 0; white-space: nowrap; visibility: hidden; font: ' + cs.font;
        document.body.append(probe);
        const own = probe.getBoundingClientRect().width;
        probe.remove();
        const range = document.createRange();
        range.selectNodeContents(b);
        const rects = [...range.getClientRects()].filter((q) => q.width > 0);
        return {
          name, shown: b.textContent, two: b.classList.contains('two'), own, room: right - left,
          lines: new Set(rects.map((q) => Math.round(q.top))).size,
          // A line's box is the font's height, a little taller than the line: its middle is what
          // must lie inside.
          outside: rects.filter((q) => q.left < left - 0.5 || q.right > right + 0.5 || (q.top + q.bottom) / 2 < top || (q.top + q.bottom) / 2 > bottom).length,
        };
      })()`);
      check(m.shown === m.name, `${id}: the button shows "${m.shown}" for "${m.name}"`);
      if (m.two) two++;
      const whole = m.two ? m.lines <= 2 && m.outside === 0 : m.own <= m.room + 0.5;
      if (!whole) cut.push(`${lang} "${m.name}": ${m.own.toFixed(1)} px of text, ${m.room.toFixed(1)} px of room, ${m.two ? `${m.lines} lines, ${m.outside} pieces outside` : 'one line'}`);
    }
    console.log(`${lang}: ${ids.length} names, ${two} on two lines`);
  }
  await setLanguage('en');
  check(cut.length === 0, `filter names cut on the picker button:\n  ${cut.join('\n  ')}`);
  console.log('ok: every filter name shows whole on the picker button in both languages');
}

/** The visible named windows other than the program's own: the save dialog while it is up. */
function otherWindows(env, wid) {
  const named = (w) => {
    try {
      return execFileSync('xdotool', ['getwindowname', w], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim() !== '';
    } catch {
      // Gone since the search.
      return false;
    }
  };
  return x('xdotool', ['search', '--onlyvisible', '--name', '.'], env)
    .split('\n')
    .filter((w) => w && w !== wid && named(w));
}

// The save dialog opened from either save button, by the pointer and by Return, then cancelled
// with Escape; one save written with Return; and Ctrl+S from a slider. Each time the control that
// opened the dialog has the focus once the save is over, and Tab goes on to the control after it.
async function focusAfterSaveDialog(env, wid, folder) {
  const [winX, winY] = windowOrigin(env, wid);
  // A filter with sliders, so that a comparison can be saved and a slider has the keys.
  await page.eval(`(async () => {
    document.querySelector('button.picker').click();
    await ${frame};
    document.querySelector('.pickerlist .opt[data-id="basic"]').click();
    await ${frame};
    return true;
  })()`);
  await until(() => page.eval(`!document.querySelector('button.savecompare').disabled && !!document.querySelector('.params input[type="range"]')`), 'the basic filter');
  // The tabbable control after `sel`, as the page orders them.
  const nextOf = (sel) => `(() => {
    const tabbable = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
    const all = [...document.querySelectorAll(tabbable)].filter((e) => e.tabIndex >= 0 && e.getClientRects().length > 0 && !e.closest('[inert]'));
    window.__next = all[all.indexOf(document.querySelector(${JSON.stringify(sel)})) + 1];
    return !!window.__next;
  })()`;
  const written = () => fs.readdirSync(folder).filter((f) => f !== 'street.jpg');
  const cases = [
    { from: 'button.saveas', how: 'pointer', close: 'Escape' },
    { from: 'button.saveas', how: 'Return', close: 'Escape' },
    { from: 'button.savecompare', how: 'pointer', close: 'Escape' },
    { from: 'button.savecompare', how: 'Return', close: 'Escape' },
    { from: '.params input[type="range"]', how: 'ctrl+s', close: 'Escape' },
    { from: 'button.saveas', how: 'pointer', close: 'Return' },
  ];
  const lost = [];
  for (const c of cases) {
    const label = `${c.from} by ${c.how}, dialog closed by ${c.close}`;
    const before = written().length;
    x('xdotool', ['windowfocus', '--sync', wid], env);
    if (c.how === 'pointer') {
      const at = await page.eval(`(() => { const r = document.querySelector(${JSON.stringify(c.from)}).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()`);
      x('xdotool', ['mousemove', String(Math.round(winX + at[0])), String(Math.round(winY + at[1])), 'click', '1'], env);
    } else {
      await page.eval(`(document.querySelector(${JSON.stringify(c.from)}).focus(), true)`);
      x('xdotool', ['key', c.how], env);
    }
    const dialog = await until(() => otherWindows(env, wid)[0], `the save dialog (${label})`);
    x('xdotool', ['windowfocus', '--sync', dialog], env);
    x('xdotool', ['key', c.close], env);
    await until(() => otherWindows(env, wid).length === 0, `the save dialog to close (${label})`);
    if (c.close === 'Return') await until(() => written().length > before, `the file written (${label})`);
    // The save is over once both buttons are enabled again.
    await until(() => page.eval(`${frame}.then(() => !document.querySelector('button.saveas').disabled && !document.querySelector('button.savecompare').disabled)`), `the end of the save (${label})`);
    const focused = await until(
      () => page.eval(`${frame}.then(() => document.activeElement === document.querySelector(${JSON.stringify(c.from)}))`),
      `the focus back (${label})`,
      20000,
    ).catch(() => false);
    if (!focused) {
      lost.push(`${label}: the focus is on ${await page.eval(focusedName)}`);
      continue;
    }
    // The next Tab goes on from the control, not from the top of the page.
    check(await page.eval(nextOf(c.from)), `no control after ${c.from}`);
    x('xdotool', ['windowfocus', '--sync', wid], env);
    x('xdotool', ['key', 'Tab'], env);
    await until(() => page.eval(`document.activeElement === window.__next`), `Tab after ${label}`, 20000).catch(async () => {
      lost.push(`${label}: Tab went to ${await page.eval(focusedName)}`);
    });
  }
  check(lost.length === 0, `the focus after the save dialog:\n  ${lost.join('\n  ')}`);
  console.log('ok: the focus goes back to what opened the save dialog, and Tab goes on from it');
}

main()
  .then(() => console.log('window controls test passed'))
  .catch((e) => {
    console.error('FAIL:', e.message);
    if (log) console.error('program output:\n' + log.slice(-4000));
    process.exitCode = 1;
  })
  .finally(() => {
    tearDown({ page, app, xvfb, tmp });
    // Requests the ended program never answered keep their timers.
    process.exit();
  });
