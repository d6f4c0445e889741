import { describe, expect, it } from 'vitest';
import {
  Presses,
  SHORTCUTS,
  isFresh,
  repeatActs,
  watchPresses,
  isTab,
  isUnmovedBackTab,
  previousOf,
  keyLabel,
  rootKeyAction,
  routeKey,
  viewerKeyAction,
  type FieldKind,
  type KeyInfo,
  type Press,
  type RootAction,
  type ViewerAction,
  type ViewerKeys,
} from './keys';

const key = (k: string, code: string, mods = '', field: FieldKind = 'none', repeat = false): KeyInfo => ({
  key: k,
  code,
  ctrlKey: mods.includes('c'),
  metaKey: mods.includes('m'),
  altKey: mods.includes('a'),
  shiftKey: mods.includes('s'),
  repeat,
  field,
});

describe('rootKeyAction', () => {
  it.each<[string, KeyInfo, boolean, boolean, RootAction | null]>([
    ['Ctrl+O opens even in a dialog and a field', key('o', 'KeyO', 'c', 'text'), true, true, 'open'],
    ['Ctrl with the physical O key opens under another layout', key('щ', 'KeyO', 'c'), false, false, 'open'],
    ['Meta+S saves', key('s', 'KeyS', 'm'), true, true, 'save'],
    ['Ctrl+Alt+O is not the command modifier', key('o', 'KeyO', 'ca'), false, true, null],
    ['Escape goes to the dialogs', key('Escape', 'Escape', '', 'text'), true, true, 'escape'],
    ['a dialog swallows the mode keys', key('1', 'Digit1'), true, true, null],
    ['a dialog swallows F1', key('F1', 'F1'), true, true, null],
    ['a dialog swallows Ctrl+Z', key('z', 'KeyZ', 'c'), true, true, null],
    ['a dialog swallows the peek key', key('\\', 'Backslash'), true, true, null],
    ['F1 in a text field opens the help', key('F1', 'F1', '', 'text'), false, true, 'help'],
    ['? outside fields opens the help', key('?', 'Slash', 's'), false, false, 'help'],
    ['? in a text field types', key('?', 'Slash', 's', 'text'), false, true, null],
    ['? on a slider does nothing', key('?', 'Slash', 's', 'field'), false, true, null],
    ['Ctrl+Z in a text field is the field’s own', key('z', 'KeyZ', 'c', 'text'), false, true, null],
    ['Ctrl+Y in a text field is the field’s own', key('y', 'KeyY', 'c', 'text'), false, true, null],
    ['Ctrl+Z on a slider undoes the chain', key('z', 'KeyZ', 'c', 'field'), false, true, 'undo'],
    ['Ctrl+Shift+Z redoes', key('Z', 'KeyZ', 'cs'), false, true, 'redo'],
    ['Ctrl+Y redoes', key('y', 'KeyY', 'c'), false, true, 'redo'],
    ['the physical backslash peeks', key('ё', 'Backslash'), false, true, 'peek'],
    ['a repeated backslash is ignored', key('\\', 'Backslash', '', 'none', true), false, true, null],
    ['a backslash in a field is ignored', key('\\', 'Backslash', '', 'text'), false, true, null],
    ['1 sets the result mode', key('1', 'Digit1'), false, true, 'modeResult'],
    ['2 sets the wipe', key('2', 'Digit2'), false, true, 'modeWipe'],
    ['3 sets side by side', key('3', 'Digit3'), false, true, 'modeSide'],
    ['Meta+3 still sets side by side', key('3', 'Digit3', 'm'), false, true, 'modeSide'],
    ['Ctrl+1 is not a mode key', key('1', 'Digit1', 'c'), false, true, null],
    ['Alt+2 is not a mode key', key('2', 'Digit2', 'a'), false, true, null],
    ['mode keys need a photo', key('2', 'Digit2'), false, false, null],
    ['mode keys are ignored in a field', key('2', 'Digit2', '', 'field'), false, true, null],
    ['the physical H key toggles the histogram', key('р', 'KeyH'), false, true, 'hist'],
    ['the physical J key toggles the marks', key('о', 'KeyJ'), false, true, 'clip'],
    ['H by value on another key is not the histogram key', key('h', 'KeyX'), false, true, null],
  ])('%s', (_, k, dialog, photo, want) => {
    expect(rootKeyAction(k, dialog, photo)).toBe(want);
  });

  it.each<[string, KeyInfo, RootAction | null]>([
    ['Ctrl+O', key('o', 'KeyO', 'c'), null],
    ['Ctrl with the physical O key', key('щ', 'KeyO', 'c'), null],
    ['Meta+S', key('s', 'KeyS', 'm'), null],
    ['Ctrl+S in a text field', key('s', 'KeyS', 'c', 'text'), null],
    ['F1', key('F1', 'F1'), null],
    ['Escape still answers', key('Escape', 'Escape'), 'escape'],
  ])('while a question is open, %s gives %s', (_, k, want) => {
    expect(rootKeyAction(k, true, true, true)).toBe(want);
  });
});

