// A save in flight in the real window (WebKitGTK under a virtual X server), on a photo large
// enough that its file takes seconds to write:
// - the window asked to close (as by the title bar's button) while the file is written waits for
//   it: with nothing unsaved then, the program ends with status 0 once the file is whole, asking
//   nothing; with an edit made during the save, the question about it comes only once the file is
//   whole, and each answer acts on that edit alone;
// - a photo dropped on the window while the save's dialog or the question about replacing a file
//   is up opens nothing: the file holds the picture of the photo the save began on;
// - a save while an entry of the filter picker or of the presets menu is highlighted, its picture
//   shown in the pane, writes the chain the chain list shows, and leaves nothing unsaved.
// The checks come in sections, each part (some sections) in a window of its own; a section after
// one that ended the program starts the program again:
//
//   node window_saving_test.mjs PROGRAM REQUEST_CLOSE DRAG_SOURCE WEB_DIR SECTION...
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  Hopeless, chooseFilter, check, frame, laps, makePhoto, nameInDialog, openPhotoWindow, otherWindows, pickInPage, press, screenshot, sleep, stillRunning, tearDown, timed, until, windowOrigin, x,
} from './webkit_page.mjs';

const [program, requestClose, dragSource, webDir] = [2, 3, 4, 5].map((i) => path.resolve(process.argv[i]));
const chosen = process.argv.slice(6);
// A net for a program that never gets there; a busy machine must not reach it.
const kPatience = 180000;
// The photo every window opens (A), and the other one dropped on it (C): another size and colour.
const kPhoto = { args: ['-size', '6000x4000', 'gradient:navy-orange', '-quality', '92'], width: 6000, height: 4000 };
const kOther = ['-size', '640x480', 'xc:#30c050', '-quality', '92'];
// The photo of the sections that need no slow save.
const kSmall = { args: ['-size', '1200x800', 'gradient:navy-orange', '-quality', '92'], width: 1200, height: 800 };
// Slow steps, so that the file is still being written when the close comes; each try after a
// save that was over too soon takes two more.
const kHeavy = ['motion_blur', 'risograph', 'halftone', 'kaleidoscope', 'little_planet', 'lens_flare'];
const kTries = 3;

// What the page shows of a save: its dialog or question is up or its file written (`saving`), the
// file written ("Saving…": `writing`).
const saveState = `(() => {
  const b = document.querySelector('button.saveas');
  return { saving: b?.getAttribute('aria-disabled') === 'true', writing: b?.getAttribute('aria-busy') === 'true' };
})()`;
// The question about unsaved changes (the one about replacing a file shares its box).
const question = `.askbox:not(.replacebox)`;
// Records, as the page has them, each close request and each drop (with what the save showed
// then) and each time the question about unsaved changes comes up. The page's own listeners came
// first and have run when these do; what they changed is not drawn yet. One more listener for
// close requests changes nothing: the page's already keeps the window open.
const record = `(async () => {
  const state = () => ${saveState};
  window.__closes = [];
  window.__drops = [];
  window.__asked = [];
  await window.__brindlewick.listen('close-requested', () => window.__closes.push(state()));
  await window.__brindlewick.listen('drag-drop', (p) => window.__drops.push(p?.paths ?? null));
  new MutationObserver(() => {
    const q = document.querySelector('${question}');
    if (q && !q.__seen) {
      q.__seen = true;
      window.__asked.push(state());
    }
  }).observe(document.body, { childList: true, subtree: true });
  return true;
})()`;

// The window now open; the other photo, in a folder of its own; the photo's mean colour.
let run = null;
const otherDir = fs.mkdtempSync(path.join(os.tmpdir(), 'bw-saving-other-'));
const other = path.join(otherDir, 'other.jpg');
let photoMean = null;

const running = (proc) => proc.exitCode === null && proc.signalCode === null;

/** The open window on `photo`, or a new one when the last one's program ended or shows another. */
async function openWindow(photo = kPhoto) {
  if (run && running(run.app) && run.shown === photo) return run;
  if (run) tearDown(run);
  // `saved`: the names of the files saved beside the photo.
  run = { tmp: fs.mkdtempSync(path.join(os.tmpdir(), 'bw-saving-')), saved: new Set(), shown: photo };
  await timed('start', () => openPhotoWindow(run, program, webDir, { photo: photo.args, patience: kPatience }));
  await run.page.eval(record);
  if (photo === kPhoto) photoMean ??= decoded(run.photo).mean;
  return run;
}

