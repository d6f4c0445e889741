// Where the focus goes when the control that holds it is removed, hidden or disabled, by whatever
// path: to the nearest control that carries on the same work, never to the page itself and never
// to a control that removes something while a harmless one will do. A control's work is its group,
// the nearest element marked `data-focus-group`; the attribute's value is a selector of the
// controls that stand in once the group has none left (the chain's "+" and the picker for the
// step list), tried in the order it names them. Controls marked `data-removes` take something away
// when pressed. One watcher of the document keeps the focused control's place and applies the rule
// whenever it is lost; it only places the focus, it never cancels a key. The focus the page moves
// after a key shows its ring, as Tab's does.
const TABBABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Tab visits it, dialogs aside: enabled, in the tab order and laid out. */
export function inTabOrder(el: Element): el is HTMLElement {
  return el.matches(TABBABLE) && (el as HTMLElement).tabIndex >= 0 && el.getClientRects().length > 0;
}

/** It can take the focus now: on the page, in the tab order and not behind a dialog. */
export function canTakeFocus(el: Element | null): el is HTMLElement {
  return el !== null && el.isConnected && inTabOrder(el) && el.closest('[inert]') === null;
}

/**
 * It keeps the focus it has: on the page, laid out, enabled and not behind a dialog. A control out
 * of the tab order (a dialog's box, a row while no photo is open) may still hold it.
 */
export function holdsFocus(el: Element): boolean {
  return el.isConnected && !el.matches(':disabled') && el.getClientRects().length > 0 && el.closest('[inert]') === null;
}

/** What is known of the focused control before an action, to place the focus after it. */
export interface FocusNote<E> {
  el: E;
  /** Its group, and the number of the group's controls before it. */
  group: E | null;
  place: number;
  /** The selectors of the group's stand-ins, in the order the group names them. */
  standIns: string[];
  /** The page's controls after it and before it then, nearest first. */
  after: E[];
  before: E[];
}

/** The page as it is once the action is over. */
export interface FocusPage<E> {
  canTake(el: E): boolean;
  /** Pressing it removes something: a step, a recent photo, a preset. */
  removes(el: E): boolean;
  /** The controls of a group still on the page, in order; none for a group that is gone. */
  inGroup(group: E): E[];
  /** The first control matching the selector that can take the focus. */
  first(selector: string): E | null;
}

/**
 * The rule: the control itself while it can hold the focus; else the control of its group now at
 * its place, or the nearest before it (the row before a deleted last row, Redo for a disabled
 * Undo), or after it; else the group's first stand-in that can take it; else the next control of
 * the page that can, or the nearest before. A control that removes something is passed over, so
 * that a second press or a held key never removes what the user did not aim at.
 */
export function successor<E>(note: FocusNote<E>, page: FocusPage<E>): E | null {
  if (page.canTake(note.el)) return note.el;
  const harmless = (e: E) => page.canTake(e) && !page.removes(e);
  if (note.group !== null) {
    const left = page.inGroup(note.group).filter((e) => page.canTake(e));
    const at = Math.min(note.place, left.length - 1);
    const near = [...left.slice(at, at + 1), ...left.slice(0, at).reverse(), ...left.slice(at + 1)].find(harmless);
    if (near !== undefined) return near;
    for (const selector of note.standIns) {
      const standIn = page.first(selector);
      if (standIn !== null && !page.removes(standIn)) return standIn;
    }
  }
  return note.after.find(harmless) ?? note.before.find(harmless) ?? null;
}

// Node.DOCUMENT_POSITION_*: the other node precedes this one, follows it, or lies inside it.
const PRECEDING = 2;
const FOLLOWING = 4;
const CONTAINS = 8;

/** The selectors of a list, in its order ("a, b:is(c, d)" gives "a" and "b:is(c, d)"). */
export function selectorsOf(list: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let from = 0;
  for (let i = 0; i <= list.length; i++) {
    const c = list[i];
    if (c === '(' || c === '[') depth++;
    else if (c === ')' || c === ']') depth--;
    else if ((c === ',' && depth === 0) || i === list.length) {
      const one = list.slice(from, i).trim();
      if (one !== '') out.push(one);
      from = i + 1;
    }
  }
  return out;
}

