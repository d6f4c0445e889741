// The real window in WebKitGTK under a virtual X server, its page driven through WebKit's remote
// inspector, on a photo given by a relative path, which the recent list keeps by its absolute path:
// - params: every filter's parameter values at the default window size, unclipped;
// - sharp: the sharpness of the 100 % view;
// - reload: neither the context menu nor a key can reload the page;
// at the smallest window with eight steps:
// - smallest: the parameters keep room for three controls;
// - hints: hints show beside the sidebar and go when a drag starts or a question opens; the
//   question holds the focus and answers Escape, and Ctrl+O behind it does nothing;
// - tooltips: no element has a title for the web view's own tooltip;
// - rows: the chain list shows whole rows; the zoom plate keeps clear of the histogram;
// - backtab: Shift+Tab moves the focus back;
// - wipe: no viewer hint after a drag of the wipe divider;
// - close: closing with unsaved edits and answering Save ends the program cleanly.
// The web view's caches go under XDG_CACHE_HOME. The sections come in parts, each run in a window
// of its own, so that they run side by side:
//
//   node window_webkit_test.mjs PROGRAM REQUEST_CLOSE APP_ID WEB_DIR SECTION...
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { check, frame, pickInPage, pickerIds, runWindowTest, screenshot, sharpness, timed, until, windowOrigin, x } from './webkit_page.mjs';

const [program, requestClose, webDir] = [2, 3, 5].map((i) => path.resolve(process.argv[i]));
const appId = process.argv[4];
let bundle = null;
let app = null;
let page = null;
let run = null;

// Each section sets up what it needs on a fresh window.
const sections = {
  params: () => paramsNotClipped(),
  sharp: (env, wid) => sharpAtOneToOne(env, ...windowOrigin(env, wid), run.photo),
  reload: (env, wid) => noReload(env, wid),
  smallest: (env, wid) => smallestWindow(env, wid),
  hints: (env, wid) => atSmallest(env, wid).then(() => hintsAndQuestion(env, wid)),
  tooltips: (env, wid) => atSmallest(env, wid).then(() => noNativeTooltips(env, wid)),
  rows: (env, wid) => atSmallest(env, wid).then(() => smallestWindowWholeRows(env, wid)),
  backtab: (env, wid) => atSmallest(env, wid).then(() => backTab(env, wid)),
  wipe: (env, wid) => atSmallest(env, wid).then(() => noHintAfterWipeDrag(env, wid)),
  close: (env, wid) => atSmallest(env, wid).then(() => closeAndSave(env, wid, run.photos)),
};

const chosen = process.argv.slice(6);
for (const name of chosen) check(name in sections, `no section ${name}: ${Object.keys(sections).join(', ')}`);
runWindowTest(
  'bw-webkit-',
  program,
  webDir,
  async (r) => {
    run = r;
    ({ bundle, app, page } = r);
    const { env, wid } = r;
    // The launch photo opened; the recent list keeps it by its absolute path.
    const recent = await until(
      () => page.eval(`JSON.parse(localStorage.getItem('vqm-recent') || '[]').map((e) => e.path)`).then((p) => (p.length ? p : null)),
      'the recent list',
    );
    check(recent[0] === r.photo, `recent list holds ${JSON.stringify(recent)}, expected ${r.photo}`);
    console.log('ok: a relative launch path is remembered as', recent[0]);
    for (const name of chosen) await timed(name, () => sections[name](env, wid));
    // The web view's caches live in the cache folder; its storage stays with the data.
    check(fs.existsSync(path.join(env.XDG_CACHE_HOME, appId, 'webview')), 'no web view cache under XDG_CACHE_HOME');
    check(!fs.existsSync(path.join(env.XDG_DATA_HOME, appId, 'webview', 'cache')), 'web view cache under XDG_DATA_HOME');
    console.log('ok: web view caches under XDG_CACHE_HOME');
  },
  `window webkit test passed (${chosen.join(', ')})`,
  {
    // A photo of fine, even texture, given by a relative path: any blur of the 100 % view shows in
    // the sharpness measure.
    folder: 'my photos',
    name: 'pic #1.jpg',
    photo: ['-size', '2400x1600', '-seed', '7', 'xc:gray50', '+noise', 'Random', '-blur', '0x0.6', '-quality', '95'],
    cwd: 'start',
    arg: '../my photos/./pic #1.jpg',
  },
);