/**
 * The JPEG decoded: its size, and its mean colour at an eighth of it. djpeg -strict fails on a
 * file cut short or broken; scaled, it still reads every scan.
 */
function decoded(file) {
  const ppm = execFileSync('djpeg', ['-strict', '-scale', '1/8', '-ppm', file], { maxBuffer: 256 << 20, stdio: ['ignore', 'pipe', 'pipe'] });
  const head = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.subarray(0, 40).toString('latin1'));
  check(head, `${file}: djpeg gave no 8-bit PPM`);
  const pixels = ppm.subarray(head[0].length);
  const sum = [0, 0, 0];
  for (let i = 0; i < pixels.length; i++) sum[i % 3] += pixels[i];
  const size = x('identify', ['-ping', '-format', '%w %h', file]).split(' ').map(Number);
  return { width: size[0], height: size[1], mean: sum.map((s) => (3 * s) / pixels.length) };
}

/** The file is a whole JPEG of the photo's size. */
function whole(file) {
  check(fs.existsSync(file), `${path.basename(file)} was not written`);
  let d;
  try {
    d = decoded(file);
  } catch (e) {
    throw new Error(`${path.basename(file)} does not decode whole: ${String(e.stderr ?? e.message).trim()}`);
  }
  check(d.width === kPhoto.width && d.height === kPhoto.height, `${path.basename(file)} is ${d.width} × ${d.height}, not the photo's ${kPhoto.width} × ${kPhoto.height}`);
  return d;
}

/** Nothing but the photo and the files saved in its folder: no temporary file of a save is left. */
function onlyFiles(r) {
  const found = fs.readdirSync(r.photos).sort();
  const want = [path.basename(r.photo), ...r.saved].sort();
  check(JSON.stringify(found) === JSON.stringify(want), `the photos' folder holds ${JSON.stringify(found)}, not ${JSON.stringify(want)}`);
}

/** An empty chain, then `n` slow steps. */
async function chainOf(r, n) {
  while (await r.page.eval(`!!document.querySelector('.steps, button.addstep')`)) await chooseFilter(r.page, '');
  for (let i = 0; i < n; i++) {
    if (i > 0) await r.page.eval(`(document.querySelector('button.addstep').click(), true)`);
    await chooseFilter(r.page, kHeavy[i % kHeavy.length]);
  }
  await until(() => r.page.eval(`document.querySelectorAll('.steps .step[data-step]').length === ${n}`), `a chain of ${n} steps`, kPatience);
}

/** Waits for the title to mark nothing unsaved. */
const clean = (r) => until(() => !x('xdotool', ['getwindowname', r.wid], r.env).endsWith(' *'), 'nothing unsaved in the title', kPatience);

const saveOver = (r) => stillRunning(r.app) ?? r.page.eval(saveState).then((s) => !s.saving);

/**
 * The system's dialogs up over the window: the named windows on the screen other than its own. A
 * drop leaves a hidden one of 1 × 1 pixel off the screen.
 */
function dialogsUp(r) {
  return otherWindows(r.env, r.wid).filter((w) => {
    try {
      const g = geometry(r, w);
      return g.w > 1 && g.h > 1 && g.x + g.w > 0 && g.y + g.h > 0;
    } catch {
      // Gone since.
      return false;
    }
  });
}

