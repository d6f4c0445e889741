// Held keys in the real window (WebKitGTK under a virtual X server and a window manager), with the
// X server's own key repeat (660 ms before the first repeat, 25 a second): a held key acts on the
// control it was pressed on, and its repeats press nothing that its first press opened or moved
// the focus to.
// - Tab to Save, Return held: the system's save dialog opens and nothing is written, however long
//   the key is held, even over a file of the suggested name;
// - Return held on a recent photo's forget button forgets that one and opens no other;
// - Return held on the filter button opens its list and leaves the step as it was;
// - Delete held on a step row removes one step, whatever modifiers are tapped meanwhile;
// - a letter held in the save dialog's name field types as in any field, also while GTK shows its
//   list of names under the field;
// - Ctrl+S held while its save dialog is closed without a key starts no second save;
// - Return held on a button while the focus goes to another program and back presses it once, and
//   Return held in another program, then the focus moved here, presses nothing.
// Each step's time is printed.
//
//   node window_held_keys_test.mjs PROGRAM REQUEST_CLOSE WEB_DIR LANG
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  check,
  chooseFilter,
  confirmDialog,
  countUps,
  focusedName,
  frame,
  otherWindows,
  runWindowTest,
  setLanguage,
  sleep,
  timed,
  until,
  x,
} from './webkit_page.mjs';

const [program, requestClose, webDir] = [2, 3, 4].map((i) => path.resolve(process.argv[i]));
const lang = process.argv[5] ?? 'en';
const slider = '.params input[type="range"]';
const saveOver = `${frame}.then(() => !document.querySelector('.modal') && !document.querySelector('button.saveas').disabled && document.querySelector('button.saveas').getAttribute('aria-disabled') !== 'true')`;

/**
 * Holds `key` down in the window for `ms` with the X server's repeat, then waits until the page
 * has the release if the window still has the keys: every repeat before it has been handled then.
 */
async function hold(run, key, ms) {
  const { page, env, wid } = run;
  await countUps(page);
  x('xdotool', ['windowfocus', '--sync', wid], env);
  x('xdotool', ['keydown', key], env);
  await sleep(ms);
  x('xdotool', ['keyup', key], env);
}

/** Waits until the page has had the release of the key with `code`, and two frames. */
const released = (page, code, what) => until(() => page.eval(`window.__ups.includes(${JSON.stringify(code)}) && ${frame}.then(() => true)`), what);

/**
 * Taps Shift, which does nothing here, in the window: the page has had every key event before it
 * once it has its release, whether or not it had a release of the key held before.
 */
async function fence(run, what) {
  const { page, env, wid } = run;
  await countUps(page);
  x('xdotool', ['windowfocus', '--sync', wid], env);
  x('xdotool', ['key', 'shift'], env);
  await released(page, 'ShiftLeft', what);
}

/** Closes a system dialog still up with a fresh Escape, answers a question of the page "Cancel", and waits for the save to end. */
async function endSave(run, label) {
  const { page, env, wid } = run;
  for (const d of otherWindows(env, wid)) {
    x('xdotool', ['windowfocus', '--sync', d], env);
    x('xdotool', ['key', 'Escape'], env);
  }
  await until(async () => {
    await page.eval(`(document.querySelector('.replacebox .askbtns button.ghost')?.click(), true)`);
    return otherWindows(env, wid).length === 0 && page.eval(saveOver);
  }, `the save over (${label})`);
}