// Every filter's controls, values, chips and buttons lie inside the sidebar's visible part. The
// filters are chosen a few to a call of the page: each call crosses a loaded machine slowly.
async function paramsNotClipped() {
  const ids = await pickerIds(page);
  check(ids.length > 10, `only ${ids.length} filters in the picker`);
  const clipped = [];
  for (let i = 0; i < ids.length; i += 8) {
    clipped.push(...(await page.eval(`(async () => {
      const out = [];
      const pick = ${pickInPage};
      for (const id of ${JSON.stringify(ids.slice(i, i + 8))}) {
        await pick(id);
        for (const el of document.querySelector('.params').querySelectorAll('input, select, button, output, .val, span')) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0) continue;
          // Every ancestor that cuts its content.
          for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
            if (getComputedStyle(a).overflowX === 'visible') continue;
            const c = a.getBoundingClientRect();
            const right = c.left + a.clientLeft + a.clientWidth;
            if (r.right > right + 0.5 || r.left < c.left - 0.5) {
              out.push(id + ': ' + (el.className || el.tagName) + ' "' + String(el.value ?? el.textContent).trim().slice(0, 20) + '" ends at ' + r.right.toFixed(1) + ' beyond ' + right.toFixed(1) + ' (' + a.className + ')');
              break;
            }
          }
          if ((el.tagName === 'INPUT' || el.tagName === 'OUTPUT' || el.classList.contains('val')) && el.scrollWidth > el.clientWidth + 1) {
            out.push(id + ': the text of ' + (el.className || el.tagName) + ' is cut (' + el.scrollWidth + ' > ' + el.clientWidth + ')');
          }
        }
      }
      return out;
    })()`)));
  }
  check(clipped.length === 0, `clipped parameter controls:\n  ${clipped.slice(0, 20).join('\n  ')}`);
  console.log(`ok: no parameter control clipped in ${ids.length} filters`);
}

// At 100 % the screen shows the full-resolution region as sharply as the region itself is.
async function sharpAtOneToOne(env, winX, winY, photo) {
  // The last filter chosen above stays; go back to no filter so the result is the photo.
  await page.eval(`(async () => {
    document.querySelector('button.picker').click();
    await new Promise((r) => requestAnimationFrame(r));
    document.querySelector('.pickerlist .opt[data-id=""]').click();
  })()`);
  x('xdotool', ['mousemove', String(winX + 5), String(winY + 5)], env);
  await page.eval(`(() => {
    document.activeElement?.blur();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', bubbles: true }));
  })()`);
  const region = await until(
    () =>
      page.eval(`(async () => {
        const img = document.querySelector('.pane img.region.result');
        if (!img || !img.complete || img.naturalWidth === 0) return null;
        await img.decode();
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const pane = document.querySelector('.pane').getBoundingClientRect();
        return { pane: { x: pane.left, y: pane.top, w: pane.width, h: pane.height }, dpr: devicePixelRatio,
                 plate: document.querySelector('.plate .pct')?.textContent };
      })()`),
    'the full-resolution region',
    60000,
  );
  check(/\b100\b/.test(region.plate ?? ''), `the view is not at 100 %: ${region.plate}`);
  check(region.dpr === 1, `device pixel ratio ${region.dpr}`);
  // At 100 % the region shows the photo's own pixels (no filter is chosen): its sharpness is that
  // of the photo, measured the same way.
  const crop = bundle.PNG.sync.read(
    execFileSync('convert', [photo, '-gravity', 'center', '-crop', '400x300+0+0', '+repage', 'png:-'], { env, maxBuffer: 64 << 20 }),
  );
  const reference = sharpness(crop, 0, 0, 400, 300);
  // The screen's pane centre, away from the zoom plate at the bottom. The screen follows the page
  // a moment later: look again until it shows the region (or give up and judge the last look).
  const w = 400, h = 300;
  const x0 = Math.round(winX + region.pane.x + region.pane.w / 2 - w / 2);
  const y0 = Math.round(winY + region.pane.y + region.pane.h / 3 - h / 2);
  let screen = 0;
  await until(() => (screen = sharpness(screenshot(bundle, env), x0, y0, w, h)) >= reference * 0.7, 'a sharp screen').catch(() => {});
  console.log(`sharpness: screen ${screen.toFixed(2)}, photo ${reference.toFixed(2)}`);
  check(screen >= reference * 0.7, `the 100 % view is blurred: sharpness ${screen.toFixed(2)} on screen, ${reference.toFixed(2)} in the photo`);
  console.log('ok: the 100 % view is as sharp as its region');
}