const onButton = (k: KeyInfo) => ({ ...k, button: true });
const plain = (k: KeyInfo) => ({ ...k, button: false });
const fading: ViewerKeys = { revealKeys: true, zoomed: false };
const zoomedIn: ViewerKeys = { revealKeys: false, zoomed: true };

describe('viewerKeyAction', () => {
  it.each<[string, KeyInfo & { button: boolean }, ViewerKeys, ViewerAction | null]>([
    ['0 fades the result out', plain(key('0', 'Digit0')), fading, 'revealZero'],
    ['keypad 0 as well', plain(key('Insert', 'Numpad0')), fading, 'revealZero'],
    ['= steps the result in', plain(key('=', 'Equal')), fading, 'revealUp'],
    ['keypad minus steps it out', plain(key('-', 'NumpadSubtract')), fading, 'revealDown'],
    ['the reveal keys work on a focused button', onButton(key('+', 'Equal', 's')), fading, 'revealUp'],
    ['but not in a field', plain(key('+', 'Equal', 's', 'field')), fading, null],
    ['nor without the fade (wipe, peek, side by side)', plain(key('0', 'Digit0')), zoomedIn, null],
    ['Ctrl+0 fits', plain(key('0', 'Digit0', 'c')), fading, 'zoomFit'],
    ['Meta++ zooms in', plain(key('+', 'Equal', 'ms')), zoomedIn, 'zoomIn'],
    ['Ctrl+− zooms out', plain(key('-', 'Minus', 'c')), fading, 'zoomOut'],
    ['Ctrl+Alt+0 is nothing', plain(key('0', 'Digit0', 'ca')), fading, null],
    ['zoom keys are not for a focused button', onButton(key('0', 'Digit0', 'c')), fading, null],
    ['Space toggles one to one', plain(key(' ', 'Space')), fading, 'oneToOne'],
    ['Space on a button is the button’s', onButton(key(' ', 'Space')), fading, null],
    ['Escape fits a zoomed picture', plain(key('Escape', 'Escape')), zoomedIn, 'fit'],
    ['Escape at fit is nothing', plain(key('Escape', 'Escape')), fading, null],
  ])('%s', (_, k, v, want) => {
    expect(viewerKeyAction(k, v)).toBe(want);
  });
});

describe('routeKey', () => {
  const state = { dialogOpen: false, hasPhoto: true, questionOpen: false, viewer: zoomedIn };
  it('asks the root first, then the pane; Escape goes to both, a dialog keeps the pane out', () => {
    expect(routeKey(plain(key('2', 'Digit2')), state)).toEqual({ route: { to: 'root', action: 'modeWipe' }, fallback: null });
    expect(routeKey(plain(key(' ', 'Space')), state)).toEqual({ route: { to: 'viewer', action: 'oneToOne' }, fallback: null });
    expect(routeKey(plain(key('Escape', 'Escape')), state)).toEqual({ route: { to: 'root', action: 'escape' }, fallback: 'fit' });
    const dialog = { ...state, dialogOpen: true };
    expect(routeKey(plain(key('Escape', 'Escape')), dialog)).toEqual({ route: { to: 'root', action: 'escape' }, fallback: null });
    expect(routeKey(plain(key(' ', 'Space')), dialog)).toEqual({ route: null, fallback: null });
    expect(routeKey(plain(key(' ', 'Space')), { ...state, viewer: null })).toEqual({ route: null, fallback: null });
  });
});

describe('shortcut table', () => {
  it('names translation keys with "@" and shows other labels as they stand', () => {
    const t = (k: string) => `<${k}>`;
    expect(keyLabel('@kWheel', t)).toBe('<kWheel>');
    expect(keyLabel('Ctrl+\u2212', t)).toBe('Ctrl+\u2212');
    expect(SHORTCUTS.map((g) => g.title)).toEqual(['scFile', 'scEdits', 'scCompare', 'scView', 'scFilters']);
  });
});

