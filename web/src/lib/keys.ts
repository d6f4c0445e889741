// The window's keys, routed in one place to the root and to the primary picture pane, and the
// shortcut table shown by the help dialog.
import { focusables } from './focus';

/** A key label starting with "@" names a translation key; any other is shown as it stands. */
export interface ShortcutRow {
  keys: string[];
  desc: string;
}
export interface ShortcutGroup {
  title: string;
  rows: ShortcutRow[];
}

export const SHORTCUTS: ShortcutGroup[] = [
  {
    title: 'scFile',
    rows: [
      { keys: ['Ctrl+O'], desc: 'scOpen' },
      { keys: ['Ctrl+S'], desc: 'scSave' },
      { keys: ['F1', '?'], desc: 'scHelp' },
    ],
  },
  {
    title: 'scEdits',
    rows: [
      { keys: ['Ctrl+Z'], desc: 'scUndo' },
      { keys: ['Ctrl+Y', 'Ctrl+Shift+Z'], desc: 'scRedo' },
      { keys: ['@kDblClick'], desc: 'scResetSlider' },
    ],
  },
  {
    title: 'scCompare',
    rows: [
      { keys: ['1'], desc: 'scModeResult' },
      { keys: ['2'], desc: 'scModeWipe' },
      { keys: ['3'], desc: 'scModeSide' },
      { keys: ['\\'], desc: 'scPeek' },
      { keys: ['@kWheel'], desc: 'scWheel' },
      { keys: ['0', '+', '\u2212'], desc: 'scReveal' },
    ],
  },
  {
    title: 'scView',
    rows: [
      { keys: ['@kCtrlWheel'], desc: 'scZoom' },
      { keys: ['@kClick', '@kSpace'], desc: 'scOneToOne' },
      { keys: ['Esc', 'Ctrl+0'], desc: 'scFit' },
      { keys: ['Ctrl++', 'Ctrl+\u2212'], desc: 'scZoomKeys' },
      { keys: ['@kDrag'], desc: 'scPan' },
      { keys: ['H'], desc: 'scHist' },
      { keys: ['J'], desc: 'scClip' },
    ],
  },
  {
    title: 'scFilters',
    rows: [
      { keys: ['\u2191', '\u2193'], desc: 'scPickerMove' },
      { keys: ['Enter'], desc: 'scPickerChoose' },
      { keys: ['Esc'], desc: 'scPickerClose' },
      { keys: ['Alt+\u2191', 'Alt+\u2193'], desc: 'scChainMove' },
      { keys: ['Delete'], desc: 'scChainRemove' },
    ],
  },
];

export function keyLabel(label: string, t: (key: string) => string): string {
  return label.startsWith('@') ? t(label.slice(1)) : label;
}

/** Where a key event's target lies: outside fields, in a field, or in a text field. */
export type FieldKind = 'none' | 'field' | 'text';

const TEXT_INPUTS = new Set(['text', 'search', 'url', 'tel', 'email', 'password']);

export function fieldKind(target: EventTarget | null): FieldKind {
  const el = target as Element | null;
  if (!el || typeof el.closest !== 'function') return 'none';
  if (el.closest('textarea')) return 'text';
  const input = el.closest('input');
  if (input) return TEXT_INPUTS.has((input as HTMLInputElement).type) ? 'text' : 'field';
  return el.closest('select') ? 'field' : 'none';
}

/**
 * Tab, either way. WebKitGTK hands Shift+Tab (the system's ISO_Left_Tab) to the page as the key
 * "Unidentified" on the Tab key, whatever the layout, and then moves no focus itself.
 */
export function isTab(k: Pick<KeyInfo, 'key' | 'code'> & { keyCode?: number }): boolean {
  return k.key === 'Tab' || (k.key === 'Unidentified' && (k.code === 'Tab' || k.keyCode === 9));
}

/** A Tab that the web view leaves to the page: Shift+Tab as WebKitGTK reports it. */
export function isUnmovedBackTab(k: Pick<KeyInfo, 'key' | 'code' | 'shiftKey'> & { keyCode?: number }): boolean {
  return k.key === 'Unidentified' && isTab(k);
}

/** The elements that Tab visits inside `root`, in document order: shown, enabled, not inert. */
export function tabbables(root: ParentNode): HTMLElement[] {
  return focusables(root).filter((el) => el.closest('[inert]') === null);
}

// Node.DOCUMENT_POSITION_FOLLOWING: the other node comes after this one.
const FOLLOWING = 4;

/** The element before `from` in the list (the last one from outside it or from the first). */
export function previousOf(list: readonly HTMLElement[], from: Element | null): HTMLElement | null {
  if (list.length === 0) return null;
  const at = from === null ? -1 : list.findIndex((el) => el === from || el.contains(from));
  if (at >= 0) return list[(at - 1 + list.length) % list.length];
  // From outside the list: the last one before it in document order, else the last.
  if (from !== null) {
    for (let i = list.length - 1; i >= 0; i--) {
      if (list[i].compareDocumentPosition(from) & FOLLOWING) return list[i];
    }
  }
  return list[list.length - 1];
}

