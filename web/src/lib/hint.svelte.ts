// Hints of the controls, drawn by the page instead of the web view's tooltips, which open under
// the pointer over the work, outlive a drag and stay up when a dialog opens.
import type { Action } from 'svelte/action';

/**
 * Where a hint goes: `side` beside the sidebar, level with its control; `pane` in the bottom left
 * corner of a picture pane; `above` over the element, flush with its right edge.
 */
export type HintPlace = 'side' | 'pane' | 'above';

export interface HintBox {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface HintSpot {
  x: number;
  y: number;
  /** The point is the bubble's left middle, bottom left or bottom right corner. */
  anchor: 'left' | 'bottomleft' | 'bottomright';
}

export interface HintBubble extends HintSpot {
  text: string;
}

/** Shown after the pointer has rested this long on a control. */
export const HINT_DELAY_MS = 700;
const MARGIN = 8;

/**
 * The bubble's spot for a control's box, the sidebar's right edge and the window's height; a pane's
 * hint stays above `toastTop`, the top of a notice at the window's bottom.
 */
export function hintSpot(place: HintPlace, box: HintBox, sideRight: number, viewH: number, toastTop?: number): HintSpot {
  if (place === 'pane') {
    const y = toastTop === undefined ? box.bottom - 10 : Math.min(box.bottom - 10, toastTop - 6);
    return { x: box.left + 10, y, anchor: 'bottomleft' };
  }
  if (place === 'above') return { x: box.right, y: Math.max(box.top - 6, 40), anchor: 'bottomright' };
  const mid = (box.top + box.bottom) / 2;
  return { x: sideRight + MARGIN, y: Math.min(Math.max(mid, 24), viewH - 24), anchor: 'left' };
}

class Hints {
  bubble = $state.raw<HintBubble | null>(null);
}
export const hints = new Hints();

let timer: ReturnType<typeof setTimeout> | null = null;
// The control whose hint is waiting or shown.
let owner: HTMLElement | null = null;
// A pressed pointer holds hints back until it leaves its control: a drag shows none.
let held: HTMLElement | null = null;

export function hideHint() {
  if (timer) clearTimeout(timer);
  timer = null;
  owner = null;
  hints.bubble = null;
}

/**
 * A press or a value change somewhere in the window: the hint goes, and the control it happened
 * in shows none until the pointer has left it. Listened to on the window, ahead of the controls,
 * because a range input may keep its drag to itself. A value changed from the keyboard, on a
 * control the pointer is not on, holds nothing: no leave of that control would ever let it go.
 */
export function pressed(e: Event) {
  hideHint();
  const el = e.target instanceof Element ? e.target.closest<HTMLElement>('[data-hint]') : null;
  if (el?.matches(':hover')) held = el;
}

export interface HintOptions {
  text: string | undefined;
  place?: HintPlace;
  /** What assistive technology reads instead, where the text repeats the control's own name. */
  description?: string;
}

function spotOf(node: HTMLElement, place: HintPlace): HintSpot {
  const r = node.getBoundingClientRect();
  const side = node.closest('.col')?.getBoundingClientRect().right ?? r.right;
  const toast = place === 'pane' ? document.querySelector('.toast')?.getBoundingClientRect().top : undefined;
  return hintSpot(place, r, side, window.innerHeight, toast);
}

function stillOver(node: HTMLElement, e: PointerEvent): boolean {
  const under = typeof document.elementFromPoint === 'function' ? document.elementFromPoint(e.clientX, e.clientY) : null;
  return under !== null && node.contains(under);
}

/** `use:hint={text}` or `use:hint={{ text, place }}`; no text means no hint. */
export const hint: Action<HTMLElement, string | undefined | HintOptions> = (node, initial) => {
  let opts: HintOptions = { text: undefined };
  const set = (v: string | undefined | HintOptions) => {
    opts = typeof v === 'object' && v !== null ? v : { text: v };
    if (opts.text) node.dataset.hint = opts.text;
    else delete node.dataset.hint;
    const described = opts.description ?? opts.text;
    if (described) node.setAttribute('aria-description', described);
    else node.removeAttribute('aria-description');
    if (!opts.text && owner === node) hideHint();
  };
  set(initial);

  // Only the held control keeps its hint back: one whose leave went unseen silences no other.
  const enter = () => {
    if (held === node || !opts.text) return;
    hideHint();
    owner = node;
    timer = setTimeout(() => {
      timer = null;
      // Only on a control that is still under the pointer and not covered by a dialog.
      if (!opts.text || !node.matches(':hover') || node.closest('[inert]')) return;
      hints.bubble = { text: opts.text, ...spotOf(node, opts.place ?? 'side') };
    }, HINT_DELAY_MS);
  };
  // The end of a drag that captured the pointer may report a leave while the pointer is still over
  // the control: the press holds its hints until the pointer has really left.
  const leave = (e: PointerEvent) => {
    if (held === node && !stillOver(node, e)) held = null;
    if (owner === node) hideHint();
  };
  node.addEventListener('pointerenter', enter);
  node.addEventListener('pointerleave', leave);
  node.addEventListener('wheel', hideHint, { passive: true });
  return {
    update: set,
    destroy() {
      node.removeEventListener('pointerenter', enter);
      node.removeEventListener('pointerleave', leave);
      node.removeEventListener('wheel', hideHint);
      if (held === node) held = null;
      if (owner === node) hideHint();
    },
  };
};