// Tab to Save, Return held for 0.8 s and for 3 s over a file of the suggested name: the save
// dialog opens, and is still up for a fresh key after the release; nothing is written.
async function returnHeldOnSave(run, wrong) {
  const { page, env, wid, photos } = run;
  const others = () => fs.readdirSync(photos).filter((f) => f !== 'street.jpg');
  await chooseFilter(page, 'basic');
  await until(() => page.eval(`!!document.querySelector(${JSON.stringify(slider)}) && ${saveOver}`), 'the basic filter');

  // A save through the dialog by fresh keys gives the suggested name's file.
  x('xdotool', ['windowfocus', '--sync', wid], env);
  x('xdotool', ['key', 'ctrl+s'], env);
  const first = await until(() => otherWindows(env, wid)[0], 'the save dialog');
  await confirmDialog(env, wid, first);
  const [suggested] = await until(() => (others().length > 0 ? others() : null), 'the file written');
  await until(() => page.eval(saveOver), 'the save over');
  const existing = path.join(photos, suggested);
  // Other bytes than any export: a replaced file shows.
  const mine = Buffer.from('not an export of this photo\n');

  for (const [ms, over] of [
    [800, false],
    [3000, true],
  ]) {
    const label = `${lang}: Return held ${ms} ms on Save${over ? ` over ${suggested}` : ''}`;
    for (const f of others()) fs.rmSync(path.join(photos, f));
    if (over) fs.writeFileSync(existing, mine);
    await page.eval(`(() => {
      const tabbable = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
      const all = [...document.querySelectorAll(tabbable)].filter((e) => e.tabIndex >= 0 && e.getClientRects().length > 0 && !e.closest('[inert]'));
      all[all.indexOf(document.querySelector('button.saveas')) - 1].focus();
      return true;
    })()`);
    await countUps(page);
    x('xdotool', ['windowfocus', '--sync', wid], env);
    x('xdotool', ['key', 'Tab'], env);
    await released(page, 'Tab', `Tab (${label})`);
    check(await page.eval(`document.activeElement === document.querySelector('button.saveas')`), `${label}: Tab went to ${await page.eval(focusedName)}`);
    await hold(run, 'Return', ms);
    const dialog = await until(() => otherWindows(env, wid)[0], `the save dialog (${label})`, 30000).catch(() => null);
    if (!dialog) wrong.push(`${label}: no dialog is up after the release`);
    else if (otherWindows(env, wid).length > 1) wrong.push(`${label}: ${otherWindows(env, wid).length} dialogs are up`);
    const question = await page.eval(`!!document.querySelector('.replacebox, .modal')`);
    if (question) wrong.push(`${label}: the page asks a question`);
    // A fresh Escape comes after every repeat the dialog had.
    await endSave(run, label);
    const now = others();
    if (over) {
      const bytes = fs.existsSync(existing) ? fs.readFileSync(existing) : null;
      if (!bytes || !bytes.equals(mine)) wrong.push(`${label}: ${suggested} was replaced`);
      const more = now.filter((f) => f !== suggested);
      if (more.length > 0) wrong.push(`${label}: written ${more.join(', ')}`);
    } else if (now.length > 0) wrong.push(`${label}: written ${now.join(', ')}`);
  }
  for (const f of others()) fs.rmSync(path.join(photos, f));
}

// Return held on the forget button of a recent photo in the recent menu, with unsaved edits:
// that one entry goes, no other photo opens and nothing asks about the edits.
async function returnHeldOnForget(run, wrong) {
  const { page, env, wid, photos, photo } = run;
  const label = `${lang}: Return held on a recent photo's forget button`;
  // Three recent photos, opened through the system's dialog.
  for (const name of ['north.jpg', 'south.jpg']) {
    const file = path.join(photos, name);
    x('convert', ['-size', '900x600', `gradient:${name === 'north.jpg' ? 'green-white' : 'maroon-yellow'}`, file], env);
    await until(() => page.eval(saveOver), 'nothing going on');
    await page.eval(`(document.querySelector('button.openbtn').click(), true)`);
    const dialog = await until(async () => {
      await page.eval(`(document.querySelector('.modal .askbtns button:nth-child(2)')?.click(), true)`);
      return otherWindows(env, wid)[0];
    }, `the open dialog (${name})`);
    x('xdotool', ['windowfocus', '--sync', dialog], env);
    x('xdotool', ['key', 'ctrl+l'], env);
    x('xdotool', ['type', '--delay', '20', file], env);
    await confirmDialog(env, wid, dialog);
    await until(() => page.eval(`JSON.parse(localStorage.getItem('vqm-recent') || '[]')[0]?.path === ${JSON.stringify(file)} && !!document.querySelector('.pane img.pic.result')?.complete`), `${name} open`);
  }
  const recent = () => page.eval(`JSON.parse(localStorage.getItem('vqm-recent') || '[]').map((e) => e.path)`);
  const before = await recent();
  check(before.length === 3 && before[2] === photo, `recent photos ${JSON.stringify(before)}`);
  // An unsaved edit: opening another photo would ask about it first.
  await chooseFilter(page, 'basic');
  await until(() => page.eval(`!!document.querySelector(${JSON.stringify(slider)})`), 'a slider');
  await page.eval(`(() => {
    const s = document.querySelector(${JSON.stringify(slider)});
    s.value = s.value === s.max ? s.min : s.max;
    s.dispatchEvent(new Event('input', { bubbles: true }));
    s.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  })()`);
  await until(() => page.eval(`!document.querySelector('button.undo').disabled`), 'an edit to undo');
  const title = x('xdotool', ['getwindowname', wid], env);
  await page.eval(`(async () => {
    document.querySelector('button.recentbtn').click();
    await ${frame};
    document.querySelector('.recentmenu .recentitem button.x').focus();
    return true;
  })()`);
  await hold(run, 'Return', 1500);
  await released(page, 'Enter', `the release (${label})`);
  const after = await until(async () => ((await recent()).length < 3 ? recent() : null), `an entry forgotten (${label})`, 20000).catch(() => null);
  if (!after) wrong.push(`${label}: no entry forgotten`);
  else if (JSON.stringify(after) !== JSON.stringify(before.slice(1))) wrong.push(`${label}: the recent photos went from ${JSON.stringify(before)} to ${JSON.stringify(after)}`);
  if (await page.eval(`!!document.querySelector('.modal')`)) wrong.push(`${label}: a question came up: ${await page.eval(`document.querySelector('.modal').textContent.trim().slice(0, 80)`)}`);
  if (otherWindows(env, wid).length > 0) wrong.push(`${label}: a system dialog came up`);
  const now = x('xdotool', ['getwindowname', wid], env);
  if (now !== title) wrong.push(`${label}: the window went from "${title}" to "${now}"`);
  if (await page.eval(`document.querySelector('button.undo').disabled`)) wrong.push(`${label}: the edit is gone`);
  await page.eval(`(document.querySelector('.modal .askbtns button.ghost')?.click(), true)`);
}