// After an edit, neither the context menu's items nor the browsers' reload and history keys
// take the page away: the page keeps its state and the document stays open and unsaved.
async function noReload(env, wid) {
  const firstId = await page.eval(`(async () => {
    document.querySelector('button.picker').click();
    await new Promise((r) => requestAnimationFrame(r));
    const opt = document.querySelector('.pickerlist .opt[data-id]:not([data-id=""])');
    opt.click();
    window.__stillHere = true;
    return opt.dataset.id;
  })()`);
  const dirtyTitle = await until(() => / \*$/.test(x('xdotool', ['getwindowname', wid], env)) && x('xdotool', ['getwindowname', wid], env), 'an unsaved edit');
  const alive = async () => (await page.eval(`window.__stillHere === true && !!document.querySelector('.pane img.pic.result')`)) === true;

  const pane = await page.eval(`(() => { const r = document.querySelector('.pane').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()`);
  const [winX, winY] = windowOrigin(env, wid);
  x('xdotool', ['windowfocus', '--sync', wid], env);
  await page.eval(`(window.__menus = 0, addEventListener('contextmenu', () => window.__menus++, true), true)`);
  // Whatever the menu offers, its first items one by one; then the keys. The window shows a menu
  // when the page has had the click and let it be: it is up, if at all, once the page has the click.
  for (let item = 0; item < 5; item++) {
    x('xdotool', ['mousemove', String(Math.round(winX + pane[0])), String(Math.round(winY + pane[1])), 'click', '3'], env);
    await until(() => page.eval(`window.__menus === ${item + 1}`), 'the page to have the right click');
    const keys = [...Array(item + 1).fill('Down'), 'Return'];
    x('xdotool', ['key', ...keys], env);
    x('xdotool', ['key', 'Escape'], env);
  }
  await page.eval(`(window.__keysDone = false, addEventListener('keydown', (e) => e.key === 'ScrollLock' && (window.__keysDone = true), true), true)`);
  x('xdotool', ['key', 'F5', 'ctrl+r', 'ctrl+shift+r', 'shift+F5', 'alt+Left', 'alt+Right', 'XF86Reload', 'XF86Back'], env);
  // Scroll Lock after them: once the page has it, the window has handled every key before it.
  x('xdotool', ['key', 'Scroll_Lock'], env);
  await until(() => page.eval(`window.__keysDone`), 'the page to have the keys');
  // The page itself may not reload either. A navigation the window lets through would unload the
  // page; the page asks the window once the reload's timers have run, and the answer to a call
  // made after that comes back after the window's.
  await page.eval(`(() => {
    window.__unloading = false;
    for (const t of ['beforeunload', 'pagehide']) addEventListener(t, () => (window.__unloading = true));
    setTimeout(() => location.reload(), 0);
    return true;
  })()`);
  await page.eval(`new Promise((r) => setTimeout(() => setTimeout(r, 0), 0)).then(() => true)`).catch(() => {});
  check(await until(alive, 'the page after the reload attempts').catch(() => false), 'the page was reloaded');
  check(!(await page.eval(`window.__unloading`)), 'the page began to unload for the reload');
  const title = x('xdotool', ['getwindowname', wid], env);
  check(title === dirtyTitle, `the document changed: '${title}', was '${dirtyTitle}'`);
  const step = await page.eval(`document.querySelector('button.picker').textContent.trim()`);
  check(step.length > 0, `no filter after the reload attempts (${firstId})`);
  console.log('ok: no menu item or key reloads the page; the unsaved edit stays');
}

/** Screens for a look by eye, when BW_SHOTS names a folder. */
function keepScreen(env, name) {
  if (process.env.BW_SHOTS) x('import', ['-window', 'root', path.join(process.env.BW_SHOTS, name + '.png')], env);
}

// Eight steps in the chain, the window at 1024 × 600; gives the page's size then.
let smallest = null;
async function atSmallest(env, wid) {
  if (smallest) return smallest;
  const steps = await page.eval(`(async () => {
    document.querySelector('button.picker').click();
    await ${frame};
    const ids = [...document.querySelectorAll('.pickerlist .opt[data-id]')].map((o) => o.dataset.id).filter(Boolean);
    document.querySelector('button.picker').click();
    await ${frame};
    for (let i = 0; document.querySelectorAll('.steps .step:not(.add)').length < 8 && i < 8; i++) {
      document.querySelector('button.addstep')?.click();
      await ${frame};
      document.querySelector('button.picker').click();
      await ${frame};
      document.querySelector('.pickerlist .opt[data-id="' + ids[i] + '"]').click();
      await ${frame};
    }
    return document.querySelectorAll('.steps .step:not(.add)').length;
  })()`);
  check(steps === 8, `${steps} steps in the chain`);
  x('xdotool', ['windowsize', '--sync', wid, '1024', '600'], env);
  smallest = await until(() => page.eval(`innerHeight <= 600 && innerWidth <= 1024 && [innerWidth, innerHeight]`), 'the smallest window');
  return smallest;
}