/** The controls inside `root` that Tab visits while no dialog is open, in document order. */
export function focusables(root: ParentNode): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(TABBABLE)).filter(inTabOrder);
}

/**
 * Where the page puts the focus for a Tab from `from`, in the controls Tab visits (`list`): past
 * the last one the web view hands the focus out of the page, where nothing holds it, so it comes
 * round to the first, as Shift+Tab before the first comes round to the last. None while a control
 * follows `from`, or from the page itself: the web view moves on by itself then.
 */
export function roundFromLast(list: readonly HTMLElement[], from: Element | null): HTMLElement | null {
  if (list.length === 0 || from === null) return null;
  const at = list.findIndex((el) => el === from || el.contains(from));
  if (at >= 0) return at === list.length - 1 ? list[0] : null;
  return list.some((el) => from.compareDocumentPosition(el) & FOLLOWING) ? null : list[0];
}

/** The focused control's place, noted before an action; none while nothing has the focus. */
export function noteFocus(el: Element | null, doc: Document = document): FocusNote<HTMLElement> | null {
  if (!(el instanceof HTMLElement) || el === doc.body || !el.isConnected) return null;
  // Before it: what precedes it and does not hold it (a row holding its remove button).
  const isBefore = (e: HTMLElement) => e !== el && (el.compareDocumentPosition(e) & (PRECEDING | CONTAINS)) === PRECEDING;
  const group = el.parentElement?.closest<HTMLElement>('[data-focus-group]') ?? null;
  const all = focusables(doc);
  const split = all.findIndex((e) => e !== el && !isBefore(e) && !e.contains(el));
  const cut = split < 0 ? all.length : split;
  return {
    el,
    group,
    place: group ? focusables(group).filter(isBefore).length : 0,
    standIns: selectorsOf(group?.dataset.focusGroup ?? ''),
    after: all.slice(cut),
    before: all.slice(0, cut).filter((e) => e !== el && !e.contains(el)).reverse(),
  };
}

export function domPage(doc: Document = document): FocusPage<HTMLElement> {
  return {
    canTake: canTakeFocus,
    removes: (el) => el.matches('[data-removes]'),
    inGroup: (group) => (group.isConnected ? focusables(group) : []),
    first: (selector) => Array.from(doc.querySelectorAll(selector)).find(canTakeFocus) ?? null,
  };
}

/** The dialog a control lies in; it gives the focus back itself when it closes. */
const dialogOf = (el: Element) => el.closest('[aria-modal="true"]');

/**
 * Where the focus goes once an action that held it is over (a save, an open, the answer to a
 * question): nowhere when it is on another control now that the user or the action put it on;
 * back to the control when it can take the focus again and the focus is on the page or on the
 * control the rule chose meanwhile (`placed`); else by the rule when the focus is on the page.
 */
export function refocusTarget<E>(note: FocusNote<E>, now: E | null, body: E, placed: E | null, page: FocusPage<E>): E | null {
  if (now !== null && now === placed && now !== note.el) return page.canTake(note.el) ? note.el : null;
  if (now !== null && now !== body && now !== note.el) return null;
  const to = successor(note, page);
  return to === now ? null : to;
}

// Browsers draw the ring for a script's focus by their own guess; WebKitGTK guesses none after a
// click even when keys moved the focus since (its Shift+Tab is the page's own).
type RingOptions = FocusOptions & { focusVisible?: boolean };

/** What the one watcher of the document knows. */
interface Watch {
  doc: Document;
  /** The focused control's place, kept current; none while the focus is on the page by choice. */
  note: FocusNote<HTMLElement> | null;
  /** Where the rule last put the focus, while it is there. */
  placed: HTMLElement | null;
  /** The last input was a key, not the pointer. */
  keyed: boolean;
}
let watch: Watch | null = null;

/** Puts the focus on `el`; after a key, with the ring that Tab would show. */
export function moveFocus(el: HTMLElement | null | undefined, preventScroll = false) {
  const options: RingOptions = watch?.keyed ? { preventScroll, focusVisible: true } : { preventScroll };
  el?.focus(options);
}