// Return held on the filter button of a step with edited values: its list opens and stays open,
// and the step keeps its filter and values.
async function returnHeldOnPicker(run, wrong) {
  const { page } = run;
  const label = `${lang}: Return held on the filter button`;
  while (await page.eval(`!!document.querySelector('.steps, button.addstep')`)) await chooseFilter(page, '');
  await chooseFilter(page, 'basic');
  const values = `[...document.querySelectorAll(${JSON.stringify(slider)})].map((s) => s.value).join(' ')`;
  const edited = await page.eval(`(async () => {
    const s = document.querySelector(${JSON.stringify(slider)});
    s.value = s.max;
    s.dispatchEvent(new Event('input', { bubbles: true }));
    s.dispatchEvent(new Event('change', { bubbles: true }));
    await ${frame};
    document.querySelector('button.picker').focus();
    return ${values};
  })()`);
  const name = await page.eval(`document.querySelector('button.picker').textContent`);
  await hold(run, 'Return', 1500);
  await released(page, 'Enter', `the release (${label})`);
  if (!(await page.eval(`!!document.querySelector('.pickerlist')`))) wrong.push(`${label}: the list is not open`);
  await page.eval(`(document.querySelector('.pickerlist') && document.querySelector('button.picker').click(), true)`);
  await until(() => page.eval(`!document.querySelector('.pickerlist')`), `the list closed (${label})`);
  const now = await page.eval(values);
  if (now !== edited) wrong.push(`${label}: the step's values went from ${edited} to ${now}`);
  const shown = await page.eval(`document.querySelector('button.picker').textContent`);
  if (shown !== name) wrong.push(`${label}: the filter went from "${name}" to "${shown}"`);
}

// Delete held on the second of four step rows, Shift, Ctrl and Alt each tapped while the key
// repeats: one step goes.
async function deleteHeldWithModifiers(run, wrong) {
  const { page, env, wid } = run;
  while (await page.eval(`!!document.querySelector('.steps, button.addstep')`)) await chooseFilter(page, '');
  await chooseFilter(page, 'basic');
  for (let i = 0; i < 3; i++) {
    await page.eval(`(document.querySelector('button.addstep').click(), true)`);
    await chooseFilter(page, 'basic');
  }
  await until(() => page.eval(`document.querySelectorAll('.steps .step[data-step]').length === 4`), 'four steps');
  await page.eval(`(document.querySelector('.steps .step[data-step="1"]').focus(), true)`);
  await countUps(page);
  x('xdotool', ['windowfocus', '--sync', wid], env);
  x('xdotool', ['keydown', 'Delete'], env);
  const label = `${lang}: Delete held on row 2 of 4, Shift, Ctrl and Alt tapped`;
  // Each tap comes after a few more repeats of the held key: the first past the X server's repeat
  // delay (660 ms), the others some 8 repeats apart. (The page stops the repeats it ignores before
  // any listener of a test could count them.)
  await sleep(900);
  for (const modifier of ['shift', 'ctrl', 'alt']) {
    x('xdotool', ['key', modifier], env);
    await sleep(350);
  }
  x('xdotool', ['keyup', 'Delete'], env);
  await released(page, 'Delete', `the release (${label})`);
  const left = await page.eval(`document.querySelectorAll('.steps .step[data-step]').length`);
  if (left !== 3) wrong.push(`${label}: ${left} step rows left, not 3`);
}