// Eight steps at 1024 × 600: at least three parameter controls show whole without scrolling.
async function smallestWindow(env, wid) {
  const size = await atSmallest(env, wid);
  const measure = () => page.eval(`${frame}.then(() => {
    const a = document.querySelector('.params').getBoundingClientRect();
    const whole = [...document.querySelectorAll('.params .sl, .params .chk, .params .pgroup > .row')].filter((el) => {
      const r = el.getBoundingClientRect();
      return r.height > 0 && r.top >= a.top - 0.5 && r.bottom <= a.bottom + 0.5;
    }).length;
    return { h: Math.round(a.height), whole, bottom: Math.max(...[...document.querySelectorAll('.col button, .col select')]
      .filter((e) => !e.closest('.params, .steps') && e.getClientRects().length > 0)
      .map((e) => e.getBoundingClientRect().bottom)) };
  })`);
  // The layout settles after the resize: wait for it to hold what is asked, then judge the last.
  let room = null;
  await until(async () => {
    room = await measure();
    return room.whole >= 3 && room.bottom <= size[1] + 0.5;
  }, 'the sidebar to lay out at the smallest size').catch(() => {});
  keepScreen(env, 'smallest');
  console.log(`window ${size.join(' × ')}: parameter area ${room.h} px, ${room.whole} controls whole`);
  check(room.whole >= 3, `only ${room.whole} parameter controls show whole in ${room.h} px`);
  check(room.bottom <= size[1] + 0.5, `a sidebar control ends at ${room.bottom}, below the window`);
  console.log('ok: the smallest window keeps three parameter controls in view');
}

// A slider's hint shows beside the sidebar after a rest of the real pointer and goes when it is
// pressed; the close question takes the hint and the focus, ignores Ctrl+O and answers Escape.
async function hintsAndQuestion(env, wid) {
  const [winX, winY] = windowOrigin(env, wid);
  const at = await page.eval(`(() => {
    const area = document.querySelector('.params').getBoundingClientRect();
    const sl = [...document.querySelectorAll('.params .sl[data-hint]')].find((e) => {
      const r = e.getBoundingClientRect();
      return r.top >= area.top && r.bottom <= area.bottom;
    });
    const i = sl.querySelector('input').getBoundingClientRect();
    return { x: i.left + i.width / 2, y: i.top + i.height / 2, side: document.querySelector('.col').getBoundingClientRect().right };
  })()`);
  x('xdotool', ['windowfocus', '--sync', wid], env);
  x('xdotool', ['mousemove', String(Math.round(winX + at.x)), String(Math.round(winY + at.y))], env);
  x('xdotool', ['mousemove_relative', '--', '2', '0'], env);
  const bubble = await until(
    () => page.eval(`(() => { const b = document.querySelector('.hintbubble'); return b && b.getBoundingClientRect().left; })()`),
    'the slider hint',
  );
  check(bubble >= at.side, `the hint starts at ${bubble}, inside the sidebar (${at.side})`);
  keepScreen(env, 'hint');
  // The page notes the drag's pointer events and any hint shown after the press.
  await page.eval(`(() => {
    // A press on a range input comes as mousedown alone in WebKitGTK, without pointerdown.
    const p = (window.__drag = { down: false, moves: 0, up: false, shown: false });
    for (const t of ['pointerdown', 'mousedown']) addEventListener(t, () => (p.down = true), true);
    addEventListener('mousemove', () => p.down && !p.up && p.moves++, true);
    for (const t of ['pointerup', 'mouseup']) addEventListener(t, () => p.down && (p.up = true), true);
    new MutationObserver((records) => {
      if (!p.down) return;
      for (const r of records) {
        for (const n of r.addedNodes) if (n.nodeType === 1 && (n.matches('.hintbubble') || n.querySelector('.hintbubble'))) p.shown = true;
      }
    }).observe(document.body, { childList: true, subtree: true });
    return true;
  })()`);
  x('xdotool', ['mousedown', '1'], env);
  x('xdotool', ['mousemove_relative', '--', '-20', '0'], env);
  // The press takes the hint away; the drag has moved once the page has seen its motion.
  await until(
    () => page.eval(`window.__drag.moves > 0 && !document.querySelector('.hintbubble')`),
    'the hint to go when the slider is pressed and moved',
  ).catch(async (e) => {
    x('xdotool', ['mouseup', '1'], env);
    const seen = await page.eval(`JSON.stringify({ ...window.__drag, hint: !!document.querySelector('.hintbubble') })`);
    throw new Error(`the hint stayed up during a drag: ${seen} (${e.message})`);
  });
  x('xdotool', ['mouseup', '1'], env);
  await until(() => page.eval(`window.__drag.up`), 'the page to see the release');
  // A hint that the drag had started would show within its delay; a page timer set after the
  // release, longer than that delay, fires after it, however slowly the page runs.
  const shown = await page.eval(`new Promise((r) => setTimeout(r, 1000)).then(() => ${frame}).then(() => window.__drag.shown)`);
  check(!shown, 'a hint showed during the drag or came back after it');
  check(!(await page.eval(`!!document.querySelector('.hintbubble')`)), 'the hint came back after the drag');
  console.log('ok: hints beside the sidebar, gone during a drag');

  // Rest on the slider again, then the close request puts its question over the hint.
  x('xdotool', ['mousemove_relative', '--', '0', '40'], env);
  x('xdotool', ['mousemove', String(Math.round(winX + at.x)), String(Math.round(winY + at.y))], env);
  await until(() => page.eval(`!!document.querySelector('.hintbubble')`), 'the hint again');
  x(requestClose, [wid], env);
  await until(() => page.eval(`!!document.querySelector('.askbox')`), 'the "Save changes?" question');
  check(await until(() => page.eval(`document.querySelector('.askbox').contains(document.activeElement)`), 'the focus in the question'), 'focus');
  check(!(await page.eval(`!!document.querySelector('.hintbubble')`)), 'a hint lies over the question');
  const windows = () => x('xdotool', ['search', '--onlyvisible', '--name', '.'], env).split('\n').filter(Boolean).length;
  const before = windows();
  // Whether the page asks for the open dialog, once it has had the key.
  await page.eval(`(() => {
    const k = (window.__ctrlO = { seen: false, dialogs: 0 });
    addEventListener('keydown', (e) => e.ctrlKey && e.key.toLowerCase() === 'o' && (k.seen = true), true);
    const port = window.webkit.messageHandlers.brindlewick;
    const post = port.postMessage.bind(port);
    port.postMessage = (text) => {
      if (JSON.parse(text).op === 'openDialog') k.dialogs++;
      return post(text);
    };
    return true;
  })()`);
  x('xdotool', ['key', 'ctrl+o'], env);
  await until(() => page.eval(`window.__ctrlO.seen`), 'the page to see Ctrl+O');
  // The page's own handling of the key has run by the next frames.
  check((await page.eval(`${frame}.then(() => window.__ctrlO.dialogs)`)) === 0, 'Ctrl+O asked for the open dialog behind the question');
  check(windows() === before, 'Ctrl+O opened a window behind the question');
  check(await page.eval(`!!document.querySelector('.askbox')`), 'Ctrl+O took the question away');
  keepScreen(env, 'question');
  x('xdotool', ['key', 'Escape'], env);
  await until(() => page.eval(`!document.querySelector('.modal')`), 'Escape to answer the question');
  console.log('ok: the question holds the focus and the hint away, ignores Ctrl+O and answers Escape');
}