/** Where a window is on the screen, as { x, y, w, h }. */
function geometry(r, w) {
  const info = execFileSync('xwininfo', ['-id', w], { env: r.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const v = (k) => Number(new RegExp(`${k}:\\s*(-?\\d+)`).exec(info)[1]);
  return { x: v('Absolute upper-left X'), y: v('Absolute upper-left Y'), w: v('Width'), h: v('Height') };
}

/**
 * Ctrl+S in the window, released once the system's save dialog is up, as a hand does (the dialog,
 * not the page, has the release); gives the dialog.
 */
async function saveDialog(r, label) {
  x('xdotool', ['windowfocus', '--sync', r.wid], r.env);
  x('xdotool', ['keydown', 'ctrl+s'], r.env);
  try {
    return await until(() => stillRunning(r.app) ?? dialogsUp(r)[0], `the save dialog (${label})`, kPatience);
  } finally {
    x('xdotool', ['keyup', 's', 'ctrl'], r.env);
  }
}

/** Saves under `name` and waits for the end of the save. */
async function saveAs(r, name) {
  await nameInDialog(r.env, r.wid, await saveDialog(r, name), name);
  r.saved.add(name);
  await until(async () => fs.existsSync(path.join(r.photos, name)) && (await saveOver(r)), `the save of ${name}`, kPatience);
}

/** A slider of the chain's active step moved to its other end, as a hand lets it go. */
const moveSlider = (r) =>
  r.page.eval(`(() => {
    const s = document.querySelector('.params input[type="range"]');
    s.value = s.value === s.min ? s.max : s.min;
    s.dispatchEvent(new Event('input', { bubbles: true }));
    s.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  })()`);

/**
 * Saves under `name` and asks the window to close while the page shows "Saving…", after `during`.
 * Gives what the save showed when the close reached the page; "over" when the save was over
 * before the close could be sent (none is); null when the program ended before the page could
 * tell.
 */
async function closeWhileWriting(r, name, during = async () => {}) {
  await r.page.eval(`(window.__asked.length = 0, window.__closes.length = 0, true)`);
  await nameInDialog(r.env, r.wid, await saveDialog(r, name), name);
  r.saved.add(name);
  const seen = await until(
    () => stillRunning(r.app) ?? r.page.eval(saveState).then((s) => (s.writing || !s.saving ? s : null)),
    `the file of ${name} being written`,
    kPatience,
  );
  if (!seen.writing || fs.existsSync(path.join(r.photos, name))) return 'over';
  await during();
  x(requestClose, [r.wid], r.env);
  return until(() => stillRunning(r.app) ?? r.page.eval(`window.__closes[0] ?? null`), 'the close request in the page', kPatience).catch((e) => {
    if (running(r.app)) throw e;
    return null;
  });
}

/** Waits for the program to end by itself, with no question about unsaved changes but `asked`. */
async function endsAsking(r, what, asked = 0) {
  await until(
    async () => {
      if (!running(r.app)) return true;
      const shown = await r.page.eval(`window.__asked`).catch(() => []);
      if (shown.length > asked) throw new Hopeless(`the window asked about unsaved changes (the save showing ${JSON.stringify(shown.at(-1))})`);
      return false;
    },
    `the program to end (${what})`,
    kPatience,
  );
  check(r.app.exitCode === 0, `the program ended with ${r.app.signalCode ?? r.app.exitCode}, not 0 (${what})`);
}

/** A save that was over too soon: its file goes, and the next try has a longer chain. */
async function overTooSoon(r, name, tries, steps) {
  await until(() => saveOver(r), 'the end of the save', kPatience);
  fs.rmSync(path.join(r.photos, name), { force: true });
  r.saved.delete(name);
  tooSoon(tries, steps);
}

/** A save over before the close came tests nothing: said in the log, and tried again. */
function tooSoon(tries, steps) {
  check(tries + 1 < kTries, `the save was over before the close came in each of ${kTries} tries, the last with ${steps} slow steps`);
  console.log(`note: the save was over before the close came (${steps} slow steps); again with ${steps + 2}`);
}

// The close while the file is written, nothing unsaved (`clean`: the chain saved once before) or
// the chain's edits in this save (`edited`): the program ends once the file is whole, asking nothing.
async function closeWhenWritten(kind) {
  for (let tries = 0; ; tries++) {
    const steps = 3 + 2 * tries;
    const r = await openWindow();
    const lap = laps(kind);
    await chainOf(r, steps);
    lap(`a chain of ${steps}`);
    if (kind === 'clean') {
      await saveAs(r, `saved-${tries}.jpg`);
      await clean(r);
      lap('saved once');
    }
    const name = `${kind}-${tries}.jpg`;
    const at = await closeWhileWriting(r, name);
    lap('saved and closed');
    if (at === 'over') {
      await overTooSoon(r, name, tries, steps);
      continue;
    }
    if (at && !at.writing) {
      // Nothing is unsaved after the save: the late close ends the program.
      await until(() => !running(r.app), 'the program to end', kPatience);
      tooSoon(tries, steps);
      continue;
    }
    await endsAsking(r, kind);
    lap('the program ended');
    whole(path.join(r.photos, name));
    onlyFiles(r);
    if (at === null) {
      // All as it should be, but the program ended before the page could tell whether the file
      // was still being written when the close came.
      tooSoon(tries, steps);
      continue;
    }
    console.log(`ok: ${kind}: closed while the file was written, the program ended with status 0 once it was whole, asking nothing`);
    return;
  }
}

const answerButton = { resave: 1, dontsave: 2, cancel: 3 };

// The close while the file is written, with a slider moved after the save began: the question
// comes once the file is whole, and the answer ("Save": `resave`, "Don't save": `dontsave`,
// `cancel`) acts on that edit alone.
async function askWhenWritten(answer) {
  for (let tries = 0; ; tries++) {
    const steps = 3 + 2 * tries;
    const r = await openWindow();
    const lap = laps(answer);
    await chainOf(r, steps);
    lap(`a chain of ${steps}`);
    const name = `${answer}-${tries}.jpg`;
    const file = path.join(r.photos, name);
    const at = await closeWhileWriting(r, name, () => moveSlider(r));
    lap('saved, edited and closed');
    if (at === 'over') {
      await overTooSoon(r, name, tries, steps);
      continue;
    }
    check(at !== null, `the program ended (${r.app.signalCode ?? r.app.exitCode}) with the slider's edit unsaved`);
    const asked = await until(() => stillRunning(r.app) ?? r.page.eval(`window.__asked[0] ?? null`), 'the question about the edit', kPatience);
    lap('the question');
    if (!at.writing) {
      // The edit is unsaved, so the late close asks at once: kept, and tried again.
      await r.page.eval(`(document.querySelector('${question} .askbtns button:nth-child(${answerButton.cancel})').click(), true)`);
      await overTooSoon(r, name, tries, steps);
      continue;
    }
    check(!asked.writing, `the question came while the file was still being written (the save showing ${JSON.stringify(asked)})`);
    whole(file);
    onlyFiles(r);
    // Clicked once the inspector has its answer: the program may end at once.
    await r.page.eval(`(setTimeout(() => document.querySelector('${question} .askbtns button:nth-child(${answerButton[answer]})').click()), true)`);
    if (answer === 'cancel') {
      await until(
        () => stillRunning(r.app) ?? r.page.eval(`!${saveState}.saving && !document.querySelector('.modal') && !document.querySelector('main.content').inert`),
        'the window back to editing',
        kPatience,
      );
      check(x('xwininfo', ['-id', r.wid], r.env).includes('Map State: IsViewable'), 'the window is no longer shown');
      check(x('xdotool', ['getwindowname', r.wid], r.env).endsWith(' *'), 'the title no longer marks the edit unsaved');
      check((await r.page.eval(`window.__asked.length`)) === 1, 'the question came more than once');
      onlyFiles(r);
      console.log('ok: cancel: the question came once the file was whole; "Cancel" keeps the window, the edit unsaved');
    } else if (answer === 'dontsave') {
      await endsAsking(r, '"Don\'t save"', 1);
      whole(file);
      onlyFiles(r);
      console.log('ok: dontsave: the question came once the file was whole; "Don\'t save" ends the program with status 0');
    } else {
      const second = `${answer}-${tries}-again.jpg`;
      const dialog = await until(() => stillRunning(r.app) ?? dialogsUp(r)[0], 'the second save dialog', kPatience);
      await nameInDialog(r.env, r.wid, dialog, second);
      r.saved.add(second);
      await endsAsking(r, 'the second save', 1);
      whole(file);
      whole(path.join(r.photos, second));
      onlyFiles(r);
      console.log('ok: resave: the question came once the file was whole; "Save" saves again and the program ends with status 0 once that file is whole');
    }
    return;
  }
}

/** A point of the main window that `over` (X windows) leave uncovered, with a margin. */
function uncovered(r, over) {
  const rect = (w) => geometry(r, w);
  const main = rect(r.wid);
  // Room for the frames a window manager puts around the windows.
  const covers = over.map(rect).map((c) => ({ x: c.x - 40, y: c.y - 60, w: c.w + 80, h: c.h + 100 }));
  const inset = 40;
  const xs = [main.x + inset, main.x + main.w / 2, main.x + main.w - inset];
  const ys = [main.y + main.h - inset, main.y + inset, main.y + main.h / 2];
  for (const py of ys) {
    for (const px of xs) {
      if (!covers.some((c) => px >= c.x && px < c.x + c.w && py >= c.y && py < c.y + c.h)) return [Math.round(px), Math.round(py)];
    }
  }
  throw new Error(`no part of the window ${JSON.stringify(main)} is uncovered by ${JSON.stringify(covers)}`);
}

/**
 * Drags the other photo in from another program onto a part of the main window that `over` leave
 * uncovered, until the page has the drop. The drag's pace is the X server's and the two programs';
 * a drag that a busy moment lets fall before the window took it is made again.
 */
async function dropOther(r, over) {
  await r.page.eval(`(window.__drops.length = 0, true)`);
  const drag = spawn(dragSource, [other], { env: r.env, stdio: ['ignore', 'pipe', 'pipe'] });
  drag.stdout.on('data', (d) => (r.log += d));
  drag.stderr.on('data', (d) => (r.log += d));
  try {
    const source = await until(() => stillRunning(drag, 'the drag source') ?? x('xdotool', ['search', '--name', '^drag source$'], r.env).split('\n')[0], 'the drag source', kPatience);
    const [tx, ty] = uncovered(r, over);
    const end = Date.now() + kPatience;
    for (;;) {
      stillRunning(r.app);
      x('xdotool', ['windowraise', source], r.env);
      await sleep(300);
      x('xdotool', ['mousemove', '60', '60', 'mousedown', '1'], r.env);
      for (const f of [0.02, 0.05, 0.1, 0.2, 0.4, 0.6, 0.8, 0.95, 1]) {
        x('xdotool', ['mousemove', String(Math.round(60 + (tx - 60) * f)), String(Math.round(60 + (ty - 60) * f))], r.env);
        await sleep(100);
      }
      await sleep(300);
      x('xdotool', ['mouseup', '1'], r.env);
      const drops = await until(() => r.page.eval(`window.__drops.length > 0 && window.__drops`), 'the drop', 20000).catch(() => null);
      if (drops) {
        check(drops.every((d) => JSON.stringify(d) === JSON.stringify([other])), `the page had the drops ${JSON.stringify(drops)}`);
        return;
      }
      check(Date.now() < end, 'the drop was never taken');
    }
  } finally {
    drag.kill();
    await until(() => {
      try {
        x('xdotool', ['search', '--name', '^drag source$'], r.env);
        return false;
      } catch {
        // xdotool finds none.
        return true;
      }
    }, 'the drag source gone', kPatience);
  }
}

/** `file` holds the photo's picture, and the page still shows the photo, with nothing unsaved. */
async function stillThePhoto(r, file, what) {
  const wrong = [];
  const d = decoded(file);
  if (d.width !== kPhoto.width || d.height !== kPhoto.height) wrong.push(`the file is ${d.width} × ${d.height}, not the photo's ${kPhoto.width} × ${kPhoto.height}`);
  if (d.mean.some((m, i) => Math.abs(m - photoMean[i]) >= 8)) wrong.push(`the file's mean colour is ${d.mean.map(Math.round)}, not the photo's ${photoMean.map(Math.round)}`);
  const shown = await r.page.eval(`document.querySelector('.status')?.textContent.trim()`);
  if (!shown.startsWith(`${kPhoto.width} × ${kPhoto.height}`)) wrong.push(`the status line says ${JSON.stringify(shown)}`);
  const title = x('xdotool', ['getwindowname', r.wid], r.env);
  if (title !== `Brindlewick 0.9.51 — ${path.basename(r.photo)}`) wrong.push(`the window is titled ${JSON.stringify(title)}`);
  check(wrong.length === 0, `${what}:\n  ${wrong.join('\n  ')}`);
}

// The other photo dropped while the save's dialog is up, then the dialog answered.
async function dropDuringDialog() {
  const r = await openWindow();
  await chainOf(r, 0);
  await clean(r);
  const name = 'during-dialog.jpg';
  const dialog = await saveDialog(r, name);
  await dropOther(r, [dialog]);
  await nameInDialog(r.env, r.wid, dialog, name);
  r.saved.add(name);
  await until(async () => fs.existsSync(path.join(r.photos, name)) && (await saveOver(r)), `the save of ${name}`, kPatience);
  await stillThePhoto(r, path.join(r.photos, name), 'dropped during the dialog');
  onlyFiles(r);
  console.log('ok: dialog: a photo dropped while the save dialog is up opens nothing; the file holds the photo the save began on');
}

// The other photo dropped while the page asks "Replace the file?" (a name typed without ".jpg"
// whose file exists: it holds the other photo's picture until replaced), then "Replace".
async function dropDuringQuestion() {
  const r = await openWindow();
  await chainOf(r, 0);
  const taken = path.join(r.photos, 'taken.jpg');
  fs.copyFileSync(other, taken);
  r.saved.add('taken.jpg');
  await nameInDialog(r.env, r.wid, await saveDialog(r, 'taken'), 'taken');
  await until(() => stillRunning(r.app) ?? (dialogsUp(r).length === 0 && r.page.eval(`!!document.querySelector('.replacebox')`)), 'the question about replacing', kPatience);
  const before = fs.statSync(taken);
  await dropOther(r, []);
  check(await r.page.eval(`!!document.querySelector('.replacebox')`), 'the question went with the drop');
  await r.page.eval(`(document.querySelector('.replacebox .askbtns button.primary').click(), true)`);
  await until(async () => fs.statSync(taken).ino !== before.ino && (await saveOver(r)), 'the file replaced', kPatience);
  await stillThePhoto(r, taken, 'dropped during the question');
  onlyFiles(r);
  console.log('ok: replace: a photo dropped while the page asks about replacing opens nothing; the file holds the photo the save began on');
}

/** The mean colour of the middle of the result pane as the screen shows it. */
async function paneOnScreen(r) {
  const box = await r.page.eval(`(() => { const b = document.querySelector('.pane img.pic.result').getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; })()`);
  const [wx, wy] = windowOrigin(r.env, r.wid);
  const shot = screenshot(r.bundle, r.env);
  const x0 = Math.round(wx + box[0] + box[2] / 4);
  const y0 = Math.round(wy + box[1] + box[3] / 4);
  const [w, h] = [Math.round(box[2] / 2), Math.round(box[3] / 2)];
  const sum = [0, 0, 0];
  for (let y = y0; y < y0 + h; y++) {
    for (let i = (y * shot.width + x0) * 4, end = i + w * 4; i < end; i += 4) for (let c = 0; c < 3; c++) sum[c] += shot.data[i + c];
  }
  return sum.map((v) => v / (w * h));
}

const apart = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));
const rgb = (m) => m.map(Math.round).join('/');

