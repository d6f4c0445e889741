// The sidebar's controls in the real window (WebKitGTK under a virtual X server), with real keys
// and pointer: every filter name of the catalogue shows whole on the picker button in English and
// Russian, and a preset's name after it shows whole or ends in "…" and is read whole in the
// button's hint; "+" pressed from the keyboard leaves the focus on the picker; and the focus goes
// back to what opened the system's save dialog, however the dialog closes. Each time the next Tab
// goes on from where the focus is. Names a user may type (accents over capitals, marks below the
// line, stacked marks, emoji, right-to-left, one long word) show every glyph inside the button's
// clip; and controls that go or are disabled under the focus hand it on, never to the page, even a
// notice that closes on its timer. Keys that move the focus show where it went, as Tab does. A save
// keeps the focus on what began it through the question about replacing a file, and no key is
// lost after a system dialog or while held. The checks come in sections, each run in a window of
// its own, so that they run side by side:
//
//   node window_controls_test.mjs PROGRAM WEB_DIR SECTION... [-- LANG...]
import fs from 'node:fs';
import path from 'node:path';
import * as harness from './webkit_page.mjs';
import { check, focusedName, frame, otherWindows, pickerIds, runWindowTest, screenshot, until, windowOrigin, x } from './webkit_page.mjs';

// The controls that Tab visits, in the page's order (a page expression).
const controls = `(() => {
  const tabbable = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
  return [...document.querySelectorAll(tabbable)].filter((e) => e.tabIndex >= 0 && e.getClientRects().length > 0 && !e.closest('[inert]'));
})()`;
// The control that a real Tab reaches from the element `from` (a page expression), as the page
// orders them, kept as window.__next.
const nextOf = (from) => `(() => {
  const all = ${controls};
  const at = all.indexOf(${from});
  window.__next = at >= 0 ? all[at + 1] : undefined;
  return !!window.__next;
})()`;
// The control that a real Shift+Tab reaches from `from`, kept as window.__prev.
const prevOf = (from) => `(() => {
  const all = ${controls};
  const at = all.indexOf(${from});
  window.__prev = at > 0 ? all[at - 1] : undefined;
  return !!window.__prev;
})()`;
// The focus on a control the user can see: not the page itself, laid out, not behind a dialog.
const focusInSight = `(() => { const e = document.activeElement; return !!e && e !== document.body && e.getClientRects().length > 0 && e.getBoundingClientRect().width > 0 && !e.closest('[inert]'); })()`;
// The picker button's text as laid out: its lines, the pieces of them outside the content box, and
// the text's own width on one line against the room beside the arrow.
const buttonLayout = `(async () => {
  await document.fonts.ready;
  const b = document.querySelector('button.picker');
  const cs = getComputedStyle(b);
  const box = b.getBoundingClientRect();
  const left = box.left + b.clientLeft + parseFloat(cs.paddingLeft);
  const right = box.left + b.clientLeft + b.clientWidth - parseFloat(cs.paddingRight);
  const top = box.top + b.clientTop;
  const bottom = top + b.clientHeight;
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
    shown: b.textContent, label: b.getAttribute('aria-label'), two: b.classList.contains('two'), own, room: right - left,
    lines: new Set(rects.map((q) => Math.round(q.top))).size,
    // A line's box is the font's height, a little taller than the line: its middle is what must
    // lie inside.
    outside: rects.filter((q) => q.left < left - 0.5 || q.right > right + 0.5 || (q.top + q.bottom) / 2 < top || (q.top + q.bottom) / 2 > bottom).length,
  };
})()`;
// The picker button's glyphs outside its clip (the padding box, where WebKitGTK clips a button's
// content): each line's ink, measured in the button's font from the line's baseline.
const glyphsOutside = `(async () => {
  await document.fonts.ready;
  const b = document.querySelector('button.picker');
  const cs = getComputedStyle(b);
  const box = b.getBoundingClientRect();
  const top = box.top + b.clientTop;
  const bottom = top + b.clientHeight;
  const ctx = document.createElement('canvas').getContext('2d');
  ctx.font = cs.font;
  const ascent = ctx.measureText('x').fontBoundingBoxAscent;
  const node = b.firstChild;
  const range = document.createRange();
  const lines = [];
  for (const { segment, index } of new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(b.textContent)) {
    range.setStart(node, index);
    range.setEnd(node, index + segment.length);
    const r = [...range.getClientRects()].find((q) => q.width > 0);
    if (!r) continue;
    const middle = (r.top + r.bottom) / 2;
    let line = lines.find((l) => Math.abs(l.middle - middle) < 4);
    if (!line) lines.push((line = { middle, text: '', tops: [] }));
    line.text += segment;
    line.tops.push(Math.round(r.top));
  }
  return lines.flatMap((l) => {
    // The top most of the line's pieces share: a fallback font's piece may stand taller.
    const t = l.tops.sort((p, q) => l.tops.filter((v) => v === q).length - l.tops.filter((v) => v === p).length)[0];
    const m = ctx.measureText(l.text);
    const above = top - (t + ascent - m.actualBoundingBoxAscent);
    const below = t + ascent + m.actualBoundingBoxDescent - bottom;
    return above > 0.01 || below > 0.01 ? [\`"\${l.text}" \${above > 0.01 ? above.toFixed(1) + ' px above' : below.toFixed(1) + ' px below'} the clip\`] : [];
  });
})()`;
// Chooses the filter, saves the values under the preset's name through the presets menu and closes
// it; gives the filter's name as the list shows it.
const savePreset = (filter, preset) => `(async () => {
  document.querySelector('button.picker').click();
  await ${frame};
  const opt = document.querySelector('.pickerlist .opt[data-id="${filter}"]');
  const name = opt.textContent.trim();
  opt.click();
  await ${frame};
  document.querySelector('button.pmbtn').click();
  await ${frame};
  const input = document.querySelector('.presetmenu .pmsave input');
  input.value = ${JSON.stringify(preset)};
  input.dispatchEvent(new Event('input', { bubbles: true }));
  await ${frame};
  document.querySelector('.presetmenu .pmok').click();
  await ${frame};
  document.querySelector('button.pmbtn').click();
  return name;
})()`;
let page = null;
let bundle = null;
// The languages the sections go through.
let langs = ['en', 'ru'];
const chooseFilter = (id) => harness.chooseFilter(page, id);
const setLanguage = (lang) => harness.setLanguage(page, lang);
const press = (env, wid, key, code) => harness.press(page, env, wid, key, code);
const pressIntoDialog = (env, wid, key, label) => harness.pressIntoDialog(page, env, wid, key, label);
const { confirmDialog, nameInDialog } = harness;