// No element gives WebKitGTK a title for its own tooltip window, which would lie over menus and
// take their clicks; a preset row clicked with the real pointer after a rest applies the preset.
async function noNativeTooltips(env, wid) {
  const titled = `[...document.querySelectorAll('[title]')].map((e) => e.outerHTML.slice(0, 60))`;
  const states = await page.eval(`(async () => {
    const seen = {};
    const pause = () => ${frame};
    seen.page = ${titled};
    document.querySelector('button.pmbtn').click();
    await pause();
    const field = document.querySelector('.presetmenu input');
    field.value = 'Rest';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    document.querySelector('.presetmenu form').requestSubmit();
    await pause();
    seen.presets = ${titled};
    document.querySelector('button.pmbtn').click();
    await pause();
    document.querySelector('button.picker').click();
    await pause();
    seen.picker = ${titled};
    document.querySelector('.pickerlist .opt.action').click();
    await pause();
    seen.customise = ${titled};
    document.querySelector('button.picker').click();
    await pause();
    document.querySelector('button.recentbtn').click();
    await pause();
    seen.recent = ${titled};
    document.querySelector('button.recentbtn').click();
    await pause();
    document.querySelector('button.pmbtn').click();
    await pause();
    return seen;
  })()`);
  for (const [state, list] of Object.entries(states)) check(list.length === 0, `titles ${state}: ${JSON.stringify(list)}`);

  const [winX, winY] = windowOrigin(env, wid);
  const row = await until(
    () => page.eval(`(() => { const b = document.querySelector('.presetmenu .pmname'); if (!b) return null; const r = b.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()`),
    'the preset row',
  );
  x('xdotool', ['windowfocus', '--sync', wid], env);
  x('xdotool', ['mousemove', String(Math.round(winX + row[0]) - 3), String(Math.round(winY + row[1]))], env);
  x('xdotool', ['mousemove_relative', '--', '3', '0'], env);
  // The page's own hint after the rest: the moment the web view's tooltip would have been up.
  await until(() => page.eval(`!!document.querySelector('.hintbubble')`), 'the rest on the preset row');
  check(!(await page.eval(`(() => { const h = document.querySelector('.hintbubble').getBoundingClientRect(); const m = document.querySelector('.presetmenu').getBoundingClientRect(); return h.left < m.right && m.left < h.right && h.top < m.bottom && m.top < h.bottom; })()`)), 'the hint lies over the presets menu');
  keepScreen(env, 'preset-hint');
  x('xdotool', ['click', '1'], env);
  await until(() => page.eval(`!document.querySelector('.presetmenu') && document.querySelector('button.picker').textContent.includes('Rest')`), 'the preset applied by the click');
  console.log('ok: no titles in the page; a preset row takes the click after a rest');
}