describe('Tab as the web views report it', () => {
  it.each([
    ['Tab', 'Tab', false, true, false],
    ['Shift+Tab in Chromium', 'Tab', true, true, false],
    ['Shift+Tab in WebKitGTK (ISO_Left_Tab), any layout', 'Unidentified', true, true, true],
    ['ISO_Left_Tab known only by its key code', 'Unidentified', true, true, true, ''],
    ['another unidentified key', 'Unidentified', true, false, false, 'IntlRo'],
    ['a plain letter', 'q', true, false, false, 'KeyQ'],
  ])('%s', (_, k, shift, tab, unmoved, code = 'Tab') => {
    const e = { key: k, code, shiftKey: shift, keyCode: code === '' ? 9 : code === 'Tab' ? 9 : 0 };
    expect([isTab(e), isUnmovedBackTab(e)]).toEqual([tab, unmoved]);
  });

  it('moves back through the tab order, round from the first, and from outside to the one before', () => {
    // Stand-ins for elements at document positions 10, 20, 30 (children at position + 1).
    const el = (at: number) =>
      ({
        at,
        contains: (o: { at: number }) => o.at === at || o.at === at + 1,
        compareDocumentPosition: (o: { at: number }) => (o.at > at ? 4 : 2),
      }) as unknown as HTMLElement;
    const [a, b, c] = [el(10), el(20), el(30)];
    const list = [a, b, c];
    expect(previousOf(list, c)).toBe(b);
    expect(previousOf(list, a)).toBe(c);
    expect(previousOf(list, el(21))).toBe(a);
    expect(previousOf(list, el(25))).toBe(b);
    expect(previousOf(list, el(5))).toBe(c);
    expect(previousOf(list, null)).toBe(c);
    expect(previousOf([], a)).toBeNull();
  });
});

describe('fresh presses and a held key\'s repeats', () => {
  // Events in order: "down KEY" (the web view's own mark: "down KEY repeat", not used), each on the control
  // named after "@" (the same one when none is named); "up KEY". What each press gives.
  it.each<[string, string[], Press[]]>([
    ['a held key: its first press only', ['down Delete', 'down Delete repeat', 'down Delete repeat', 'up Delete'], ['fresh', 'held', 'held']],
    ['pressed again after its release', ['down Enter', 'up Enter', 'down Enter'], ['fresh', 'fresh']],
    // WebKitGTK: a system dialog had the release (the window hands the page one); the next press
    // is marked as a repeat.
    ['the first press after a system dialog', ['down Enter', 'up Enter', 'down Enter repeat', 'down Enter repeat'], ['fresh', 'fresh', 'held']],
    // WebKitGTK: a held key's repeat after a modifier's press is marked as fresh.
    ['a repeat whatever the web view\'s mark', ['down Delete', 'down ShiftLeft', 'up ShiftLeft', 'down Delete'], ['fresh', 'fresh', 'held']],
    // X goes on repeating a held key through a modifier's press and release.
    ...['ShiftLeft', 'ControlRight', 'AltLeft'].map((mod): [string, string[], Press[]] => [
      `${mod} tapped while Delete is held`,
      ['down Delete', 'down Delete repeat', `down ${mod}`, `up ${mod}`, 'down Delete repeat'],
      ['fresh', 'held', 'fresh', 'held'],
    ]),
    ['a modifier pressed and held while Delete repeats', ['down Delete', 'down ShiftLeft', 'down Delete repeat', 'down ShiftLeft repeat'], ['fresh', 'fresh', 'held', 'held']],
    ['two keys held: each repeats as itself', ['down KeyA', 'down KeyB', 'down KeyA repeat', 'down KeyB repeat', 'up KeyB', 'down KeyA repeat'], ['fresh', 'fresh', 'held', 'held', 'held']],
    ['another key released meanwhile ends nothing', ['down Delete', 'up Tab', 'down Delete repeat'], ['fresh', 'held']],
    [
      'the focus moved between a press and its repeats; pressed again there, the key is fresh',
      ['down Enter @save', 'down Enter repeat', 'down Enter repeat @open', 'down Enter repeat @save', 'up Enter', 'down Enter @open', 'down Enter repeat'],
      ['fresh', 'held', 'moved', 'held', 'fresh', 'held'],
    ],
    ['another key pressed on the control the focus moved to', ['down Enter @x', 'down Tab @x', 'down Enter repeat @row'], ['fresh', 'fresh', 'moved']],
  ])('%s', (_, events, want) => {
    const p = new Presses();
    const got: Press[] = [];
    let at = 'start';
    for (const ev of events) {
      const [what, code, ...rest] = ev.split(' ');
      at = rest.find((w) => w.startsWith('@'))?.slice(1) ?? at;
      if (what === 'up') p.up({ key: '', code });
      else got.push(p.down({ key: '', code }, at));
    }
    expect(got).toEqual(want);
  });
});