/** Waits for the pane to show `want` (within 6 of each channel) or, with `far`, to differ from it by more than 24. */
async function paneShows(r, want, what, far = false) {
  let seen = null;
  try {
    return await until(
      async () => {
        stillRunning(r.app);
        seen = await paneOnScreen(r);
        return far ? apart(seen, want) > 24 && seen : apart(seen, want) < 6 && seen;
      },
      `${what} on screen`,
      kPatience,
    );
  } catch (e) {
    throw new Error(`${e.message}; the pane's mean colour ${seen ? rgb(seen) : 'never read'}, against ${rgb(want)}`);
  }
}

/**
 * The chain as the page reads it: the rows of the chain list (shown from two steps on) and the
 * picker's button, which names the active step's filter.
 */
const chainRows = (r) =>
  r.page.eval(`(() => {
    const b = document.querySelector('button.picker');
    return [...[...document.querySelectorAll('.steps .step[data-step] .steplabel')].map((l) => l.textContent.trim()), b.getAttribute('aria-label') || b.textContent.trim()];
  })()`);

/** A chain of one step of `id` at its defaults, made anew: the document has it unsaved. Gives how the chain reads. */
async function oneStep(r, id) {
  await chainOf(r, 0);
  const name = await r.page.eval(`(${pickInPage})(${JSON.stringify(id)})`);
  const rows = await until(async () => {
    const now = await chainRows(r);
    return JSON.stringify(now) === JSON.stringify([name]) && now;
  }, `a chain of one step, ${name}`, kPatience);
  await until(() => x('xdotool', ['getwindowname', r.wid], r.env).endsWith(' *'), 'the title to mark the new chain unsaved', kPatience);
  return rows;
}