// At 1024 × 600 the chain list shows whole rows with the active step among them, also after the
// window grows and shrinks; the size select shows its longest choice whole in both languages; the
// zoom plate keeps clear of the histogram side by side.
async function smallestWindowWholeRows(env, wid) {
  const rows = `(() => {
    const list = document.querySelector('.steps');
    const b = list.getBoundingClientRect();
    const top = b.top + list.clientTop;
    const bottom = top + list.clientHeight;
    const all = [...list.querySelectorAll('.step')].map((row) => {
      const r = row.getBoundingClientRect();
      return { on: row.classList.contains('on'), whole: r.top >= top - 0.5 && r.bottom <= bottom + 0.5, seen: r.bottom > top + 0.5 && r.top < bottom - 0.5 };
    });
    return { whole: all.filter((r) => r.whole).length, cut: all.filter((r) => r.seen && !r.whole).length, active: all.find((r) => r.on) };
  })()`;
  x('xdotool', ['windowsize', '--sync', wid, '1280', '800'], env);
  await until(() => page.eval(`innerWidth > 1024`), 'the larger window');
  await page.eval(`document.querySelector('.steps').scrollTop = 0`);
  x('xdotool', ['windowsize', '--sync', wid, '1024', '600'], env);
  await until(() => page.eval(`innerHeight <= 600 && innerWidth <= 1024`), 'the smallest window again');
  const r = await until(() => page.eval(rows).then((v) => (v.active.whole ? v : null)), 'the active step in view after the resize');
  check(r.whole >= 2 && r.cut === 0, `chain list rows: ${JSON.stringify(r)}`);

  for (const lang of ['ru', 'en']) {
    const w = await page.eval(`(async () => {
      const lang = document.querySelector('select.lang');
      lang.value = '${lang}';
      lang.dispatchEvent(new Event('change', { bubbles: true }));
      await ${frame};
      const select = document.querySelector('button.choice.size');
      const free = select.cloneNode(true);
      free.style.cssText = 'position: fixed; left: 0; top: 0; width: auto; min-width: 0; max-width: none; visibility: hidden';
      select.parentElement.append(free);
      const own = free.getBoundingClientRect().width;
      free.remove();
      return { own, shown: select.getBoundingClientRect().width };
    })()`);
    check(w.shown >= w.own - 0.5, `the size select in ${lang} is ${w.shown} px, its longest choice needs ${w.own}`);
  }
  keepScreen(env, 'smallest-rows');

  // Side by side, zoomed to 100 % by a click on the right half: the plate above the histogram.
  x('xdotool', ['windowfocus', '--sync', wid], env);
  await page.eval(`document.activeElement?.blur(), true`);
  x('xdotool', ['key', '3'], env);
  // The right half once the layout has settled (the same place two frames apart), clicked where
  // the window is then: a busy window manager may still be placing the resized window.
  const halfAt = `(() => { const p = document.querySelector('.half:nth-child(2) .pane'); if (!p || !document.querySelector('.hist')) return null; const r = p.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 3]; })()`;
  const half = await until(
    () => page.eval(`(async () => { const a = ${halfAt}; await ${frame}; const b = ${halfAt}; return a && b && a[0] === b[0] && a[1] === b[1] ? b : null; })()`),
    'side by side',
  );
  x('xdotool', ['mousemove', '--window', wid, String(Math.round(half[0])), String(Math.round(half[1])), 'click', '1'], env);
  await until(
    () => page.eval(`(() => {
      const plate = document.querySelector('.half:nth-child(2) .plate.on');
      if (!plate || !/100/.test(plate.textContent)) return false;
      const p = plate.getBoundingClientRect();
      const h = document.querySelector('.hist').getBoundingClientRect();
      return !(p.left < h.right && h.left < p.right && p.top < h.bottom && h.top < p.bottom);
    })()`),
    'the 100 % plate clear of the histogram',
  );
  keepScreen(env, 'side-plate');
  // A second click goes back to the fitted view, which the steps after this one start from.
  x('xdotool', ['click', '1'], env);
  await until(() => page.eval(`!document.querySelector('.pane.grab')`), 'the fitted view after a second click');
  x('xdotool', ['key', '1'], env);
  await until(() => page.eval(`!document.querySelector('.preview.side')`), 'the result mode');
  console.log('ok: whole chain rows with the active step, an uncut size select, the plate clear of the histogram');
}

