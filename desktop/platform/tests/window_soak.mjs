// A long editing session in the real window: a 22 MP photo, an 8-step chain, and then round after
// round of picking steps and moving their sliders (so draft and fit answers stream back), compare
// modes, dialogs, undo and redo, and now and then a save through the file dialog. Beside it the
// page keeps asking quick questions (the filter list, a folder), so that answers cross from the
// window to the page many times a second. The program must stay alive, answer every call, send a
// draft render while a slider moves, and its memory must level off. The first save lingers in its
// dialog with the page quiet, as a person choosing a name does, so its answer comes long after
// the call.
//
// Nothing here is judged by the clock: a slow machine makes fewer rounds in the same time, and the
// memory is compared by rounds done, not by seconds.
//
//   node window_soak.mjs PROGRAM WEB_DIR [SECONDS]
//
// SECONDS (else the environment's BW_SOAK_SECONDS) is the length of the editing part; 100 by
// default, and at least kMinRounds rounds. CTest passes the cache variable BW_SOAK_SECONDS
// (cmake -DBW_SOAK_SECONDS=900).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, chooseFilter, openPhotoWindow, pickerIds, sleep, tearDown, timed, until, x } from './webkit_page.mjs';

const program = path.resolve(process.argv[2]);
const webDir = path.resolve(process.argv[3]);
const seconds = Number(process.argv[4] ?? process.env.BW_SOAK_SECONDS ?? 100);
// Enough rounds that each third of the run holds a few memory samples.
const kMinRounds = 9;
// A net for a program that stops answering, not a measure of speed.
const kPatience = 180000;
const run = { tmp: fs.mkdtempSync(path.join(os.tmpdir(), 'bw-soak-')) };
let app = null;
let page = null;
let ended = null;
let editingSince = null;

function cleanup() {
  tearDown(run);
}

function alive() {
  if (ended) throw new Error(`the program ended: ${ended}`);
}

/** The program's own resident memory in MiB (not its web process's). */
function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : 0;
}

const frame = `new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))`;

/** Presses a key in the page the way the root's key handler sees it. */
function key(k, mods = {}) {
  return page.eval(`(() => {
    document.activeElement?.blur();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: ${JSON.stringify(k.key)}, code: ${JSON.stringify(k.code)},
      ctrlKey: ${!!mods.ctrl}, shiftKey: ${!!mods.shift}, bubbles: true, cancelable: true }));
    return true;
  })()`);
}

const chainLength = () => page.eval(`document.querySelectorAll('.steps.chain li[data-step]').length`);

// Eight steps of different filters, each added through the chain's "+" and the picker.
async function buildChain() {
  const ids = await pickerIds(page);
  check(ids.length >= 8, `only ${ids.length} filters in the picker`);
  for (let i = 0; i < 8; i++) {
    if (i > 0) {
      await page.eval(`(async () => { document.querySelector('button.addstep').click(); await ${frame}; })()`);
    }
    await chooseFilter(page, ids[(i * 5) % ids.length]);
    if (i > 0) await until(async () => (await chainLength()) === i + 1, `step ${i + 1}`, kPatience);
  }
}

// The page's calls by command: sent, answered (resolved or rejected), and the draft renders.
const calls = () => page.eval(`window.__soak`);

// Picks step `n` and drags each of its first sliders back and forth, the way a hand does: input
// events while moving, one change at the end. For each slider, whether no render was under way
// when its drag began, and how many draft renders the page sent while it moved: a drag that
// starts with nothing in flight must send one, however slow the renders are. The first drag waits
// until no render is under way, so every round has one such drag.
async function dragSliders(n, round) {
  return page.eval(`(async () => {
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const s = window.__soak;
    document.querySelector('.steps.chain li[data-step="${n}"]')?.click();
    await ${frame};
    const drags = [];
    const inFlight = () => (s.sent.render_base ?? 0) !== (s.answered.render_base ?? 0);
    while (inFlight()) await sleep(20);
    for (const el of [...document.querySelectorAll('.params input[type=range]')].slice(0, 3)) {
      const min = Number(el.min), max = Number(el.max);
      const idle = !inFlight();
      const drafts = s.drafts;
      for (let i = 0; i <= 12; i++) {
        const t = ((i + ${round}) % 13) / 12;
        el.value = String(min + (max - min) * (i % 2 ? t : 1 - t));
        el.dispatchEvent(new Event('input', { bubbles: true }));
        await sleep(25);
      }
      drags.push({ idle, drafts: s.drafts - drafts });
      el.dispatchEvent(new Event('change', { bubbles: true }));
    }
    return drags;
  })()`);
}

// A dialog of the page's own, opened and closed again.
async function pageDialog(round) {
  const keys = [{ key: 'F1', code: 'F1' }];
  await key(keys[round % keys.length]);
  await until(() => page.eval(`!!document.querySelector('.modal')`), 'a dialog', kPatience);
  await sleep(150);
  await key({ key: 'Escape', code: 'Escape' });
  await until(() => page.eval(`!document.querySelector('.modal')`), 'the dialog to close', kPatience);
}

