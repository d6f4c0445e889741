// Drop-downs that hang under their button row, or open upward where the room is above: where
// they sit, what closes them and their keys.

import { moveFocus } from './focus';

export interface PopupPlace {
  left: number;
  top: number;
  width: number;
  maxHeight: number;
}

/** Just under `row`, as wide as it, and no taller than the room down to 12 px above the window's bottom. */
export function placeBelow(row: Pick<DOMRect, 'left' | 'bottom' | 'width'>, windowHeight: number): PopupPlace {
  return { left: row.left, top: row.bottom + 2, width: row.width, maxHeight: windowHeight - row.bottom - 12 };
}

/** A place by its top edge (opening downward) or by its bottom edge (upward), measured from the window's bottom. */
export type PopupSpot = { left: number; width: number; maxHeight: number } & ({ top: number } | { bottom: number });

/**
 * Under `row` where a list `wanted` high fits below it, else over it where there is more room above
 * than below; never taller than the room on its side (12 px from the window's edge), so a long list
 * scrolls instead of leaving the window.
 */
export function placeNear(row: Pick<DOMRect, 'left' | 'top' | 'bottom' | 'width'>, wanted: number, windowHeight: number): PopupSpot {
  const below = windowHeight - row.bottom - 12;
  const above = row.top - 12;
  if (wanted <= below || below >= above) return { left: row.left, top: row.bottom + 2, width: row.width, maxHeight: Math.max(0, below) };
  return { left: row.left, bottom: windowHeight - row.top + 2, width: row.width, maxHeight: Math.max(0, above) };
}

export interface Dismiss {
  /** The popup and its button: presses on them and the focus in them leave it open. */
  inside: () => readonly (Node | null | undefined)[];
  /** Takes the focus back after Escape. */
  button: () => HTMLElement | null | undefined;
  close: () => void;
}

export type DismissWindow = Pick<Window, 'addEventListener' | 'removeEventListener'> & {
  document: Pick<Document, 'querySelector'>;
};

/**
 * The one rule of every popup (the lists and the menus): while it is open, a pointer press outside
 * it and its button, the focus going to a control outside them (by Tab, Shift+Tab or any other
 * path, the key going on where it leads), Escape or a window resize closes it, so no popup stays
 * over the control that has the focus. Presses and Escape are caught on the window before any
 * element sees them, and Escape goes to no other handler. A modal dialog over the page has Escape
 * and the focus for itself, and gives the focus back: the popup under it stays. Gives the function
 * that stops watching.
 */
export function watchDismiss(win: DismissWindow, d: Dismiss): () => void {
  const outside = (target: Node | null) => !(target && d.inside().some((el) => el?.contains(target)));
  const dialogOpen = () => win.document.querySelector('[aria-modal="true"]') !== null;
  const press = (e: Event) => {
    if (outside(e.target as Node | null)) d.close();
  };
  const focus = (e: Event) => {
    if (e.target !== null && outside(e.target as Node) && !dialogOpen()) d.close();
  };
  const key = (e: Event) => {
    if ((e as KeyboardEvent).key !== 'Escape' || dialogOpen()) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    d.close();
    moveFocus(d.button());
  };
  const resize = () => d.close();
  const first = { capture: true };
  win.addEventListener('pointerdown', press, first);
  win.addEventListener('focusin', focus, first);
  win.addEventListener('keydown', key, first);
  win.addEventListener('resize', resize);
  return () => {
    win.removeEventListener('pointerdown', press, first);
    win.removeEventListener('focusin', focus, first);
    win.removeEventListener('keydown', key, first);
    win.removeEventListener('resize', resize);
  };
}

/** A list drop-down as its keys see it, and what they do to it. */
export interface ListKeys {
  open: boolean;
  highlighted: number;
  count: number;
  show: () => void;
  close: () => void;
  /** Gets an index inside the list. */
  moveTo: (index: number) => void;
  choose: (index: number) => void;
}

/**
 * The keys of a list drop-down, on its button and rows. While closed, Down, Up, Enter and Space
 * open it; while open, Down, Up, Home and End move the highlight (from the top when nothing is
 * highlighted) and Enter and Space choose. The keys used go to no other handler. Tab is not one:
 * it moves the focus, and the focus leaving closes the list (`watchDismiss`).
 */
export function onListKey(e: Pick<KeyboardEvent, 'key' | 'preventDefault' | 'stopPropagation'>, l: ListKeys): void {
  if (!l.open) {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp' && e.key !== 'Enter' && e.key !== ' ') return;
    l.show();
  } else {
    const from = l.highlighted < 0 ? 0 : l.highlighted;
    const move = (index: number) => l.moveTo(Math.min(Math.max(index, 0), l.count - 1));
    switch (e.key) {
      case 'ArrowDown':
        move(from + 1);
        break;
      case 'ArrowUp':
        move(from - 1);
        break;
      case 'Home':
        move(0);
        break;
      case 'End':
        move(l.count - 1);
        break;
      case 'Enter':
      case ' ':
        l.choose(l.highlighted);
        break;
      default:
        return;
    }
  }
  e.preventDefault();
  e.stopPropagation();
}

/** What a window's pointer moves need of it. */
export type MoveWindow = Pick<Window, 'addEventListener'>;

/** Per window: its pointer's last place, and the latest move event that changed it. */
const pointers = new WeakMap<MoveWindow, { x: number; y: number; moving: Event | null }>();

/**
 * Follows the pointer's place in `win` from now on, for `pointerMoved`; once per window is enough,
 * and it lasts as long as the window. Browsers send pointer events when a list opens or scrolls
 * under a resting pointer (boundary events, or a move to the same place), which must not take the
 * highlight from the keys.
 */
export function followPointer(win: MoveWindow): void {
  if (pointers.has(win)) return;
  const p = { x: NaN, y: NaN, moving: null as Event | null };
  pointers.set(win, p);
  win.addEventListener(
    'pointermove',
    (e) => {
      const { clientX: x, clientY: y } = e as PointerEvent;
      p.moving = x !== p.x || y !== p.y ? e : null;
      p.x = x;
      p.y = y;
    },
    { capture: true, passive: true },
  );
}

/** The pointer moved to give this move event: it is no list appearing or scrolling under it. */
export function pointerMoved(win: MoveWindow, e: Event): boolean {
  return pointers.get(win)?.moving === e;
}

/** Scrolls the row numbered `index` (its data-i) into the view of `list`. */
export function revealItem(list: HTMLElement | null, index: number): void {
  list?.querySelector(`[data-i="${index}"]`)?.scrollIntoView?.({ block: 'nearest' });
}