function renote(w: Watch) {
  w.note = noteFocus(w.doc.activeElement, w.doc);
}

function place(w: Watch, to: HTMLElement | null) {
  // Nothing to go to: the control is not looked for again when the page changes later.
  if (to === null) {
    w.note = null;
    return;
  }
  w.placed = to;
  moveFocus(to, true);
}

/**
 * Puts the focus where an action that ends on its own chose (a dialog's box as it opens, the
 * control a dialog gives it back to), by the same path as the rule's.
 */
export function placeFocus(to: HTMLElement | null) {
  if (watch !== null && (to === null || to.ownerDocument === watch.doc)) place(watch, to);
  else moveFocus(to, true);
}

/** The focus has left the noted control: by the rule when the control can no longer hold it. */
function recheck(w: Watch) {
  const note = w.note;
  if (note === null) return;
  const now = w.doc.activeElement;
  if (now !== null && now !== w.doc.body && now !== note.el) return;
  if (holdsFocus(note.el)) {
    // A click on no control put the focus on the page: nothing was taken away.
    if (now !== note.el) w.note = null;
    return;
  }
  const dialog = dialogOf(note.el);
  if (dialog !== null && !dialog.isConnected) return;
  place(w, successor(note, domPage(w.doc)));
}

/**
 * Watches the document's focus for as long as the page lives: notes the focused control's place on
 * every focus change and before every key and press, and whenever the control is removed, hidden,
 * disabled or made inert, by any path, gives the focus to the rule's choice. Gives the function
 * that stops watching.
 */
export function watchFocus(doc: Document = document): () => void {
  const w: Watch = { doc, note: null, placed: null, keyed: false };
  watch = w;
  const win = doc.defaultView ?? window;
  const focusIn = (e: FocusEvent) => {
    if (e.target !== w.placed) w.placed = null;
    renote(w);
  };
  // With no control to go to: a removal, a window that lost the focus, or a click on no control.
  const focusOut = (e: FocusEvent) => {
    if (e.relatedTarget === null) queueMicrotask(() => recheck(w));
  };
  const keyDown = () => {
    w.keyed = true;
    renote(w);
  };
  const pointerDown = () => {
    w.keyed = false;
    renote(w);
  };
  const observer = new MutationObserver((records) => {
    const el = w.note?.el;
    if (!el) return;
    if (!el.isConnected || records.some((r) => r.type === 'attributes' && r.target.contains(el))) recheck(w);
  });
  observer.observe(doc.body, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['disabled', 'hidden', 'inert', 'tabindex', 'class', 'style'],
  });
  const capture = { capture: true };
  doc.addEventListener('focusin', focusIn, capture);
  doc.addEventListener('focusout', focusOut, capture);
  win.addEventListener('keydown', keyDown, capture);
  win.addEventListener('pointerdown', pointerDown, capture);
  renote(w);
  return () => {
    observer.disconnect();
    doc.removeEventListener('focusin', focusIn, capture);
    doc.removeEventListener('focusout', focusOut, capture);
    win.removeEventListener('keydown', keyDown, capture);
    win.removeEventListener('pointerdown', pointerDown, capture);
    if (watch === w) watch = null;
  };
}

/**
 * Notes the focused control before an action that takes the focus away for a while and ends on
 * its own (a system dialog, a question); the function it gives places the focus once the action is
 * over and the page shows its outcome. What an action does at once, the watcher follows by itself.
 */
export function keepFocus(doc: Document = document): () => void {
  const el = doc.activeElement;
  // The answer to a question: the question gives the focus back where it came from.
  const note = el !== null && dialogOf(el) !== null ? null : noteFocus(el, doc);
  return () => {
    const w = watch?.doc === doc ? watch : null;
    const now = doc.activeElement as HTMLElement | null;
    if (note !== null && now === note.el && holdsFocus(now)) return;
    const to = note === null ? null : refocusTarget<HTMLElement>(note, now, doc.body, w?.placed ?? null, domPage(doc));
    if (to !== null) placeFocus(to);
    else if (w) recheck(w);
  };
}