describe('what a held key\'s repeat does', () => {
  it.each<[string, KeyInfo, Exclude<Press, 'fresh'>, boolean]>([
    // Never a press, a choice, a removal, a dialog's answer or a command that opens something.
    ['Return on a button', key('Enter', 'Enter'), 'held', false],
    ['Space on a button', key(' ', 'Space'), 'held', false],
    ['Return on the control the focus moved to', key('Enter', 'Enter'), 'moved', false],
    ['Return in a text field', key('Enter', 'Enter', '', 'text'), 'held', false],
    ['Delete on a step row', key('Delete', 'Delete'), 'held', false],
    ['Escape', key('Escape', 'Escape'), 'held', false],
    ['F1', key('F1', 'F1'), 'held', false],
    ['a mode key', key('2', 'Digit2'), 'held', false],
    ['the histogram key', key('h', 'KeyH'), 'held', false],
    ['the peek key', key('\\', 'Backslash'), 'held', false],
    ['Ctrl+S', key('s', 'KeyS', 'c'), 'held', false],
    ['Ctrl+O in a text field', key('o', 'KeyO', 'c', 'text'), 'held', false],
    ['Space on a slider', key(' ', 'Space', '', 'field'), 'held', false],
    ['a letter in a select', key('a', 'KeyA', '', 'field'), 'held', false],
    ['0 of the fade', key('0', 'Digit0'), 'held', false],
    ['+ of the fade after the focus moved', key('+', 'Equal', 's'), 'moved', false],
    ['a letter typed into a field the focus moved to', key('a', 'KeyA', '', 'text'), 'moved', false],
    // More of the same.
    ['Ctrl+Z', key('z', 'KeyZ', 'c'), 'held', true],
    ['Ctrl+Z after the focus moved', key('z', 'KeyZ', 'c'), 'moved', true],
    ['Ctrl+Z under another layout', key('я', 'KeyZ', 'c'), 'moved', true],
    ['Ctrl+Y', key('y', 'KeyY', 'c'), 'moved', true],
    ['Ctrl+Shift+Z', key('Z', 'KeyZ', 'cs'), 'moved', true],
    ['Ctrl+Z in a text field', key('z', 'KeyZ', 'c', 'text'), 'held', true],
    ['Ctrl+plus', key('+', 'Equal', 'cs'), 'moved', true],
    ['Ctrl+minus', key('-', 'Minus', 'c'), 'held', true],
    ['+ of the fade', key('+', 'Equal', 's'), 'held', true],
    ['− of the fade', key('-', 'NumpadSubtract'), 'held', true],
    ['an arrow on a slider', key('ArrowRight', 'ArrowRight', '', 'field'), 'held', true],
    ['an arrow in an open list', key('ArrowDown', 'ArrowDown'), 'held', true],
    ['Alt+arrow on the row a step moved to', key('ArrowDown', 'ArrowDown', 'a'), 'moved', true],
    ['End in a text field', key('End', 'End', '', 'text'), 'held', true],
    ['Tab', key('Tab', 'Tab'), 'moved', true],
    ['Shift+Tab as WebKitGTK gives it', key('Unidentified', 'Tab', 's'), 'moved', true],
    ['a letter typed into a text field', key('a', 'KeyA', '', 'text'), 'held', true],
    ['a letter of another script', key('ж', 'Semicolon', '', 'text'), 'held', true],
    ['Space in a text field', key(' ', 'Space', '', 'text'), 'held', true],
    ['Backspace in a text field', key('Backspace', 'Backspace', '', 'text'), 'held', true],
    ['Delete in a text field', key('Delete', 'Delete', '', 'text'), 'held', true],
    ['Ctrl+Backspace in a text field', key('Backspace', 'Backspace', 'c', 'text'), 'held', true],
    ['Ctrl+A in a text field', key('a', 'KeyA', 'c', 'text'), 'held', false],
  ])('%s: %s', (_, k, press, want) => {
    expect(repeatActs({ ...k, repeat: true }, press)).toBe(want);
  });
});