// Shift+Tab, which WebKitGTK gives the page as an "Unidentified" key: from a clicked chain row and
// from the open filter list the focus goes back one place, with English and Russian keyboard
// layouts and interface texts.
async function backTab(env, wid) {
  const [winX, winY] = windowOrigin(env, wid);
  const previous = (sel) => `(() => {
    const tabbable = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
    const all = [...document.querySelectorAll(tabbable)].filter((e) => e.tabIndex >= 0 && e.getClientRects().length > 0 && !e.closest('[inert]'));
    const from = document.querySelector(${JSON.stringify(sel)});
    window.__expected = all[all.indexOf(from) - 1];
    window.__seen = [];
    addEventListener('keydown', (e) => window.__seen.push(e.key), { capture: true, once: true });
    const r = from.getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  })()`;
  const click = (at) => x('xdotool', ['mousemove', String(Math.round(winX + at[0])), String(Math.round(winY + at[1])), 'click', '1'], env);
  x('xdotool', ['windowfocus', '--sync', wid], env);
  for (const [layout, lang] of [['us', 'en'], ['ru', 'ru']]) {
    x('setxkbmap', ['-display', env.DISPLAY, layout], env);
    await page.eval(`(() => { const l = document.querySelector('select.lang'); l.value = '${lang}'; l.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);

    // A clicked chain row: the row above takes the focus.
    const rowSel = '.steps .step[data-step="2"]';
    await page.eval(`document.querySelector('${rowSel}').scrollIntoView({ block: 'nearest' }), true`);
    click(await page.eval(previous(rowSel)));
    await until(() => page.eval(`document.activeElement?.matches('${rowSel}')`), `the clicked row to hold the focus (${layout})`);
    x('xdotool', ['key', 'shift+Tab'], env);
    await until(() => page.eval(`document.activeElement === window.__expected`), `Shift+Tab from the chain row (${layout})`).catch(async () => {
      throw new Error(`Shift+Tab from a chain row (${layout}): keys ${await page.eval('JSON.stringify(window.__seen)')}, focus on ${await page.eval('document.activeElement?.outerHTML.slice(0, 80)')}`);
    });

    // The filter list open from its button: it closes and the focus goes back one place.
    click(await page.eval(previous('button.picker')));
    await until(() => page.eval(`!!document.querySelector('.pickerlist')`), `the filter list (${layout})`);
    x('xdotool', ['key', 'shift+Tab'], env);
    await until(() => page.eval(`!document.querySelector('.pickerlist') && document.activeElement === window.__expected`), `Shift+Tab from the picker (${layout})`).catch(async () => {
      throw new Error(`Shift+Tab from the picker (${layout}): keys ${await page.eval('JSON.stringify(window.__seen)')}, focus on ${await page.eval('document.activeElement?.outerHTML.slice(0, 80)')}`);
    });
  }
  x('setxkbmap', ['-display', env.DISPLAY, 'us'], env);
  await page.eval(`(() => { const l = document.querySelector('select.lang'); l.value = 'en'; l.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
  console.log('ok: Shift+Tab moves the focus back from a chain row and from the filter list, in both layouts');
}

// A drag of the wipe divider with the real pointer: the viewer's hint does not come back while the
// pointer stays on the pane, and comes back once it has left and returned.
async function noHintAfterWipeDrag(env, wid) {
  const [winX, winY] = windowOrigin(env, wid);
  x('xdotool', ['windowfocus', '--sync', wid], env);
  await page.eval(`document.activeElement?.blur(), true`);
  x('xdotool', ['key', '2'], env);
  const d = await until(
    () => page.eval(`(() => { const d = document.querySelector('.divider'); const p = document.querySelector('.pane'); if (!d) return null; const r = d.getBoundingClientRect(); const q = p.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2, left: q.left, mid: q.top + q.height / 2 }; })()`),
    'the wipe divider',
  );
  const before = await page.eval(`document.querySelector('.divider').getBoundingClientRect().left`);
  // What may hold the viewer's hint back, for the log.
  const paneState = `(() => { const p = document.querySelector('.pane'); return p.className + ' hint=' + (p.dataset.hint ? 'yes' : 'no') + ' hover=' + p.matches(':hover') + ' focus=' + document.hasFocus() + ' ' + document.visibilityState + ' events=' + (window.__pane ?? []).join(','); })()`;
  console.log(`wipe: pane ${await page.eval(paneState)}`);
  x('xdotool', ['mousemove', String(Math.round(winX + d.x)), String(Math.round(winY + d.y))], env);
  x('xdotool', ['mousedown', '1'], env);
  for (const dx of [-15, -15, -15, -15]) x('xdotool', ['mousemove_relative', '--', String(dx), '0'], env);
  x('xdotool', ['mouseup', '1'], env);
  await until(() => page.eval(`document.querySelector('.divider').getBoundingClientRect().left < ${before} - 30`), 'the divider moved');
  // A mark set well after any hint's wait has begun: once it is up, a hint armed by the drag is up too.
  await page.eval(`(window.__afterDrag = false, setTimeout(() => (window.__afterDrag = true), 2 * 700 + 300), true)`);
  await until(() => page.eval(`window.__afterDrag`), 'the time for a hint to come back');
  check(!(await page.eval(`!!document.querySelector('.hintbubble')`)), 'the viewer hint came back after the wipe drag');

  // WebKit merges pointer moves while the page is busy: each move is waited for, as the pane's own
  // leave and enter events, or a leave and a return on a loaded machine may reach the page as no
  // move at all. Where the hint still does not come (a loaded machine once showed none within a
  // minute), the pointer leaves and returns again; a hint held back for good fails every round.
  await page.eval(`(() => { const p = document.querySelector('.pane'); window.__pane = []; for (const t of ['pointerleave', 'pointerenter']) p.addEventListener(t, () => window.__pane.push(t)); return true; })()`);
  const overPane = `document.querySelector('.pane').matches(':hover')`;
  const last = `window.__pane[window.__pane.length - 1]`;
  for (let round = 1; ; ++round) {
    x('xdotool', ['mousemove', String(Math.round(winX + d.left - 40)), String(Math.round(winY + d.mid))], env);
    await until(() => page.eval(`!${overPane} && ${last} === 'pointerleave'`), 'the pointer off the pane');
    x('xdotool', ['mousemove', String(Math.round(winX + d.x - 100)), String(Math.round(winY + d.mid))], env);
    await until(() => page.eval(`${overPane} && ${last} === 'pointerenter'`), 'the pointer back on the pane');
    x('xdotool', ['mousemove_relative', '--', '2', '0'], env);
    const what = 'the viewer hint after leaving and coming back';
    if (round === 3) {
      await until(() => page.eval(`!!document.querySelector('.hintbubble')`), what);
      break;
    }
    if (await until(() => page.eval(`!!document.querySelector('.hintbubble')`), what, 10000).catch(() => false)) break;
    console.log(`no viewer hint within 10 s after leaving and coming back (round ${round}): again; pane ${await page.eval(paneState)}`);
  }
  x('xdotool', ['key', '1'], env);
  console.log('ok: no viewer hint after a wipe drag until the pointer has left the pane');
}

// The window's close button with an unsaved edit: "Save changes?", Save, the save dialog
// confirmed with Enter; the photo is written and the program ends without complaint.
async function closeAndSave(env, wid, folder) {
  const ended = new Promise((resolve) => app.once('exit', (code) => resolve(code)));
  x(requestClose, [wid], env);
  const [bx, by] = await until(
    () => page.eval(`(() => { const b = document.querySelector('.askbox button.primary'); if (!b) return null; const r = b.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()`),
    'the "Save changes?" question',
  );
  const [winX, winY] = windowOrigin(env, wid);
  x('xdotool', ['mousemove', String(Math.round(winX + bx)), String(Math.round(winY + by)), 'click', '1'], env);
  const dialog = await until(() => x('xdotool', ['search', '--onlyvisible', '--name', '.'], env).split('\n').find((w) => w && w !== wid && x('xdotool', ['getwindowname', w], env) !== ''), 'the save dialog');
  x('xdotool', ['windowfocus', '--sync', dialog], env);
  x('xdotool', ['key', 'Return'], env);
  const code = await Promise.race([ended, new Promise((r) => setTimeout(() => r('still running'), 180000))]);
  check(code === 0, `the program did not end cleanly after saving: ${code}`);
  app = null;
  const written = fs.readdirSync(folder).filter((f) => f !== 'pic #1.jpg');
  check(written.length === 1, `saved files: ${JSON.stringify(written)}`);
  check(!/CRITICAL/.test(run.log), `the program complained:\n${run.log}`);
  console.log('ok: close, Save and Enter write', written[0], 'and end the program quietly');
}