// Each section sets up what it needs on a fresh window.
const sections = {
  names: () => namesWhole(),
  glyphs: () => glyphsWhole(),
  presets: (env, wid) => presetNames(env, wid),
  focus: (env, wid) => focusStays(env, wid),
  add: (env, wid) => addFromKeys(env, wid),
  ring: (env, wid, photos) => ringAfterKeys(env, wid, photos),
  savefocus: (env, wid, photos) => focusAfterSaveDialog(env, wid, photos),
  replace: (env, wid, photos, photo) => keysAfterSystemDialogs(env, wid, photos, photo, 'replace'),
  dialogs: (env, wid, photos, photo) => keysAfterSystemDialogs(env, wid, photos, photo, 'dialogs'),
};

// Each name is chosen in turn and measured on the button: on one line its own width stays within
// the room beside the arrow; on two lines (at the smaller size) every line lies inside the
// button's content box, with no third line hidden by the clamp.
async function namesWhole() {
  const cut = [];
  for (const lang of langs) {
    await setLanguage(lang);
    const ids = await pickerIds(page);
    check(ids.length > 10, `only ${ids.length} filters in the picker`);
    let two = 0;
    // A few filters to a call of the page: each call crosses a loaded machine slowly.
    const measured = [];
    for (let i = 0; i < ids.length; i += 8) {
      measured.push(...(await page.eval(`(async () => {
        const pick = ${harness.pickInPage};
        const out = [];
        for (const id of ${JSON.stringify(ids.slice(i, i + 8))}) out.push({ id, name: await pick(id), ...(await ${buttonLayout}) });
        return out;
      })()`)));
    }
    for (const { id, ...m } of measured) {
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

// Names as a user may type them, each saved as the only preset of a filter: the button shows it
// whole or shortened with "…", every glyph inside the button's clip, and the store keeps it as
// typed.
async function glyphsWhole() {
  const names = [
    'Éclairage doux du soir en studio',
    'Ёлочные огни вечером у окна',
    'ÅÔÍ Ǻngström Œuvre Ÿes ÉÈÊË Ñandú',
    'Ẫn tượng Việt Nam ở phố cổ Hội An',
    'Façade ţąg gypsy jumps ŞĄĘ quickly',
    '🎄 Noël à la maison ✨ très joli 🎁',
    'שלום עולם זהו שם ארוך מאוד לבדיקה',
    'Abcdefghijklmnopqrstuvwxyzabcdefghijklmn',
  ];
  const wrong = [];
  for (const lang of langs) {
    await setLanguage(lang);
    // The filters of the shortest names, so that the preset's name begins on the first line.
    const ids = await page.eval(`(async () => {
      document.querySelector('button.picker').click();
      await ${frame};
      const opts = [...document.querySelectorAll('.pickerlist .opt[data-id]')].filter((o) => o.dataset.id);
      document.querySelector('button.picker').click();
      return opts.sort((p, q) => p.textContent.trim().length - q.textContent.trim().length).map((o) => o.dataset.id).slice(0, ${names.length});
    })()`);
    for (const [i, preset] of names.entries()) {
      const m = await page.eval(`(async () => {
        const name = await ${savePreset(ids[i], preset)};
        await ${frame};
        await ${frame};
        const b = document.querySelector('button.picker');
        const stored = JSON.parse(localStorage.getItem('vqm-presets')).some((p) => p.name === ${JSON.stringify(preset)});
        return { name, shown: b.textContent, label: b.getAttribute('aria-label'), stored, outside: await ${glyphsOutside} };
      })()`);
      const full = `${m.name} · ${preset}`;
      const label = `${lang} "${full}"`;
      if (!m.stored) wrong.push(`${label}: not stored as typed`);
      if ((m.label ?? m.shown) !== full) wrong.push(`${label}: the button is named "${m.label ?? m.shown}"`);
      if (m.shown !== full && !(m.shown.endsWith('…') && full.startsWith(m.shown.slice(0, -1)))) wrong.push(`${label}: shows "${m.shown}"`);
      if (m.outside.length > 0) wrong.push(`${label}: ${m.outside.join('; ')}`);
    }
    // Each language starts from a store without these presets.
    for (const id of ids) {
      await chooseFilter(id);
      await page.eval(`(async () => {
        document.querySelector('button.pmbtn').click();
        await ${frame};
        for (const d of [0, 1]) {
          document.querySelector('.presetmenu .pmdel').click();
          await ${frame};
        }
        document.querySelector('button.pmbtn').click();
        await ${frame};
        return true;
      })()`);
    }
  }
  await setLanguage('en');
  check(wrong.length === 0, `names on the picker button:\n  ${wrong.join('\n  ')}`);
  console.log('ok: typed names show every glyph inside the picker button, whole or ending in "…"');
}

// A preset's name after its filter's on the picker button: whole, every line inside the button, or
// shortened with "…" in the text itself, never cut by the second line's end without a mark. A
// shortened name is read whole in the button's hint, under the real pointer, and names the button
// for assistive technology.
async function presetNames(env, wid) {
  const [winX, winY] = windowOrigin(env, wid);
  const pointAt = async (sel) => {
    const at = await page.eval(`(() => { const r = document.querySelector(${JSON.stringify(sel)}).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()`);
    x('xdotool', ['mousemove', String(Math.round(winX + at[0])), String(Math.round(winY + at[1]))], env);
  };
  // One preset a filter: the button names the first preset that matches the step's values.
  const cases = [
    { lang: 'en', filter: 'bleach_bypass', preset: 'Warm evening look for studio portraits' },
    { lang: 'en', filter: 'mosaic', preset: 'Warm', whole: true },
    { lang: 'ru', filter: 'chromatic', preset: 'Мягкий портрет' },
    // Longer than the 40 characters kept, after a name that takes two lines of its own.
    { lang: 'ru', filter: 'bw_mixer', preset: 'Тёплый вечерний свет для портретов в студии' },
  ];
  const wrong = [];
  for (const c of cases.filter((k) => langs.includes(k.lang))) {
    await setLanguage(c.lang);
    const name = await page.eval(savePreset(c.filter, c.preset));
    // The preset's name as saved: at most 40 characters.
    const full = `${name} · ${c.preset.slice(0, 40).trim()}`;
    const label = `${c.lang} "${full}"`;
    const m = await until(
      () => page.eval(`${frame}.then(() => ${buttonLayout}).then((m) => ((m.label ?? m.shown) === ${JSON.stringify(full)} ? m : null))`),
      `the preset's name on the button (${label})`,
    );
    const inside = m.two ? m.lines <= 2 && m.outside === 0 : m.own <= m.room + 0.5;
    const where = `shows "${m.shown}", ${m.lines} line(s), ${m.outside} piece(s) outside the content box`;
    console.log(`${label}: ${where}`);
    if (!inside) {
      wrong.push(`${label}: not all inside the button: ${where}`);
      continue;
    }
    if (m.shown === full) continue;
    const start = m.shown.slice(0, -1);
    if (!m.shown.endsWith('…') || start.length === 0 || !full.startsWith(start)) {
      wrong.push(`${label}: neither whole nor a start of it and "…": ${where}`);
      continue;
    }
    if (c.whole) wrong.push(`${label}: shortened though it fits: ${where}`);
    // The pointer comes from the picture onto the button: the hint opens with the whole name.
    // WebKit merges pointer moves while the page is busy: the pointer's leave and return are each
    // waited for as the button's own events, or the page may see no move at all.
    await pointAt('.preview');
    await until(() => page.eval(`!document.querySelector('button.picker').matches(':hover')`), `the pointer off the button (${label})`);
    await page.eval(`(() => {
      const b = document.querySelector('button.picker');
      if (!b.__watched) for (const t of ['pointerenter', 'pointerleave']) b.addEventListener(t, () => window.__button.push(t));
      b.__watched = true;
      window.__button = [];
      return true;
    })()`);
    await pointAt('button.picker');
    await until(() => page.eval(`document.querySelector('button.picker').matches(':hover') && window.__button.at(-1) === 'pointerenter'`), `the pointer on the button (${label})`);
    const hinted = `(document.querySelector('.hintbubble')?.textContent ?? '').split('\\n')[0]`;
    if (!(await until(() => page.eval(`${hinted} === ${JSON.stringify(full)}`), `the button's hint (${label})`).catch(() => false))) {
      const state = `JSON.stringify({ hover: document.querySelector('button.picker').matches(':hover'), events: window.__button, focus: document.hasFocus() })`;
      wrong.push(`${label}: the button's hint begins "${await page.eval(hinted)}" (${await page.eval(state)})`);
    }
    await pointAt('.preview');
  }
  await setLanguage('en');
  check(wrong.length === 0, `preset names on the picker button:\n  ${wrong.join('\n  ')}`);
  console.log('ok: a preset name on the picker button shows whole, or ends in "…" and shows whole in its hint');
}

// The focus on a control with nothing of the page over its middle.
const focusUncovered = `(() => { const e = document.activeElement; const r = e.getBoundingClientRect(); return e.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)); })()`;

// "+" pressed with Return and with Space, in both languages: the new step waits for its filter and
// the focus is on the picker, where it is chosen. Escape, with the list closed and then opened by
// Return, leaves the focus on a control in sight; a real Shift+Tab and Tab go back and forth from
// there, and Tab goes on. The presets and recent menus, reached by Tab and opened by Return, stay
// open while Tab or Shift+Tab goes through them and close as it leaves them, the focus going on
// where the key leads. The pointer still only starts the new step.
async function addFromKeys(env, wid) {
  const lost = [];
  const menus = [
    { name: 'presets menu', button: 'button.pmbtn', popup: '.presetmenu', opened: '.presetmenu .pmsave input' },
    { name: 'recent menu', button: 'button.recentbtn', popup: '.recentmenu', opened: 'button.recentbtn' },
  ];
  const q = JSON.stringify;
  const leaveMenu = async (m, back, label) => {
    check(await page.eval(prevOf(`document.querySelector(${q(m.button)})`)), `no control before the ${m.name}'s button`);
    await page.eval(`(window.__prev.focus(), true)`);
    await press(env, wid, 'Tab', 'Tab');
    if (!(await page.eval(`document.activeElement === document.querySelector(${q(m.button)})`))) {
      lost.push(`${label}: Tab to the button went to ${await page.eval(focusedName)}`);
      return;
    }
    await press(env, wid, 'Return', 'Enter');
    const opened = `!!document.querySelector(${q(m.popup)}) && !!document.activeElement?.matches(${q(m.opened)})`;
    if (!(await until(() => page.eval(opened), `the ${m.name} opened by Return (${label})`).catch(() => false))) {
      lost.push(`${label}: Return opened no menu with the focus on ${m.opened}`);
      return;
    }
    const to = back ? 'window.__prev' : 'window.__next';
    for (let step = 1; step < 20; step++) {
      check(await page.eval(back ? prevOf('document.activeElement') : nextOf('document.activeElement')), `no control to go to (${label})`);
      const leaves = await page.eval(`!${to}.closest(${q(m.popup)}) && !${to}.matches(${q(m.button)})`);
      await press(env, wid, back ? 'shift+Tab' : 'Tab', 'Tab');
      if (!(await page.eval(`document.activeElement === ${to}`))) {
        lost.push(`${label}: press ${step} went to ${await page.eval(focusedName)}`);
        return;
      }
      if (!leaves) {
        if (!(await page.eval(`!!document.querySelector(${q(m.popup)})`))) lost.push(`${label}: press ${step} closed it, the focus inside`);
        continue;
      }
      const closed = await until(() => page.eval(`!document.querySelector(${q(m.popup)})`), `the ${m.name} closed (${label})`).catch(() => false);
      if (!closed || !(await page.eval(focusUncovered))) lost.push(`${label}: the menu stays open over ${await page.eval(focusedName)}`);
      return;
    }
    lost.push(`${label}: still in the menu after 19 presses`);
  };
  const focusIs = (sel) => page.eval(`${frame}.then(() => document.activeElement === document.querySelector(${JSON.stringify(sel)}))`);
  const cancelAdding = async (label) => {
    await page.eval(`(document.querySelector('.steps .step.add .x')?.click(), true)`);
    await until(() => page.eval(`!!document.querySelector('button.addstep') && !document.querySelector('.steps .step.add')`), `"+" back (${label})`);
  };
  // One step, so that "+" shows.
  await chooseFilter('basic');
  for (const lang of langs) {
    await setLanguage(lang);
    for (const [key, code] of [
      ['Return', 'Enter'],
      ['space', 'Space'],
    ]) {
      const label = `${lang}, "+" by ${key}`;
      await until(() => page.eval(`!!document.querySelector('button.addstep') && !document.querySelector('.steps .step.add')`), `"+" (${label})`);
      await page.eval(`(document.querySelector('button.addstep').focus(), true)`);
      await press(env, wid, key, code);
      await until(() => page.eval(`!!document.querySelector('.steps .step.add')`), `the new step (${label})`);
      if (!(await until(() => focusIs('button.picker'), `the focus on the picker (${label})`).catch(() => false))) {
        lost.push(`${label}: the focus is on ${await page.eval(focusedName)}`);
        await cancelAdding(label);
        continue;
      }
      await press(env, wid, 'Escape', 'Escape');
      if (!(await page.eval(focusInSight))) lost.push(`${label}, then Escape: the focus is on ${await page.eval(focusedName)}`);
      await page.eval(`(document.querySelector('button.picker').focus(), true)`);
      await press(env, wid, 'Return', 'Enter');
      await until(() => page.eval(`!!document.querySelector('.pickerlist')`), `the list opened by Return (${label})`);
      await press(env, wid, 'Escape', 'Escape');
      await until(() => page.eval(`!document.querySelector('.pickerlist')`), `the list closed by Escape (${label})`);
      if (!(await page.eval(focusInSight))) lost.push(`${label}, the list opened and closed: the focus is on ${await page.eval(focusedName)}`);
      // Shift+Tab goes to the control before, and Tab from there comes back; Tab again goes on.
      await page.eval(`(window.__from = document.activeElement, true)`);
      check(await page.eval(prevOf('document.activeElement')), `no control before the focus (${label})`);
      await press(env, wid, 'shift+Tab', 'Tab');
      if (!(await page.eval(`document.activeElement === window.__prev`))) lost.push(`${label}: Shift+Tab went to ${await page.eval(focusedName)}`);
      await press(env, wid, 'Tab', 'Tab');
      if (!(await page.eval(`document.activeElement === window.__from`))) lost.push(`${label}: Shift+Tab, Tab went to ${await page.eval(focusedName)}`);
      check(await page.eval(nextOf('document.activeElement')), `no control after the focus (${label})`);
      await press(env, wid, 'Tab', 'Tab');
      if (!(await page.eval(`document.activeElement === window.__next`))) lost.push(`${label}: Tab went to ${await page.eval(focusedName)}`);
      await cancelAdding(label);
    }
    await chooseFilter('film');
    for (const m of menus) {
      for (const back of [false, true]) await leaveMenu(m, back, `${lang}, the ${m.name} left by ${back ? 'Shift+Tab' : 'Tab'}`);
    }
    await chooseFilter('basic');
  }
  check(lost.length === 0, `the focus after "+" and in the menus from the keyboard:\n  ${lost.join('\n  ')}`);

  // The pointer: the new step waits for its filter, and the list stays closed.
  const [winX, winY] = windowOrigin(env, wid);
  const at = await page.eval(`(() => { const r = document.querySelector('button.addstep').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()`);
  x('xdotool', ['mousemove', String(Math.round(winX + at[0])), String(Math.round(winY + at[1])), 'click', '1'], env);
  await until(() => page.eval(`${frame}.then(() => !!document.querySelector('.steps .step.add'))`), 'the new step by the pointer');
  check(!(await page.eval(`!!document.querySelector('.pickerlist')`)), 'the pointer on "+" opened the list');
  await cancelAdding('pointer');
  await setLanguage('en');
  console.log('ok: "+" from the keyboard leaves the focus on the picker, Escape keeps it in sight, Tab goes on and leaves no menu open');
}

// Real keys on controls that go or are disabled under the focus, in both languages: Delete on the
// last step row and on the last of two, Return on "+", Delete on the only row, Return on Undo and
// on Redo until each is disabled, Ctrl+Z from "Save comparison", and Return on the presets menu's
// Save. The focus goes on to the control that carries on the work, never to the page.
async function focusStays(env, wid) {
  const lost = [];
  const ids = await pickerIds(page);
  const focus = (sel) => page.eval(`(document.querySelector(${JSON.stringify(sel)}).focus(), true)`);
  const expectFocus = async (sel, label) => {
    const ok = await until(() => page.eval(`${frame}.then(() => document.activeElement === document.querySelector(${JSON.stringify(sel)}))`), label).catch(() => false);
    if (!ok) lost.push(`${label}: the focus is on ${await page.eval(focusedName)}, not ${sel}`);
    return ok;
  };
  const row = (i) => `.steps .step[data-step="${i}"]`;
  for (const lang of langs) {
    await setLanguage(lang);
    // From an empty chain: three steps.
    while (await page.eval(`!!document.querySelector('.steps, button.addstep')`)) await chooseFilter('');
    await chooseFilter(ids[1]);
    for (const id of [ids[2], ids[3]]) {
      await page.eval(`(document.querySelector('button.addstep').click(), true)`);
      await chooseFilter(id);
    }
    await focus(row(2));
    await press(env, wid, 'Delete', 'Delete');
    await expectFocus(row(1), `${lang}: Delete on the last of three rows`);
    await press(env, wid, 'Delete', 'Delete');
    await expectFocus('button.addstep', `${lang}: Delete on the last of two rows`);
    await focus('button.addstep');
    await press(env, wid, 'Return', 'Enter');
    await expectFocus('button.picker', `${lang}: "+" by Return`);
    await focus(row(0));
    await press(env, wid, 'Delete', 'Delete');
    await expectFocus('button.picker', `${lang}: Delete on the only row`);
    for (const [from, to] of [
      ['undo', 'redo'],
      ['redo', 'undo'],
    ]) {
      await focus(`button.${from}`);
      while (!(await page.eval(`document.querySelector('button.${from}').disabled`))) {
        if (!(await expectFocus(`button.${from}`, `${lang}: ${from} while enabled`))) break;
        await press(env, wid, 'Return', 'Enter');
      }
      await expectFocus(`button.${to}`, `${lang}: Return on ${from} until it is disabled`);
    }
    await chooseFilter(ids[1]);
    await focus('button.savecompare');
    await press(env, wid, 'ctrl+z', 'KeyZ');
    await until(() => page.eval(`document.querySelector('button.savecompare').disabled`), `nothing to compare (${lang})`);
    await expectFocus('button.saveas', `${lang}: Ctrl+Z from "Save comparison"`);
    await chooseFilter(ids[1]);
    await page.eval(`(document.querySelector('button.pmbtn').click(), true)`);
    await until(() => page.eval(`!!document.querySelector('.presetmenu .pmsave input')`), `the presets menu (${lang})`);
    await page.eval(`(async () => {
      const input = document.querySelector('.presetmenu .pmsave input');
      input.value = 'Mine';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await ${frame};
      document.querySelector('.presetmenu .pmok').focus();
      return true;
    })()`);
    await press(env, wid, 'Return', 'Enter');
    await until(() => page.eval(`!!document.querySelector('.presetmenu .pmrow')`), `the preset saved (${lang})`);
    await expectFocus('.presetmenu .pmsave input', `${lang}: Return on the presets menu's Save`);
    await page.eval(`(async () => {
      for (const d of [0, 1]) {
        document.querySelector('.presetmenu .pmdel').click();
        await ${frame};
      }
      document.querySelector('button.pmbtn').click();
      return true;
    })()`);
    while (await page.eval(`!!document.querySelector('.steps, button.addstep')`)) await chooseFilter('');
  }
  await setLanguage('en');
  check(lost.length === 0, `the focus when its control goes:\n  ${lost.join('\n  ')}`);
  console.log('ok: the focus goes on to the control that carries on the work, never to the page');
}

// Keys that move the focus show where it went, as Tab does, in both languages: three real
// Shift+Tabs after a click on a slider (WebKitGTK leaves Shift+Tab to the page), a Tab from the
// last control round to the first, and the focus handed on when the save's notice closes on its timer while its ✕, reached by Tab, has the focus.
// The next Shift+Tab goes on from there.
async function ringAfterKeys(env, wid, folder) {
  const [winX, winY] = windowOrigin(env, wid);
  const wrong = [];
  const slider = '.params input[type="range"]';
  const ringed = `(() => { const e = document.activeElement; return !!e && e !== document.body && e.matches(':focus-visible') && getComputedStyle(e).outlineStyle !== 'none'; })()`;
  const written = () => fs.readdirSync(folder).filter((f) => f !== 'street.jpg');
  for (const f of written()) fs.rmSync(path.join(folder, f));
  await chooseFilter('basic');
  await until(() => page.eval(`!!document.querySelector(${JSON.stringify(slider)})`), 'a slider');
  for (const lang of langs) {
    await setLanguage(lang);
    const at = await page.eval(`(() => { const r = document.querySelector(${JSON.stringify(slider)}).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()`);
    x('xdotool', ['mousemove', String(Math.round(winX + at[0])), String(Math.round(winY + at[1])), 'click', '1'], env);
    await until(() => page.eval(`document.activeElement === document.querySelector(${JSON.stringify(slider)})`), `the slider focused by a click (${lang})`);
    for (let i = 1; i <= 3; i++) {
      check(await page.eval(prevOf('document.activeElement')), `no control before the focus (${lang}, Shift+Tab ${i})`);
      await press(env, wid, 'shift+Tab', 'Tab');
      if (!(await page.eval(`document.activeElement === window.__prev`))) {
        wrong.push(`${lang}: Shift+Tab ${i} after a click went to ${await page.eval(focusedName)}`);
        break;
      }
      if (!(await page.eval(ringed))) wrong.push(`${lang}: Shift+Tab ${i} after a click: no ring on ${await page.eval(focusedName)}`);
    }

    // Tab from the last control comes round to the first, with its ring: the web view alone would
    // hand the focus out of the page, onto nothing.
    check(await page.eval(`(() => { const all = ${controls}; window.__first = all[0]; all.at(-1).focus(); return all.length > 1; })()`), `one control only (${lang})`);
    await press(env, wid, 'Tab', 'Tab');
    if (!(await page.eval(`document.activeElement === window.__first && ${ringed}`))) {
      wrong.push(`${lang}: Tab from the last control went to ${await page.eval(focusedName)}, not round to the first with a ring`);
    }

    // A save through the system's dialog, its notice's ✕ reached by Tab, and the notice's timer. A
    // busy machine may bring the Tab only after the notice has gone: the focus must be on a control
    // then too, and the save is made again for a Tab that finds the notice.
    let tab = null;
    for (let save = 1; !tab?.notice; save++) {
      check(save <= 5, `${lang}: ${save - 1} saves whose notice had gone before the Tab came`);
      // The next save asks no question about a file of the same name.
      for (const f of written()) fs.rmSync(path.join(folder, f));
      x('xdotool', ['windowfocus', '--sync', wid], env);
      x('xdotool', ['key', 'ctrl+s'], env);
      const dialog = await until(() => otherWindows(env, wid)[0], `the save dialog (${lang})`);
      x('xdotool', ['windowfocus', '--sync', dialog], env);
      x('xdotool', ['key', 'Return'], env);
      await until(() => otherWindows(env, wid).length === 0 && written().length > 0, `the file written (${lang})`);
      await until(() => page.eval(`!document.querySelector('button.saveas').disabled`), `the end of the save (${lang})`);
      // While the notice shows: the control before its ✕ focused, and what the Tab finds noted.
      const shown = await page.eval(`(() => {
        if (!document.querySelector('.toast.info .x') || !${prevOf(`document.querySelector('.toast .x')`)}) return false;
        window.__prev.focus();
        const tab = (window.__tab = { notice: false, onX: false });
        addEventListener('keydown', () => (tab.notice = !!document.querySelector('.toast .x')), { capture: true, once: true });
        addEventListener('focusin', (e) => (tab.onX ||= e.target.matches('.toast .x')), true);
        return true;
      })()`);
      if (!shown) continue;
      await press(env, wid, 'Tab', 'Tab');
      tab = await page.eval(`window.__tab`);
      if (tab.notice) break;
      console.log(`${lang}: the notice had gone before the Tab came (save ${save}); the focus on ${await page.eval(focusedName)}`);
      if (!(await page.eval(`${frame}.then(() => ${focusInSight} && ${ringed})`))) {
        wrong.push(`${lang}: Tab from the last control, the notice gone: the focus is on ${await page.eval(focusedName)}, with no ring or out of sight`);
      }
    }
    if (!tab.onX) {
      wrong.push(`${lang}: Tab went to ${await page.eval(focusedName)}, not the notice's ✕`);
    } else {
      await until(() => page.eval(`!document.querySelector('.toast')`), `the notice to close by itself (${lang})`);
      const kept = await until(() => page.eval(`${frame}.then(() => ${focusInSight})`), `the focus on a control (${lang})`).catch(() => false);
      if (!kept) wrong.push(`${lang}: the notice closed by its timer left the focus on ${await page.eval(focusedName)}`);
      else {
        console.log(`${lang}: the notice closed by its timer, the focus on ${await page.eval(focusedName)}`);
        if (!(await page.eval(ringed))) wrong.push(`${lang}: the notice closed by its timer: no ring on ${await page.eval(focusedName)}`);
        // The next key goes on from there, not from the top of the page.
        check(await page.eval(prevOf('document.activeElement')), `no control before the focus (${lang})`);
        await press(env, wid, 'shift+Tab', 'Tab');
        if (!(await page.eval(`document.activeElement === window.__prev`))) wrong.push(`${lang}: Shift+Tab after the notice went to ${await page.eval(focusedName)}`);
      }
    }
    // The next save asks no question about a file of the same name.
    for (const f of written()) fs.rmSync(path.join(folder, f));
  }
  await setLanguage('en');
  check(wrong.length === 0, `the focus moved by keys:\n  ${wrong.join('\n  ')}`);
  console.log('ok: Shift+Tab and the focus handed on after a notice show the ring, and Tab goes on');
}

// The save dialog opened from either save button, by the pointer and by Return, then cancelled
// with Escape; one save written with Return; and Ctrl+S from a slider. Each time the control that
// opened the dialog has the focus once the save is over, and Tab goes on to the control after it.
async function focusAfterSaveDialog(env, wid, folder) {
  const [winX, winY] = windowOrigin(env, wid);
  // A filter with sliders, so that a comparison can be saved and a slider has the keys.
  await chooseFilter('basic');
  await until(() => page.eval(`!document.querySelector('button.savecompare').disabled && !!document.querySelector('.params input[type="range"]')`), 'the basic filter');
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
    ).catch(() => false);
    if (!focused) {
      lost.push(`${label}: the focus is on ${await page.eval(focusedName)}`);
      continue;
    }
    // The next Tab goes on from the control, not from the top of the page.
    check(await page.eval(nextOf(`document.querySelector(${JSON.stringify(c.from)})`)), `no control after ${c.from}`);
    x('xdotool', ['windowfocus', '--sync', wid], env);
    x('xdotool', ['key', 'Tab'], env);
    await until(() => page.eval(`document.activeElement === window.__next`), `Tab after ${label}`).catch(async () => {
      lost.push(`${label}: Tab went to ${await page.eval(focusedName)}`);
    });
  }
  check(lost.length === 0, `the focus after the save dialog:\n  ${lost.join('\n  ')}`);
  console.log('ok: the focus goes back to what opened the save dialog, and Tab goes on from it');
}

// Records where the focus goes from now on, as window.__trail: "from" for the focused control, "question"
// inside a dialog of the page, else the control's name.
const followFocus = `(() => {
  window.__trail = [];
  window.__from = document.activeElement;
  if (!window.__following) {
    window.__following = true;
    document.addEventListener('focusin', (e) => {
      const t = e.target;
      window.__trail?.push(t === window.__from ? 'from' : t.closest('.modal') ? 'question' : t.tagName.toLowerCase() + (t.className ? '.' + String(t.className).split(' ').join('.') : ''));
    }, true);
  }
  return true;
})()`;

// The keys around the system's file dialogs, in both languages, with real keys and pointer:
// - the question "Replace the file?" (a name typed without ".jpg" whose file exists), however the
//   save began (Return on Save, a click on it, Ctrl+S from a slider) and whatever the answer
//   (Escape, a click on Cancel, Return for Replace): the focus ends on the control that began the
//   save and never visits another control meanwhile;
// - Tab to Save, Return, Escape in the dialog, Shift+Tab: the focus never visits the language
//   menu, whose picture stays as it was (no ring left on it);
// - the first Return after a save through the dialog opens the dialog again; after Open… by
//   Return and "+" by the pointer, Return on the picker opens its list;
// - Ctrl+Z held on a slider undoes every edit; Delete held on a step row removes one step.
// The question is one section (`replace`), the rest another (`dialogs`).
async function keysAfterSystemDialogs(env, wid, folder, photo, part) {
  const lap = harness.laps(part);
  const [winX, winY] = windowOrigin(env, wid);
  const wrong = [];
  const slider = '.params input[type="range"]';
  const taken = path.join(folder, 'taken.jpg');
  const centre = (sel) => page.eval(`(() => { const r = document.querySelector(${JSON.stringify(sel)}).getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()`);
  const clickOn = async (sel) => {
    const [cx, cy] = await centre(sel);
    x('xdotool', ['mousemove', String(winX + cx), String(winY + cy), 'click', '1'], env);
  };
  const saveOver = `${frame}.then(() => !document.querySelector('.modal') && document.querySelector('button.saveas').getAttribute('aria-disabled') !== 'true' && !document.querySelector('button.saveas').disabled)`;
  const focusOn = (sel) => until(() => page.eval(`${frame}.then(() => document.activeElement === document.querySelector(${JSON.stringify(sel)}))`), `the focus on ${sel}`).catch(() => false);
  // The controls of the page other than the one focused at the start that had the focus since.
  const elsewhere = async () => (await page.eval(`window.__trail`)).filter((n) => n !== 'from' && n !== 'question');
  // The system's dialog once the page's question about unsaved changes, if any, is answered "Don't save".
  const systemDialog = (label) =>
    until(async () => {
      await page.eval(`(document.querySelector('.modal .askbtns button:nth-child(2)')?.click(), true)`);
      return otherWindows(env, wid)[0];
    }, `the system's dialog (${label})`);
  // The language menu as drawn, with room for a ring around it.
  const langPicture = async () => {
    const r = await page.eval(`(() => { const b = document.querySelector('select.lang').getBoundingClientRect(); return [b.left, b.top, b.width, b.height].map(Math.round); })()`);
    const shot = screenshot(bundle, env);
    const out = [];
    for (let yy = r[1] - 4; yy < r[1] + r[3] + 4; yy++) {
      for (let xx = r[0] - 4; xx < r[0] + r[2] + 4; xx++) {
        const i = ((winY + yy) * shot.width + winX + xx) * 4;
        out.push(shot.data[i], shot.data[i + 1], shot.data[i + 2]);
      }
    }
    return out;
  };
  // The pointer where it hints nothing near the footer.
  const pointerAway = async () => {
    const [cx, cy] = await centre('.chainsec');
    x('xdotool', ['mousemove', String(winX + cx), String(winY + cy)], env);
  };

  await chooseFilter('basic');
  await until(() => page.eval(`!!document.querySelector(${JSON.stringify(slider)})`), 'a slider');
  // A key held into a system's dialog does not repeat there: the dialog has its release only.
  x('xset', ['r', 'off'], env);
  for (const lang of langs) {
    await setLanguage(lang);

    // "Replace the file?": each way of beginning the save once, each answer once.
    const starts = part === 'replace' ? ['Return', 'pointer', 'ctrl+s'] : [];
    const answers = lang === 'en' ? ['Escape', 'Cancel', 'Replace'] : ['Replace', 'Escape', 'Cancel'];
    for (const [i, how] of starts.entries()) {
      const answer = answers[i];
      const from = how === 'ctrl+s' ? slider : 'button.saveas';
      const label = `${lang}: save by ${how}, "Replace the file?" answered by ${answer}`;
      fs.copyFileSync(photo, taken);
      await page.eval(`(document.querySelector(${JSON.stringify(from)}).focus(), true)`);
      await page.eval(followFocus);
      let dialog;
      if (how === 'pointer') {
        x('xdotool', ['windowfocus', '--sync', wid], env);
        await clickOn(from);
        dialog = await systemDialog(label);
      } else dialog = await pressIntoDialog(env, wid, how, label);
      await nameInDialog(env, wid, dialog, 'taken');
      await until(() => otherWindows(env, wid).length === 0 && page.eval(`!!document.querySelector('.replacebox')`), `the question (${label})`);
      await until(() => page.eval(`!!document.activeElement?.closest('.replacebox')`), `the focus in the question (${label})`);
      const before = fs.statSync(taken).size;
      x('xdotool', ['windowfocus', '--sync', wid], env);
      if (answer === 'Cancel') await clickOn('.replacebox .askbtns button.ghost');
      else x('xdotool', ['key', answer === 'Escape' ? 'Escape' : 'Return'], env);
      const closed = await until(() => page.eval(saveOver), `the question answered and the save over (${label})`).catch(() => false);
      if (!closed) {
        wrong.push(`${label}: the question is still open`);
        await page.eval(`(document.querySelector('.replacebox .askbtns button.ghost')?.click(), true)`);
        await until(() => page.eval(saveOver), `the save over (${label})`);
        continue;
      }
      if (answer === 'Replace') await until(() => fs.statSync(taken).size !== before, `the file replaced (${label})`);
      if (!(await focusOn(from))) wrong.push(`${label}: the focus is on ${await page.eval(focusedName)}, not ${from}`);
      const went = await elsewhere();
      if (went.length > 0) wrong.push(`${label}: the focus went to ${went.join(', ')}`);
    }
    fs.rmSync(taken, { force: true });
    if (part === 'replace') {
      lap(`${lang}: the question`);
      continue;
    }

    // Tab to Save, Return, Escape in the dialog, Shift+Tab: no ring left behind.
    {
      const label = `${lang}: Tab to Save, Return, Escape in the dialog, Shift+Tab`;
      await pointerAway();
      const picture = await langPicture();
      check(await page.eval(prevOf(`document.querySelector('button.saveas')`)), 'no control before Save');
      await page.eval(`(window.__prev.focus(), true)`);
      await page.eval(followFocus);
      await press(env, wid, 'Tab', 'Tab');
      if (!(await focusOn('button.saveas'))) wrong.push(`${label}: Tab went to ${await page.eval(focusedName)}`);
      x('xdotool', ['windowfocus', '--sync', await pressIntoDialog(env, wid, 'Return', label)], env);
      x('xdotool', ['key', 'Escape'], env);
      await until(() => otherWindows(env, wid).length === 0 && page.eval(saveOver), `the save over (${label})`);
      if (!(await focusOn('button.saveas'))) wrong.push(`${label}: back from the dialog, the focus is on ${await page.eval(focusedName)}`);
      check(await page.eval(prevOf('document.activeElement')), 'no control before the focus');
      await press(env, wid, 'shift+Tab', 'Tab');
      if (!(await page.eval(`document.activeElement === window.__prev`))) wrong.push(`${label}: Shift+Tab went to ${await page.eval(focusedName)}`);
      const went = (await elsewhere()).filter((n) => !n.startsWith('button.primary.saveas') && !n.startsWith('button.choice'));
      if (went.length > 0) wrong.push(`${label}: the focus went to ${went.join(', ')}`);
      await page.eval(frame);
      const now = await langPicture();
      const changed = now.filter((v, i) => v !== picture[i]).length;
      if (changed > 0) wrong.push(`${label}: the language menu's picture changed (${changed} values)`);
    }

    lap(`${lang}: Tab to Save and back`);

    // The first Return after a save through the dialog.
    {
      const label = `${lang}: Return on Save after a save by Return`;
      const name = `fresh-${lang}`;
      await page.eval(`(document.querySelector('button.saveas').focus(), true)`);
      await nameInDialog(env, wid, await pressIntoDialog(env, wid, 'Return', label), name);
      await until(() => fs.existsSync(path.join(folder, `${name}.jpg`)) && otherWindows(env, wid).length === 0, `the file written (${label})`);
      await until(() => page.eval(saveOver), `the save over (${label})`);
      if (!(await focusOn('button.saveas'))) wrong.push(`${label}: the focus is on ${await page.eval(focusedName)}`);
      x('xdotool', ['windowfocus', '--sync', wid], env);
      x('xdotool', ['key', 'Return'], env);
      const again = await until(() => otherWindows(env, wid)[0], `the save dialog again (${label})`).catch(() => null);
      if (!again) wrong.push(`${label}: the first Return opened no dialog`);
      else {
        x('xdotool', ['windowfocus', '--sync', again], env);
        x('xdotool', ['key', 'Escape'], env);
        await until(() => otherWindows(env, wid).length === 0 && page.eval(saveOver), `the save over (${label})`);
      }
      fs.rmSync(path.join(folder, `${name}.jpg`), { force: true });
    }

    lap(`${lang}: the first Return after a save`);

    // Open… by Return, "+" by the pointer, Return on the picker.
    {
      const label = `${lang}: Open… by Return, "+" by the pointer, Return on the picker`;
      const shown = await page.eval(`document.querySelector('.pane img.pic.result')?.src ?? ''`);
      await page.eval(`(document.querySelector('button.openbtn').focus(), true)`);
      const dialog = await pressIntoDialog(env, wid, 'Return', label);
      x('xdotool', ['windowfocus', '--sync', dialog], env);
      x('xdotool', ['key', 'ctrl+l'], env);
      x('xdotool', ['type', '--delay', '20', photo], env);
      await confirmDialog(env, wid, dialog);
      // An unsaved result asks first: its edits are dropped.
      await until(
        () => page.eval(`(() => { const q = document.querySelector('.modal .askbtns button:nth-child(2)'); if (q) q.click(); const r = document.querySelector('.pane img.pic.result'); return !q && !!r && r.complete && r.src !== ${JSON.stringify(shown)}; })()`),
        `the photo opened again (${label})`,
      );
      await until(() => page.eval(`!!document.querySelector('button.addstep')`), `"+" (${label})`);
      await clickOn('button.addstep');
      await until(() => page.eval(`!!document.querySelector('.steps .step.add')`), `the new step (${label})`);
      if (!(await focusOn('button.picker'))) wrong.push(`${label}: after "+", the focus is on ${await page.eval(focusedName)}`);
      else {
        await press(env, wid, 'Return', 'Enter');
        const listed = await until(() => page.eval(`!!document.querySelector('.pickerlist')`), `the list (${label})`).catch(() => false);
        if (!listed) wrong.push(`${label}: Return opened no list`);
        else await press(env, wid, 'Escape', 'Escape');
      }
      await page.eval(`(document.querySelector('.steps .step.add .x')?.click(), true)`);
      await until(() => page.eval(`!document.querySelector('.steps .step.add') && !document.querySelector('.pickerlist')`), `adding ended (${label})`);
    }

    lap(`${lang}: Open… and the picker`);

    // Ctrl+Z held on a slider: every edit undone, as each repeat comes.
    {
      const label = `${lang}: Ctrl+Z held on a slider`;
      while (await page.eval(`!!document.querySelector('.steps, button.addstep')`)) await chooseFilter('');
      await chooseFilter('basic');
      await until(() => page.eval(`!!document.querySelector(${JSON.stringify(slider)})`), `a slider (${label})`);
      await page.eval(`(async () => {
        const s = document.querySelector(${JSON.stringify(slider)});
        for (const v of [s.min, s.max, s.min]) {
          s.value = v;
          s.dispatchEvent(new Event('input', { bubbles: true }));
          s.dispatchEvent(new Event('change', { bubbles: true }));
          await ${frame};
        }
        return true;
      })()`);
      await page.eval(`(document.querySelector(${JSON.stringify(slider)}).focus(), true)`);
      // Held until every edit is undone, or for long enough that the key repeats many times.
      x('xdotool', ['windowfocus', '--sync', wid], env);
      x('xset', ['r', 'on'], env);
      x('xdotool', ['keydown', 'ctrl+z'], env);
      const done = await until(() => page.eval(`${frame}.then(() => document.querySelector('button.undo').disabled)`), `every edit undone (${label})`).catch(() => false);
      x('xdotool', ['keyup', 'z', 'ctrl'], env);
      x('xset', ['r', 'off'], env);
      if (!done) wrong.push(`${label}: edits left to undo; the focus is on ${await page.eval(focusedName)}`);
    }

    lap(`${lang}: Ctrl+Z held`);

    // Delete held on a step row, the second of four and the last: one step goes either way.
    for (const at of [1, 3]) {
      const label = `${lang}: Delete held on row ${at + 1} of 4`;
      while (await page.eval(`!!document.querySelector('.steps, button.addstep')`)) await chooseFilter('');
      await chooseFilter('basic');
      for (let i = 0; i < 3; i++) {
        await page.eval(`(document.querySelector('button.addstep').click(), true)`);
        await chooseFilter('basic');
      }
      await until(() => page.eval(`document.querySelectorAll('.steps .step[data-step]').length === 4`), `four steps (${label})`);
      await page.eval(`(document.querySelector('.steps .step[data-step="${at}"]').focus(), true)`);
      x('xdotool', ['windowfocus', '--sync', wid], env);
      x('xset', ['r', 'on'], env);
      x('xdotool', ['keydown', 'Delete'], env);
      // Held as a hand holds it: past the X server's repeat delay, for a dozen repeats or more.
      // (The page stops the repeats it ignores before any listener of a test could count them.)
      await harness.sleep(1500);
      x('xdotool', ['keyup', 'Delete'], env);
      x('xset', ['r', 'off'], env);
      const left = await page.eval(`${frame}.then(() => document.querySelectorAll('.steps .step[data-step]').length)`);
      if (left !== 3) wrong.push(`${label}: ${left} step rows left, not 3`);
    }
    lap(`${lang}: Delete held`);
    while (await page.eval(`!!document.querySelector('.steps, button.addstep')`)) await chooseFilter('');
    await chooseFilter('basic');
  }
  x('xset', ['r', 'on'], env);
  await setLanguage('en');
  check(wrong.length === 0, `keys around the system's dialogs:\n  ${wrong.join('\n  ')}`);
  console.log('ok: the focus stays with the control that began a save, and no key after a dialog or held is lost');
}

const args = process.argv.slice(4);
const split = args.indexOf('--');
const chosen = split < 0 ? args : args.slice(0, split);
if (split >= 0) langs = args.slice(split + 1);
for (const name of chosen) check(name in sections, `no section ${name}: ${Object.keys(sections).join(', ')}`);
runWindowTest(
  'bw-controls-',
  process.argv[2],
  process.argv[3],
  async (run) => {
    ({ page, bundle } = run);
    for (const name of chosen) await harness.timed(name, () => sections[name](run.env, run.wid, run.photos, run.photo));
  },
  `window controls test passed (${chosen.join(', ')}; ${langs.join(', ')})`,
);