// Ctrl+S, a new name in the file dialog, Enter; the file appears.
async function save(env, wid, folder, n, linger) {
  const before = new Set(fs.readdirSync(folder));
  x('xdotool', ['windowfocus', '--sync', wid], env);
  x('xdotool', ['key', 'ctrl+s'], env);
  const dialog = await until(
    () => x('xdotool', ['search', '--onlyvisible', '--name', '.'], env).split('\n').find((w) => w && w !== wid && x('xdotool', ['getwindowname', w], env) !== ''),
    'the save dialog',
    kPatience,
  );
  if (linger) await sleep(linger);
  x('xdotool', ['windowfocus', '--sync', dialog], env);
  x('xdotool', ['key', 'ctrl+a'], env);
  x('xdotool', ['type', '--delay', '5', `soak ${n}.jpg`], env);
  x('xdotool', ['key', 'Return'], env);
  const name = await until(() => fs.readdirSync(folder).find((f) => !before.has(f) && !f.startsWith('.') && !f.endsWith('.tmp')), 'the saved file', kPatience);
  return name;
}

async function main() {
  await timed('start', () =>
    openPhotoWindow(run, program, webDir, { screen: '1920x1080x24', name: 'big.jpg', photo: ['-size', '5600x4000', '-seed', '3', 'plasma:', '-quality', '90'], patience: kPatience }),
  );
  ({ app, page } = run);
  const { env, wid, photos, photo } = run;
  app.on('exit', (code, signal) => (ended = signal ? `killed by ${signal}` : `exit code ${code}`));

  // Counts the page's calls by command as they are sent and as they are answered.
  await page.eval(`(() => {
    const port = window.webkit.messageHandlers.brindlewick;
    const post = port.postMessage.bind(port);
    const s = (window.__soak = { sent: {}, answered: {}, drafts: 0 });
    port.postMessage = (text) => {
      let m = {};
      try {
        m = JSON.parse(text);
      } catch {}
      const name = m.command ?? m.op ?? 'other';
      s.sent[name] = (s.sent[name] ?? 0) + 1;
      if (name === 'render_base' && m.args?.tier === 'draft') s.drafts++;
      const answered = () => (s.answered[name] = (s.answered[name] ?? 0) + 1);
      const p = post(text);
      p.then(answered, answered);
      return p;
    };
    return true;
  })()`);
  // A save would replace only a regular file: the window asks the same as the bridge.
  const exists = await page.eval(`Promise.all([${JSON.stringify(photo)}, ${JSON.stringify(photos)}, ${JSON.stringify(photo + '.none')}]
    .map((p) => window.__brindlewick.fileExists(p)))`);
  check(JSON.stringify(exists) === '[true,false,false]', `fileExists of a file, a folder, a missing file: ${JSON.stringify(exists)}`);
  // What the window refuses, as the page script would read it, answered at once or later.
  const refused = await page.eval(`Promise.all(${JSON.stringify([
    '{"op":"nope"}',
    '{"op":"invoke"}',
    '{"op":"invoke","command":"Open_image"}',
    '{"op":"fileExists","path":"a\\u0000b"}',
    '{"op":"invoke","command":"set_preview_size","args":{"edge":"1600"}}',
    'not json',
  ])}.map((t) => window.webkit.messageHandlers.brindlewick.postMessage(t)
    .then((v) => JSON.parse(v), (e) => JSON.parse(e.message)).then((a) => a.ok === false && a.error)))`);
  const expected = ['operation nope is not allowed', 'malformed platform call', 'Command Open_image not found', 'the path holds a NUL character'];
  check(
    expected.every((e, i) => refused[i] === e) && String(refused[4]).startsWith('invalid args `edge` for command `set_preview_size`: ') && refused[5] === 'malformed platform call',
    `refusals: ${JSON.stringify(refused)}`,
  );

  await timed('chain', () => buildChain());
  check((await chainLength()) === 8, 'the chain has not 8 steps');
  console.log('ok: a 22 MP photo with 8 steps');

  const start = Date.now();
  editingSince = start;
  // Memory samples by the round they fall in: every 2 s and at the end of each round.
  const samples = [];
  let round = 0;
  // An export holds the whole picture for a moment: its peak is no growth, so saves go unsampled.
  let saving = false;
  const sample = () => {
    if (!ended && !saving) samples.push({ round, t: (Date.now() - start) / 1000, rss: rssMiB(app.pid) });
  };
  const sampler = setInterval(sample, 2000);
  const drags = [];
  let saves = 0;
  let lastSave = start - 130000;
  // The quick questions, as fast as they are answered, until the editing ends.
  await page.eval(`(() => {
    window.__soakChat = async () => {
      const b = window.__brindlewick;
      window.__soakChatter = true;
      while (window.__soakChatter) {
        await b.invoke('filters_schema');
        await b.invoke('dir_exists', { path: '/' });
        await b.invoke('engine_version');
      }
    };
    window.__soakChat();
    return true;
  })()`);
  while (Date.now() - start < seconds * 1000 || round < kMinRounds) {
    alive();
    drags.push(...(await dragSliders(round % 8, round)));
    const modes = ['2', '3', '1'];
    await key({ key: modes[round % 3], code: `Digit${modes[round % 3]}` });
    if (round % 4 === 1) await key({ key: 'z', code: 'KeyZ' }, { ctrl: true });
    if (round % 4 === 2) await key({ key: 'y', code: 'KeyY' }, { ctrl: true });
    if (round % 6 === 3) await key({ key: 'h', code: 'KeyH' });
    if (round % 6 === 5) await key({ key: 'j', code: 'KeyJ' });
    if (round % 5 === 4) await pageDialog(round);
    if (Date.now() - lastSave > 150000) {
      await key({ key: '1', code: 'Digit1' });
      const first = saves === 0;
      if (first) await page.eval(`(window.__soakChatter = false, true)`).then(() => sleep(500));
      saving = true;
      const name = await save(env, wid, photos, ++saves, first ? 13000 : 0);
      await until(async () => {
        const c = await calls();
        return (c.sent.export_jpeg ?? 0) === (c.answered.export_jpeg ?? 0);
      }, 'the save to be answered', kPatience);
      saving = false;
      if (first) await page.eval(`(window.__soakChat(), true)`);
      lastSave = Date.now();
      console.log(`saved ${name}`);
    }
    alive();
    sample();
    round++;
  }
  clearInterval(sampler);
  alive();

  // Every call the page made is answered, however long the last ones take.
  await page.eval(`(window.__soakChatter = false, true)`);
  const unanswered = (c) => Object.keys(c.sent).filter((k) => c.sent[k] !== (c.answered[k] ?? 0));
  const answered = await until(async () => {
    const c = await calls();
    return unanswered(c).length === 0 && c;
  }, 'every call to be answered', kPatience).catch(async (e) => {
    const c = await calls();
    throw new Error(`calls left unanswered: ${unanswered(c).map((k) => `${k} ${c.sent[k] - (c.answered[k] ?? 0)} of ${c.sent[k]}`).join(', ')} (${e.message})`);
  });
  const total = Object.values(answered.sent).reduce((a, b) => a + b, 0);
  console.log(`page calls: ${JSON.stringify(answered.sent)}; ${answered.drafts} draft renders`);
  console.log(`ok: all ${total} calls answered`);

  // Renders stream: a drag that began with no render under way sent a draft render while it moved.
  const free = drags.filter((d) => d.idle);
  const stuck = free.filter((d) => d.drafts === 0).length;
  console.log(`drags ${drags.length}, ${free.length} begun with no render under way`);
  check(free.length >= round, `only ${free.length} of ${round} rounds began a drag with no render under way`);
  check(stuck === 0, `the renders did not stream: ${stuck} of ${free.length} drags begun with no render under way sent no draft render`);
  console.log('ok: draft renders stream while the sliders move');

  // The memory levels off: the last third of the rounds holds no more than the middle third did,
  // give or take the caches' churn (medians, so one busy moment is no trend).
  const third = (i) => samples.filter((x) => x.round >= (i * round) / 3 && x.round < ((i + 1) * round) / 3).map((x) => x.rss);
  const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
  const [mid, last] = [third(1), third(2)];
  const rss = samples.map((x) => `r${x.round} ${x.t.toFixed(0)}s ${x.rss.toFixed(0)}`).join(', ');
  console.log(`rounds ${round} in ${((Date.now() - start) / 1000).toFixed(0)} s, saves ${saves}; RSS MiB: ${rss}`);
  check(mid.length >= 3 && last.length >= 3, `too few memory samples: ${mid.length} and ${last.length}`);
  const [before, after] = [median(mid), median(last)];
  check(after - before < Math.max(64, before * 0.1), `the memory keeps growing: ${before.toFixed(0)} MiB then ${after.toFixed(0)} MiB`);
  console.log(`ok: memory levels off (median ${before.toFixed(0)} MiB, then ${after.toFixed(0)} MiB)`);
  console.log(`ok: alive after ${round} rounds of editing`);
}

main()
  .then(() => {
    cleanup();
    console.log('window soak passed');
    process.exit(0);
  })
  .catch(async (e) => {
    // A lost inspector usually means the program died: let its end be told.
    if (app && !ended) await until(() => ended, 'the end', 2000).catch(() => {});
    console.error(`FAIL: ${e.message}`);
    if (ended) console.error(`the program ended: ${ended}`);
    if (editingSince) console.error(`after ${((Date.now() - editingSince) / 1000).toFixed(0)} s of editing`);
    if (run.log) console.error(`--- program output (last part):\n${run.log.slice(-20000)}`);
    cleanup();
    process.exit(1);
  });