/** Whether GTK shows a list that drops down from a field (its completion's list of names). */
function dropDownShown(env) {
  let all;
  try {
    all = x('xdotool', ['search', '--onlyvisible', '--name', '.'], env).split('\n');
  } catch {
    return false;
  }
  return all.some((w) => {
    try {
      return /_NET_WM_WINDOW_TYPE_COMBO/.test(x('xprop', ['-id', w, '_NET_WM_WINDOW_TYPE'], env));
    } catch {
      // Gone since the search.
      return false;
    }
  });
}

// "x" held for 1.6 s in the save dialog's name field, emptied so that GTK lists the folder's names
// under it: the list goes with the first x, and the repeats type on into the name.
async function letterHeldInSaveDialog(run, wrong) {
  const { page, env, wid, photos } = run;
  const label = `${lang}: x held in the save dialog's emptied name`;
  const names = ['IMG_0001.jpg', 'IMG_0002.jpg', 'IMG_0003.jpg'];
  for (const n of names) fs.copyFileSync(run.photo, path.join(photos, n));
  await until(() => page.eval(saveOver), 'nothing going on');
  x('xdotool', ['windowfocus', '--sync', wid], env);
  x('xdotool', ['key', 'ctrl+s'], env);
  const dialog = await until(() => otherWindows(env, wid)[0], `the save dialog (${label})`);
  x('xdotool', ['windowfocus', '--sync', dialog], env);
  x('xdotool', ['key', 'ctrl+a', 'BackSpace'], env);
  await until(() => dropDownShown(env), `GTK's list of names (${label})`);
  x('xdotool', ['keydown', 'x'], env);
  await sleep(1600);
  x('xdotool', ['keyup', 'x'], env);
  await confirmDialog(env, wid, dialog);
  const written = () => fs.readdirSync(photos).filter((f) => /^x+\.jpg$/.test(f));
  const [file] = await until(() => (written().length > 0 ? written() : null), `the file written (${label})`);
  if (file === 'x.jpg') wrong.push(`${label}: saved as ${file}, the held x typed once`);
  console.log(`${label}: ${file.length - '.jpg'.length} x typed`);
  await until(() => page.eval(saveOver), `the save over (${label})`);
  for (const f of [...written(), ...names]) fs.rmSync(path.join(photos, f));
}

// Ctrl+S held while its save dialog is closed with no key (the window manager's close button) and
// the window has the keys again: S goes on repeating there, and no second save starts.
async function saveHeldOverClosedDialog(run, wrong) {
  const { page, env, wid } = run;
  const label = `${lang}: Ctrl+S held while its dialog is closed`;
  await until(() => page.eval(saveOver), 'nothing going on');
  await countUps(page);
  x('xdotool', ['windowfocus', '--sync', wid], env);
  x('xdotool', ['keydown', 'ctrl+s'], env);
  const dialog = await until(() => otherWindows(env, wid)[0], `the save dialog (${label})`);
  x(requestClose, [dialog], env);
  await until(() => !otherWindows(env, wid).includes(dialog), `the dialog closed (${label})`);
  x('xdotool', ['windowfocus', '--sync', wid], env);
  // Past the repeat delay: S repeats into the window.
  await sleep(1000);
  x('xdotool', ['keyup', 's', 'ctrl'], env);
  // The page has had every repeat once it has a Shift tapped after them, unless a dialog took it.
  x('xdotool', ['key', 'shift'], env);
  await until(async () => otherWindows(env, wid).length > 0 || page.eval(`window.__ups.includes('ShiftLeft')`), `the release (${label})`);
  if (otherWindows(env, wid).length > 0) wrong.push(`${label}: a save dialog came up again`);
  else if (!(await page.eval(saveOver))) wrong.push(`${label}: a save began again`);
  await endSave(run, label);
}