/**
 * Ctrl+S while the entry `highlight` highlights shows its picture in the pane (other than the
 * chain's), a name, Return. Gives the file's mean colour, the pane's while the entry was
 * highlighted, the entry's name and what is wrong: a file not of the photo's size, a title that
 * marks the photo unsaved, a chain that no longer reads `rows`.
 */
async function saveWhileHighlighted(r, name, chain, rows, highlight, still) {
  const hovered = await highlight();
  const shown = await paneShows(r, chain, `the highlighted entry's picture`, true);
  check(await r.page.eval(still), `the entry is no longer highlighted once its picture is on screen`);
  const dialog = await saveDialog(r, name);
  // The dialog came up over an unchanged page: the entry was highlighted when the save began.
  check(await r.page.eval(still), `the entry was no longer highlighted once the save dialog was up`);
  await nameInDialog(r.env, r.wid, dialog, name);
  r.saved.add(name);
  await until(async () => fs.existsSync(path.join(r.photos, name)) && (await saveOver(r)), `the save of ${name}`, kPatience);
  const wrong = [];
  const d = decoded(path.join(r.photos, name));
  if (d.width !== kSmall.width || d.height !== kSmall.height) wrong.push(`the file is ${d.width} × ${d.height}, not ${kSmall.width} × ${kSmall.height}`);
  await clean(r).catch(() => wrong.push(`the title marks the photo unsaved: ${JSON.stringify(x('xdotool', ['getwindowname', r.wid], r.env))}`));
  const after = await chainRows(r);
  if (JSON.stringify(after) !== JSON.stringify(rows)) wrong.push(`the chain reads ${JSON.stringify(after)}, not ${JSON.stringify(rows)}`);
  return { mean: d.mean, shown, hovered, wrong };
}