/**
 * How a key press stands: fresh (pressed), or a held key's repeat, still on the control its fresh
 * press began on (`held`) or after the focus moved (`moved`).
 */
export type Press = 'fresh' | 'held' | 'moved';

/**
 * Which key presses are fresh, by the set of keys down: a press of a key that is down is its
 * repeat, whatever else is pressed or released meanwhile (a modifier tapped while Delete is held).
 * The web view's own mark is not used: WebKitGTK marks the first press after a system dialog as a
 * repeat when the dialog had the key's release, and a held key's repeat after another key's press
 * as fresh. The set follows the key events alone: the window hands the page a release for every
 * press, also where the key's own release goes elsewhere or the window loses the keys first, and
 * no repeat of a key held over a change of focus; the web view may hand the page key events from
 * before a change of focus after it.
 */
export class Presses {
  // The keys down, each with the control its fresh press began on.
  #down = new Map<string, unknown>();

  /** A key went down on `at`. */
  down(k: Pick<KeyInfo, 'key' | 'code'>, at: unknown = null): Press {
    const id = k.code || k.key;
    if (!this.#down.has(id)) {
      this.#down.set(id, at);
      return 'fresh';
    }
    return this.#down.get(id) === at ? 'held' : 'moved';
  }

  up(k: Pick<KeyInfo, 'key' | 'code'>) {
    this.#down.delete(k.code || k.key);
  }

}

const MOVES = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown']);

/**
 * Whether a held key's repeat acts: only where a repeat means more of the same. Undo, Redo and the
 * zoom keys step on wherever the focus is, and Tab and the arrows move on from where it is (a
 * slider's step, a list's highlight, a step moved with Alt). Typing in a text field and the
 * result's fade (+, −) repeat on the control the key was pressed on. Nothing else does: a repeat
 * never presses a button, chooses in a list, removes, closes or opens anything, and never acts on
 * a control the focus moved to.
 */
export function repeatActs(k: KeyInfo, press: Exclude<Press, 'fresh'>): boolean {
  const cmd = commandHeld(k);
  if (cmd && (isLetter(k, 'z') || isLetter(k, 'y'))) return true;
  const plus = k.key === '+' || k.key === '=' || k.code === 'NumpadAdd';
  const minus = k.key === '-' || k.code === 'NumpadSubtract';
  if (cmd && (plus || minus)) return true;
  if (isTab(k) || MOVES.has(k.key)) return true;
  if (press === 'moved') return false;
  const mod = k.ctrlKey || k.metaKey;
  if (k.field === 'text') return k.key === 'Backspace' || k.key === 'Delete' || (!mod && [...k.key].length === 1);
  return k.field === 'none' && !mod && !k.altKey && (plus || minus);
}

const freshPresses = new WeakSet<Event>();
let presses: Presses | null = null;

/** What the key routing reads of a key event. */
export function keyInfo(e: KeyboardEvent, repeat = e.repeat): KeyInfo {
  return {
    key: e.key,
    code: e.code,
    ctrlKey: e.ctrlKey,
    metaKey: e.metaKey,
    altKey: e.altKey,
    shiftKey: e.shiftKey,
    repeat,
    field: fieldKind(e.target),
  };
}

/**
 * Follows the keyboard's keys before any element has them: marks fresh presses for `isFresh`, and
 * keeps a held key's repeats from every handler and default action where they do not act
 * (`repeatActs`). A key event a script made is no key of the keyboard: it says itself whether it
 * repeats, and goes on. Gives the function that stops.
 */
export function watchPresses(win: Window = window): () => void {
  const p = new Presses();
  presses = p;
  const down = (e: KeyboardEvent) => {
    if (!e.isTrusted) {
      if (!e.repeat) freshPresses.add(e);
      return;
    }
    const press = p.down(e, e.target);
    if (press === 'fresh') freshPresses.add(e);
    else if (!repeatActs(keyInfo(e, true), press)) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  };
  const up = (e: KeyboardEvent) => {
    if (e.isTrusted) p.up(e);
  };
  win.addEventListener('keydown', down, true);
  win.addEventListener('keyup', up, true);
  return () => {
    win.removeEventListener('keydown', down, true);
    win.removeEventListener('keyup', up, true);
    if (presses === p) presses = null;
  };
}

/** The key press is fresh, not a held key's repeat. */
export function isFresh(e: KeyboardEvent): boolean {
  return presses === null ? !e.repeat : freshPresses.has(e);
}

/**
 * A control that takes something away (a step, a recent photo, a preset): the focus rule passes
 * over it. Like every control, it is pressed once per key press.
 */
export function removes(el: HTMLElement) {
  el.dataset.removes = '';
}

export function inButton(target: EventTarget | null): boolean {
  const el = target as Element | null;
  return !!el && typeof el.closest === 'function' && el.closest('button') !== null;
}

export interface KeyInfo {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  repeat: boolean;
  field: FieldKind;
}