// Return held over a visit of the focus to another program: held on the Theme button, it presses
// it once, also where it is released in the other program and also while the page is too busy to
// take key events meanwhile (a loaded machine), so that the web view hands it the repeats from
// before the visit only after it. Held in another program, then the focus moved to the window, it
// presses nothing. After each, a fresh Return presses the button.
async function returnHeldOverFocusChange(run, wrong) {
  const { page, env, wid } = run;
  const title = 'another program';
  const other = spawn('xmessage', ['-title', title, '-geometry', '+0+0', title], { env, stdio: 'ignore' });
  try {
    const otherWid = await until(() => x('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], env).split('\n')[0], title);
    const presses = () => page.eval(`window.__themePresses`);
    await page.eval(`(() => {
      if (window.__themePresses === undefined) {
        document.querySelector('button.theme').addEventListener('click', () => window.__themePresses++);
      }
      return true;
    })()`);
    // Keeps the page busy for 2.5 s from the next press of Return it takes.
    const busy = `(addEventListener('keydown', function busy(e) {
      if (!e.isTrusted || e.code !== 'Enter') return;
      removeEventListener('keydown', busy, true);
      for (const end = performance.now() + 2500; performance.now() < end; );
    }, true), true)`;
    const cases = [
      { what: 'Return held on the Theme button while the focus visits another program', pressed: wid, released: wid, expected: 1 },
      { what: "Return held on the busy page's Theme button while the focus visits another program", pressed: wid, released: wid, busy: true, expected: 1 },
      {
        what: "Return held on the busy page's Theme button, the focus gone to another program and back after the release there",
        pressed: wid,
        released: otherWid,
        busy: true,
        expected: 1,
      },
      { what: 'Return held in another program, then the focus moved to the Theme button', pressed: otherWid, released: wid, expected: 0 },
    ];
    for (const c of cases) {
      const label = `${lang}: ${c.what}`;
      await page.eval(`(window.__themePresses = 0, document.querySelector('button.theme').focus(), true)`);
      if (c.busy) await page.eval(busy);
      x('xdotool', ['windowfocus', '--sync', c.pressed], env);
      x('xdotool', ['keydown', 'Return'], env);
      if (c.busy) {
        // Past the repeat delay: repeats go to the window while the page cannot take them.
        await sleep(1200);
      } else if (c.pressed === wid) {
        await until(async () => (await presses()) > 0, `the press (${label})`);
      }
      x('xdotool', ['windowfocus', '--sync', c.pressed === wid ? otherWid : wid], env);
      if (c.released === wid) {
        x('xdotool', ['windowfocus', '--sync', wid], env);
        // Past the repeat delay: Return repeats into the window.
        await sleep(1000);
      }
      x('xdotool', ['keyup', 'Return'], env);
      await fence(run, `the release (${label})`);
      const n = await presses();
      if (n !== c.expected) wrong.push(`${label}: pressed ${n} times, not ${c.expected}`);
      x('xdotool', ['key', 'Return'], env);
      await fence(run, `a fresh Return (${label})`);
      if ((await presses()) !== n + 1) wrong.push(`${label}: a fresh Return after it pressed nothing`);
    }
  } finally {
    other.kill();
  }
  await until(() => otherWindows(env, wid).length === 0, `${title} gone`);
}

runWindowTest(
  'bw-held-',
  program,
  webDir,
  async (run) => {
    const { page, env } = run;
    await setLanguage(page, lang);
    // The repeat of a desktop's keyboard settings.
    x('xset', ['r', 'on'], env);
    x('xset', ['r', 'rate', '660', '25'], env);
    const wrong = [];
    try {
      for (const step of [
        returnHeldOnSave,
        letterHeldInSaveDialog,
        saveHeldOverClosedDialog,
        returnHeldOverFocusChange,
        returnHeldOnPicker,
        deleteHeldWithModifiers,
        returnHeldOnForget,
      ]) {
        await timed(step.name, () => step(run, wrong));
      }
    } finally {
      if (wrong.length > 0) console.error(`held keys:\n  ${wrong.join('\n  ')}`);
    }
    check(wrong.length === 0, `held keys:\n  ${wrong.join('\n  ')}`);
  },
  `window held keys test passed (${lang})`,
);