// A chain of one step (the black-and-white mixer); then, each with the chain made anew (unsaved),
// a save while the filter picker, opened and moved by the keys, highlights another filter, and one
// while the pointer rests on a preset of the step's filter with a tint in the presets menu; last,
// the same save with nothing highlighted. The first two files hold the last one's picture, not the
// highlighted entry's; each save leaves nothing unsaved and the chain as it was.
async function saveWhileHovering() {
  const r = await openWindow(kSmall);
  const lap = laps('hover');
  // Out of the way: a pointer that moves over the picker's list highlights a row itself.
  x('xdotool', ['mousemove', '0', '0'], r.env);
  // A preset of the mixer with a strong tint, for the presets menu.
  await chainOf(r, 0);
  await chooseFilter(r.page, 'bw_mixer');
  await r.page.eval(`(async () => {
    document.querySelector('input[data-param="tint_on"]').click();
    await ${frame};
    const s = document.querySelector('input[data-param="tint_sat"]');
    s.value = s.max;
    s.dispatchEvent(new Event('input', { bubbles: true }));
    s.dispatchEvent(new Event('change', { bubbles: true }));
    document.querySelector('button.pmbtn').click();
    await ${frame};
    const input = document.querySelector('.presetmenu .pmsave input');
    input.value = 'Toned';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await ${frame};
    document.querySelector('.presetmenu .pmok').click();
    await ${frame};
    document.querySelector('button.pmbtn').click();
    return true;
  })()`);
  await until(() => r.page.eval(`!document.querySelector('.presetmenu') && JSON.parse(localStorage.getItem('vqm-presets') ?? '[]').some((p) => p.name === 'Toned')`), 'the preset saved', kPatience);
  lap('the preset');

  const rows = await oneStep(r, 'bw_mixer');
  // The chain's own picture: grey.
  const chain = await until(
    async () => {
      const m = await paneOnScreen(r);
      return Math.max(...m) - Math.min(...m) < 6 && m;
    },
    `the chain's grey picture on screen`,
    kPatience,
  );
  lap('the chain');
  const wrong = [];
  const results = [];

  // The picker from the keys: Down opens it on the step's filter, and each Down after moves on.
  const target = 'split_tone';
  const picked = `!!document.querySelector('.pickerlist .opt.active[data-id="${target}"]')`;
  const inPicker = await saveWhileHighlighted(
    r,
    'picker.jpg',
    chain,
    rows,
    async () => {
      await r.page.eval(`(document.querySelector('button.picker').focus(), true)`);
      await press(r.page, r.env, r.wid, 'Down', 'ArrowDown');
      check(await r.page.eval(`!!document.querySelector('.pickerlist')`), 'Down on the picker opened no list');
      const count = await r.page.eval(`document.querySelectorAll('.pickerlist .opt').length`);
      for (let i = 0; i < count && !(await r.page.eval(picked)); i++) await press(r.page, r.env, r.wid, 'Down', 'ArrowDown');
      check(await r.page.eval(picked), `Down never highlighted ${target} in the picker`);
      return r.page.eval(`document.querySelector('.pickerlist .opt.active').textContent.trim()`);
    },
    `${picked} && document.activeElement === document.querySelector('button.picker')`,
  );
  results.push({ what: `the picker highlighting ${JSON.stringify(inPicker.hovered)}`, ...inPicker });
  await press(r.page, r.env, r.wid, 'Escape', 'Escape');
  await until(() => r.page.eval(`!document.querySelector('.pickerlist')`), 'the picker closed by Escape', kPatience);
  await paneShows(r, chain, `the chain's picture after Escape`);
  const escaped = await chainRows(r);
  if (JSON.stringify(escaped) !== JSON.stringify(rows)) wrong.push(`after Escape on the picker the chain reads ${JSON.stringify(escaped)}, not ${JSON.stringify(rows)}`);
  if (x('xdotool', ['getwindowname', r.wid], r.env).endsWith(' *')) wrong.push('after Escape on the picker the title marks the photo unsaved');
  lap('the picker');

  // The presets menu: the pointer resting on the preset shows it.
  await oneStep(r, 'bw_mixer');
  await paneShows(r, chain, `the chain's picture made anew`);
  const entry = `[...document.querySelectorAll('.presetmenu .pmname')].find((b) => b.textContent.trim() === 'Toned')`;
  const inMenu = await saveWhileHighlighted(
    r,
    'presets.jpg',
    chain,
    rows,
    async () => {
      await r.page.eval(`(document.querySelector('button.pmbtn').click(), true)`);
      await until(() => r.page.eval(`!!(${entry})`), 'the preset in the presets menu', kPatience);
      const at = await r.page.eval(`(() => { const b = (${entry}).getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; })()`);
      const [wx, wy] = windowOrigin(r.env, r.wid);
      x('xdotool', ['mousemove', String(Math.round(wx + at[0])), String(Math.round(wy + at[1]))], r.env);
      await until(() => r.page.eval(`(${entry}).matches(':hover')`), 'the pointer on the preset', kPatience);
      return 'Toned';
    },
    `!!document.querySelector('.presetmenu') && (${entry}).matches(':hover')`,
  );
  results.push({ what: 'the presets menu under the pointer on "Toned"', ...inMenu });
  await press(r.page, r.env, r.wid, 'Escape', 'Escape');
  await until(() => r.page.eval(`!document.querySelector('.presetmenu')`), 'the presets menu closed by Escape', kPatience);
  x('xdotool', ['mousemove', '0', '0'], r.env);
  await paneShows(r, chain, `the chain's picture after Escape`);
  lap('the presets menu');

  // The same chain saved with nothing highlighted.
  await saveAs(r, 'plain.jpg');
  const plain = decoded(path.join(r.photos, 'plain.jpg')).mean;
  lap('the plain save');
  for (const res of results) {
    if (apart(res.mean, plain) >= 4) res.wrong.push(`the file's mean colour is ${rgb(res.mean)}, not the chain's ${rgb(plain)} (the highlighted entry showed ${rgb(res.shown)} in the pane)`);
    if (res.wrong.length) wrong.push(`saved with ${res.what}:\n    ${res.wrong.join('\n    ')}`);
  }
  onlyFiles(r);
  check(wrong.length === 0, `a save while an entry is highlighted:\n  ${wrong.join('\n  ')}`);
  console.log(`ok: hover: a save while the picker or the presets menu shows an entry writes the chain (${rgb(plain)}, the entries showing ${results.map((res) => rgb(res.shown)).join(' and ')}), and leaves nothing unsaved`);
}

const sections = {
  clean: () => closeWhenWritten('clean'),
  edited: () => closeWhenWritten('edited'),
  resave: () => askWhenWritten('resave'),
  dontsave: () => askWhenWritten('dontsave'),
  cancel: () => askWhenWritten('cancel'),
  dialog: () => dropDuringDialog(),
  replace: () => dropDuringQuestion(),
  hover: () => saveWhileHovering(),
};

(async () => {
  check(chosen.length > 0, `no section: ${Object.keys(sections).join(', ')}`);
  for (const name of chosen) check(name in sections, `no section ${name}: ${Object.keys(sections).join(', ')}`);
  await makePhoto(other, kOther, process.env);
  for (const name of chosen) await timed(name, sections[name]);
})()
  .then(() => console.log(`window saving test passed (${chosen.join(', ')})`))
  .catch((e) => {
    console.error('FAIL:', e.message);
    if (run?.log) console.error('program output:\n' + run.log.slice(-4000));
    process.exitCode = 1;
  })
  .finally(() => {
    if (run) tearDown(run);
    fs.rmSync(otherDir, { recursive: true, force: true });
    // Requests the ended program never answered keep their timers.
    process.exit();
  });