describe('the window\'s keys as the page follows them', () => {
  // A window that hands its listeners to the test, and key events on plain controls (no fields).
  function fakeWindow() {
    const on = new Map<string, (e: unknown) => void>();
    const win = {
      addEventListener: (type: string, f: (e: unknown) => void) => on.set(type, f),
      removeEventListener: (type: string) => on.delete(type),
    } as unknown as Window;
    const stop = watchPresses(win);
    const send = (type: string, key: string, code: string, target: object, opts: Partial<KeyboardEvent> = {}) => {
      const e = {
        type,
        key,
        code,
        target,
        repeat: false,
        isTrusted: true,
        ctrlKey: false,
        metaKey: false,
        altKey: false,
        shiftKey: false,
        defaultPrevented: false,
        stopped: false,
        preventDefault() {
          this.defaultPrevented = true;
        },
        stopImmediatePropagation() {
          this.stopped = true;
        },
        ...opts,
      };
      on.get(type)!(e);
      return { reaches: !e.stopped && !e.defaultPrevented, fresh: isFresh(e as unknown as KeyboardEvent) };
    };
    return { win, on, stop, send };
  }

  it('lets a repeat act only where it is more of the same, on the control it began on', () => {
    const { on, stop, send } = fakeWindow();
    const [save, open] = [{}, {}];
    expect(send('keydown', 'Enter', 'Enter', save)).toEqual({ reaches: true, fresh: true });
    expect(send('keydown', 'Enter', 'Enter', save, { repeat: true })).toEqual({ reaches: false, fresh: false });
    // The press removed its control and the focus went on: its repeats press nothing there.
    expect(send('keydown', 'Enter', 'Enter', open, { repeat: true })).toEqual({ reaches: false, fresh: false });
    // A modifier tapped meanwhile leaves Return held.
    send('keydown', 'Shift', 'ShiftLeft', open);
    send('keyup', 'Shift', 'ShiftLeft', open);
    expect(send('keydown', 'Enter', 'Enter', open, { repeat: true })).toEqual({ reaches: false, fresh: false });
    send('keyup', 'Enter', 'Enter', open);
    expect(send('keydown', 'Enter', 'Enter', open)).toEqual({ reaches: true, fresh: true });
    // Held Ctrl+Z undoes on, wherever the focus goes.
    expect(send('keydown', 'z', 'KeyZ', save, { ctrlKey: true })).toEqual({ reaches: true, fresh: true });
    expect(send('keydown', 'z', 'KeyZ', open, { ctrlKey: true, repeat: true })).toEqual({ reaches: true, fresh: false });
    stop();
    expect(on.size).toBe(0);
  });

  it('leaves a script\'s key events as they are, apart from the keyboard\'s', () => {
    const { stop, send } = fakeWindow();
    const [row, button] = [{}, {}];
    expect(send('keydown', 'Delete', 'Delete', row)).toEqual({ reaches: true, fresh: true });
    // A script's presses with no release between: each as it says.
    expect(send('keydown', 'Escape', 'Escape', button, { isTrusted: false })).toEqual({ reaches: true, fresh: true });
    expect(send('keydown', 'Escape', 'Escape', button, { isTrusted: false })).toEqual({ reaches: true, fresh: true });
    expect(send('keydown', 'Escape', 'Escape', button, { isTrusted: false, repeat: true })).toEqual({ reaches: true, fresh: false });
    // Nor does a script's release end the keyboard's held key.
    send('keyup', 'Delete', 'Delete', row, { isTrusted: false });
    expect(send('keydown', 'Delete', 'Delete', row)).toEqual({ reaches: false, fresh: false });
    stop();
  });

  it('judges key events by themselves, whenever the window loses or gets the focus', () => {
    const { win, on, stop, send } = fakeWindow();
    const save = {};
    send('keydown', 'Enter', 'Enter', save);
    // Return held on Save: the save dialog takes the focus and gives it back, and the web view
    // hands on repeats from before only then.
    on.get('blur')?.({ target: win });
    on.get('focus')?.({ target: win });
    expect(send('keydown', 'Enter', 'Enter', save, { repeat: true })).toEqual({ reaches: false, fresh: false });
    // The release the window hands the page when it loses the keys, with no key value.
    send('keyup', 'Unidentified', 'Enter', save);
    expect(send('keydown', 'Enter', 'Enter', save, { repeat: true })).toEqual({ reaches: true, fresh: true });
    stop();
  });
});
