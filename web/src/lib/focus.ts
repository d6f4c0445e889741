// Where the focus goes when an action removes, hides or disables the control that holds it: to the
// nearest control that carries on the same work, never to the page itself. A control's work is
// its group, the nearest element marked `data-focus-group`; the attribute's value is a selector
// of the controls that stand in once the group has none left (the chain's "+" and the picker for
// the step list).
import { tick } from 'svelte';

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

/** What is known of the focused control before an action, to place the focus after it. */
export interface FocusNote<E> {
  el: E;
  /** Its group, and the number of the group's controls before it. */
  group: E | null;
  place: number;
  /** The selector of the group's stand-ins; empty for none. */
  standIns: string;
  /** The page's controls after it and before it then, nearest first. */
  after: E[];
  before: E[];
}

/** The page as it is once the action is over. */
export interface FocusPage<E> {
  canTake(el: E): boolean;
  /** The controls of a group still on the page, in order; none for a group that is gone. */
  inGroup(group: E): E[];
  /** The first control matching the selector that can take the focus. */
  first(selector: string): E | null;
}

/**
 * The rule: the control itself while it can hold the focus; else the control of its group now at
 * its place, or the nearest before it (the row before a deleted last row, Redo for a disabled
 * Undo); else the group's first stand-in that can take it; else the next control of the page
 * that can, or the nearest before.
 */
export function successor<E>(note: FocusNote<E>, page: FocusPage<E>): E | null {
  if (page.canTake(note.el)) return note.el;
  if (note.group !== null) {
    const left = page.inGroup(note.group).filter((e) => page.canTake(e));
    if (left.length > 0) return left[Math.min(note.place, left.length - 1)];
    const standIn = note.standIns === '' ? null : page.first(note.standIns);
    if (standIn !== null) return standIn;
  }
  return note.after.find((e) => page.canTake(e)) ?? note.before.find((e) => page.canTake(e)) ?? null;
}

// Node.DOCUMENT_POSITION_*: the other node precedes this one, or lies inside it.
const PRECEDING = 2;
const CONTAINS = 8;

/** The controls inside `root` that Tab visits while no dialog is open, in document order. */
export function focusables(root: ParentNode): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(TABBABLE)).filter(inTabOrder);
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
    standIns: group?.dataset.focusGroup ?? '',
    after: all.slice(cut),
    before: all.slice(0, cut).filter((e) => e !== el && !e.contains(el)).reverse(),
  };
}

export function domPage(doc: Document = document): FocusPage<HTMLElement> {
  return {
    canTake: canTakeFocus,
    inGroup: (group) => (group.isConnected ? focusables(group) : []),
    first: (selector) => Array.from(doc.querySelectorAll(selector)).find(canTakeFocus) ?? null,
  };
}

/**
 * Where the focus goes once an action is over: nowhere when it is on another control now (the
 * action or the user put it there); else by the rule, which gives the control back its focus
 * when a system dialog or a disabled button took it.
 */
export function refocusTarget<E>(note: FocusNote<E>, now: E | null, body: E, page: FocusPage<E>): E | null {
  if (now !== null && now !== body && now !== note.el) return null;
  const to = successor(note, page);
  return to === now ? null : to;
}

/**
 * Notes the focused control; the function it gives places the focus once an action that may
 * have taken it away is over.
 */
export function keepFocus(doc: Document = document): () => void {
  const note = noteFocus(doc.activeElement, doc);
  if (note === null) return () => {};
  return () => refocusTarget<HTMLElement>(note, doc.activeElement as HTMLElement | null, doc.body, domPage(doc))?.focus({ preventScroll: true });
}

/** Runs an action that may remove, hide or disable the focused control, and places the focus after it. */
export function keepingFocus(action: () => void, doc: Document = document) {
  const back = keepFocus(doc);
  action();
  void tick().then(back);
}
