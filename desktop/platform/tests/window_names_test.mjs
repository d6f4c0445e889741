// The real window started on a photo whose name is in Latin-1 bytes (not valid UTF-8), beside the
// photo whose name is its text with U+FFFD in place of the byte: the page shows the refusal as an
// open error and opens neither; the same file dropped on the window is refused alike.
//
//   node window_names_test.mjs PROGRAM DRAG_SOURCE WEB_DIR
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawn } from 'node:child_process';
import { InspectedPage, check, homeEnv, loadBundle, makePhoto, sleep, startInspected, startXvfb, stillRunning, tearDown, timed, until, x } from './webkit_page.mjs';

const [program, dragSource, webDir] = [2, 3, 4].map((i) => path.resolve(process.argv[i]));
// A net for a program that never gets there; a busy machine must not reach it.
const kPatience = 180000;

// The refusal, as the native side words it.
const header = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '../../app_state.hpp'), 'utf8');
const refusal = /kNameNotText =\s*"([^"]+)"/.exec(header)?.[1];

const run = { tmp: fs.mkdtempSync(path.join(os.tmpdir(), 'bw-names-')), log: '' };
// Node passes arguments as UTF-8 text: a shell hands a program the Latin-1 byte itself, the name
// alone or after the folder it runs in.
const latin1Arg = (prog, folder = '') => ['-c', `exec "$0" "${folder}$(printf 'Ferien_M\\374nchen.jpg')"`, prog];

/** Whichever the page shows first: the error notice or a photo. */
const errorOrPhoto = () =>
  stillRunning(run.app) ??
  run.page
    .eval(`({ error: document.querySelector('.toast[role=alert] .msg')?.textContent ?? null, photo: !!document.querySelector('.pane img.pic') })`)
    .then((s) => (s.error !== null || s.photo ? s : null));

function checkRefused(shown, what) {
  check(!shown.photo, `${what}: a photo opened: ${JSON.stringify(shown)}`);
  check(shown.error === `Error: Could not open: ${refusal}`, `${what}: the notice says ${JSON.stringify(shown.error)}`);
  console.log(`ok: ${what} is refused in words:`, shown.error);
}

async function main() {
  check(refusal, 'no kNameNotText in desktop/app_state.hpp');
  run.bundle = loadBundle(webDir);
  run.xvfb = await timed('X server and window manager', () => startXvfb(run.tmp));
  const env = homeEnv(run.tmp, run.xvfb.display);
  const photos = path.join(run.tmp, 'photos');
  fs.mkdirSync(photos);
  const replaced = path.join(photos, 'Ferien_M\uFFFDnchen.jpg');
  await makePhoto(replaced, ['-size', '96x64', 'gradient:red-blue'], env);
  fs.copyFileSync(replaced, Buffer.concat([Buffer.from(photos + '/'), Buffer.from('Ferien_M\xfcnchen.jpg', 'latin1')]));
  const started = await startInspected('/bin/sh', latin1Arg(program), env, (t) => (run.log += t), photos);
  run.app = started.app;
  run.page = await timed('page', () => InspectedPage.connect(run.bundle, started.port, run.app, kPatience));
  checkRefused(await timed('launch file', () => until(errorOrPhoto, 'the refusal or a photo', kPatience)), 'the launch file');
  const recent = await run.page.eval(`localStorage.getItem('vqm-recent')`);
  check(recent === null || JSON.parse(recent).length === 0, `the recent list holds ${recent}`);
  const titles = x('xdotool', ['search', '--name', '^Brindlewick', 'getwindowname', '%@'], env).split('\n');
  check(titles.includes('Brindlewick 0.9.51') && !titles.some((t) => t.includes('—')), `window titles ${JSON.stringify(titles)}`);
  console.log('ok: no photo opened, none remembered, the title names none');

  await run.page.eval(`document.querySelector('.toast[role=alert] button.x').click()`);
  await timed('drop', () => dropFile(env, photos));
  console.log('ok: no photo opened');
}

// Drags the Latin-1 named file in from another program. The drag's pace is the X server's and the
// two programs'; a drag that a busy moment lets fall before the window took it is made again.
async function dropFile(env, photos) {
  run.drag = spawn('/bin/sh', latin1Arg(dragSource, '$PWD/'), { cwd: photos, env, stdio: 'ignore' });
  try {
    const source = await until(() => stillRunning(run.drag, 'the drag source') ?? x('xdotool', ['search', '--name', '^drag source$'], env).split('\n')[0], 'the drag source', kPatience);
    const end = Date.now() + kPatience;
    for (;;) {
      stillRunning(run.app);
      x('xdotool', ['windowraise', source], env);
      await sleep(300);
      x('xdotool', ['mousemove', '60', '60', 'mousedown', '1'], env);
      for (const at of [70, 90, 120, 200, 400, 600, 800, 900]) {
        x('xdotool', ['mousemove', String(at), '500'], env);
        await sleep(100);
      }
      await sleep(300);
      x('xdotool', ['mouseup', '1'], env);
      const shown = await until(errorOrPhoto, 'the refusal or a photo', 20000).catch(() => null);
      if (shown) return checkRefused(shown, 'the dropped file');
      check(Date.now() < end, 'the drop was never taken');
    }
  } finally {
    run.drag.kill();
  }
}

main()
  .then(() => console.log('window names test passed'))
  .catch((e) => {
    console.error('FAIL:', e.message);
    if (run.log) console.error('program output:\n' + run.log.slice(-4000));
    process.exitCode = 1;
  })
  .finally(() => {
    tearDown(run);
    process.exit();
  });