export type RootAction =
  | 'open'
  | 'save'
  | 'escape'
  | 'help'
  | 'redo'
  | 'undo'
  | 'peek'
  | 'modeResult'
  | 'modeWipe'
  | 'modeSide'
  | 'hist'
  | 'clip';

/** The command modifier: Ctrl or Meta without Alt. */
export const commandHeld = (k: Pick<KeyInfo, 'ctrlKey' | 'metaKey' | 'altKey'>) => (k.ctrlKey || k.metaKey) && !k.altKey;

/** A letter by its value under the current layout or by its physical key. */
export const isLetter = (k: Pick<KeyInfo, 'key' | 'code'>, letter: string) =>
  k.key.toLowerCase() === letter || k.code === 'Key' + letter.toUpperCase();

/**
 * The root's action for a key press (the first matching rule), or null. While a question waits for
 * its answer (unsaved changes, replace a file) no key starts another action: its answer would
 * otherwise continue the new one.
 */
export function rootKeyAction(k: KeyInfo, dialogOpen: boolean, hasPhoto: boolean, questionOpen = false): RootAction | null {
  const cmd = commandHeld(k);
  if (cmd && (isLetter(k, 'o') || isLetter(k, 's'))) {
    if (questionOpen) return null;
    return isLetter(k, 'o') ? 'open' : 'save';
  }
  if (k.key === 'Escape') return 'escape';
  if (dialogOpen) return null;
  if (k.key === 'F1' || (k.key === '?' && k.field === 'none')) return 'help';
  const y = isLetter(k, 'y');
  const z = isLetter(k, 'z');
  if (cmd && (y || z) && k.field === 'text') return null;
  if (cmd && (y || (k.shiftKey && z))) return 'redo';
  if (cmd && z) return 'undo';
  if (k.code === 'Backslash' && !k.repeat && k.field === 'none') return 'peek';
  if (k.ctrlKey || k.altKey || k.field !== 'none' || !hasPhoto) return null;
  if (k.key === '1') return 'modeResult';
  if (k.key === '2') return 'modeWipe';
  if (k.key === '3') return 'modeSide';
  if (k.code === 'KeyH') return 'hist';
  if (k.code === 'KeyJ') return 'clip';
  return null;
}
export const CANCELS_DEFAULT: ReadonlySet<RootAction> = new Set(['open', 'save', 'help', 'redo', 'undo']);

/** What the primary picture pane does with a key. */
export type ViewerAction = 'revealZero' | 'revealUp' | 'revealDown' | 'zoomFit' | 'zoomIn' | 'zoomOut' | 'oneToOne' | 'fit';

/** The state of the primary picture pane that its keys depend on. */
export interface ViewerKeys {
  /** The result fades by keys: "result" mode, the wheel compares, no peek. */
  revealKeys: boolean;
  zoomed: boolean;
}

/**
 * The pane's action for a key that the root left alone, or null. Nothing in a field; the reveal
 * keys even on a focused button, the others not.
 */
export function viewerKeyAction(k: KeyInfo & { button: boolean }, v: ViewerKeys): ViewerAction | null {
  if (k.field !== 'none') return null;
  const plus = k.key === '+' || k.key === '=' || k.code === 'NumpadAdd';
  const minus = k.key === '-' || k.code === 'NumpadSubtract';
  const zero = k.key === '0' || k.code === 'Numpad0';
  if (v.revealKeys && !k.ctrlKey && !k.metaKey && !k.altKey && (plus || minus || zero)) {
    return zero ? 'revealZero' : plus ? 'revealUp' : 'revealDown';
  }
  if (k.button) return null;
  if ((k.ctrlKey || k.metaKey) && !k.altKey && (plus || minus || zero)) return zero ? 'zoomFit' : plus ? 'zoomIn' : 'zoomOut';
  if (k.key === ' ' || k.code === 'Space') return 'oneToOne';
  if (k.key === 'Escape' && v.zoomed) return 'fit';
  return null;
}

export interface WindowKey extends KeyInfo {
  /** The key's target lies in a button. */
  button: boolean;
}

export interface KeyState {
  dialogOpen: boolean;
  hasPhoto: boolean;
  questionOpen: boolean;
  /** The primary picture pane, while one is shown. */
  viewer: ViewerKeys | null;
}

export type KeyRoute = { to: 'root'; action: RootAction } | { to: 'viewer'; action: ViewerAction };

/**
 * Where a key press goes, after the elements have had theirs: the root's rules first, then the
 * pane's. Escape goes to the root, and on to the pane (`fallback`) when nothing has handled it.
 */
export function routeKey(k: WindowKey, s: KeyState): { route: KeyRoute | null; fallback: ViewerAction | null } {
  const root = rootKeyAction(k, s.dialogOpen, s.hasPhoto, s.questionOpen);
  const pane = s.viewer && !s.dialogOpen ? viewerKeyAction(k, s.viewer) : null;
  if (root === 'escape') return { route: { to: 'root', action: root }, fallback: pane };
  if (root) return { route: { to: 'root', action: root }, fallback: null };
  return { route: pane ? { to: 'viewer', action: pane } : null, fallback: null };
}
