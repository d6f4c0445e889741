// Viewer geometry: fitting, zoom about a point, pan limits, the visible source rect and the divider.
// Lengths are CSS pixels unless named otherwise; x and y are offsets of the picture's centre from the
// pane's centre.
import type { Rect } from './types';

export interface Size {
  w: number;
  h: number;
}

/** Zoom and pan shared by the panes; scale 1 is the fit view and never goes below 1. */
export interface ViewTransform {
  scale: number;
  x: number;
  y: number;
}

export const fitView = (): ViewTransform => ({ scale: 1, x: 0, y: 0 });

/** What the zoom and region maths need to know about one pane. */
export interface Geometry {
  pane: Size;
  img: Size;
  dpr: number;
}

export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const ratio = (dpr: number) => Math.max(1, dpr || 1);

/** The picture's size at fit; small photos are enlarged to the pane as well. */
export function fitBox(pane: Size, img: Size): Size {
  if (!(pane.w > 0 && pane.h > 0 && img.w > 0 && img.h > 0)) return { w: 0, h: 0 };
  const k = Math.min(pane.w / img.w, pane.h / img.h);
  return { w: img.w * k, h: img.h * k };
}

/** The scale at which one source pixel covers one device pixel. */
export function oneToOneScale(box: Size, img: Size, dpr: number): number {
  return box.w > 0 ? img.w / (box.w * ratio(dpr)) : 1;
}

export function clampPan(view: ViewTransform, box: Size, pane: Size): ViewTransform {
  const hx = Math.max(0, (box.w * view.scale - pane.w) / 2);
  const hy = Math.max(0, (box.h * view.scale - pane.h) / 2);
  return { scale: view.scale, x: clamp(view.x, -hx, hx), y: clamp(view.y, -hy, hy) };
}

/**
 * The view after the pane or the pixel ratio changed. A zoomed view keeps its size against the
 * source's pixels (100 % stays 100 %) and the picture point at the pane's centre; one that would
 * fall below the fit goes to the fit. The fit view stays the fit.
 */
export function keepZoom(view: ViewTransform, before: Geometry, after: Geometry): ViewTransform {
  const b0 = fitBox(before.pane, before.img);
  const b1 = fitBox(after.pane, after.img);
  if (view.scale <= 1 || b0.w <= 0 || b1.w <= 0) return clampPan(view, b1, after.pane);
  const scale = (view.scale / oneToOneScale(b0, before.img, before.dpr)) * oneToOneScale(b1, after.img, after.dpr);
  if (scale <= 1) return fitView();
  const f = (scale * b1.w) / (view.scale * b0.w);
  return clampPan({ scale, x: view.x * f, y: view.y * f }, b1, after.pane);
}

/** Zooms by `factor` keeping the picture point under (px, py) in place; stops once at one to one. */
export function zoomAt(view: ViewTransform, factor: number, px: number, py: number, g: Geometry): ViewTransform {
  const box = fitBox(g.pane, g.img);
  const one = oneToOneScale(box, g.img, g.dpr);
  const largest = Math.max(8, 2 * one);
  let s = clamp(view.scale * factor, 1, largest);
  if (one > 1 && (view.scale - one) * (s - one) < 0) s = one;
  if (s === view.scale) return view;
  if (s === 1) return fitView();
  const f = s / view.scale;
  return clampPan({ scale: s, x: px - (px - view.x) * f, y: py - (py - view.y) * f }, box, g.pane);
}

export function zoomToOneToOne(view: ViewTransform, g: Geometry, px = 0, py = 0): ViewTransform {
  const one = oneToOneScale(fitBox(g.pane, g.img), g.img, g.dpr);
  if (one <= 1) return fitView();
  return zoomAt(view, one / view.scale, px, py, g);
}

/** Whether the picture is shown with more than 1.02 device pixels per preview pixel. */
export function needsRegion(previewW: number, view: ViewTransform, g: Geometry): boolean {
  const box = fitBox(g.pane, g.img);
  return previewW > 0 && box.w * view.scale * ratio(g.dpr) > previewW * 1.02;
}

/** The part of the source under the pane, widened on each side by `margin` of its extent. */
export function visibleRect(view: ViewTransform, g: Geometry, margin: number): Rect | null {
  const { pane, img } = g;
  const box = fitBox(pane, img);
  if (!(box.w > 0) || !(pane.w > 0)) return null;
  const r = img.w / box.w;
  const s = view.scale;
  const left = ((-pane.w / 2 - view.x) / s + box.w / 2) * r;
  const right = ((pane.w / 2 - view.x) / s + box.w / 2) * r;
  const top = ((-pane.h / 2 - view.y) / s + box.h / 2) * r;
  const bottom = ((pane.h / 2 - view.y) / s + box.h / 2) * r;
  const mw = (right - left) * margin;
  const mh = (bottom - top) * margin;
  const x0 = clamp(Math.floor(left - mw), 0, img.w);
  const x1 = clamp(Math.ceil(right + mw), 0, img.w);
  const y0 = clamp(Math.floor(top - mh), 0, img.h);
  const y1 = clamp(Math.ceil(bottom + mh), 0, img.h);
  if (x1 <= x0 || y1 <= y0) return null;
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

/** The size a region takes on screen in device pixels, never above its source pixels nor below 1. */
export function regionOutputSize(rect: Rect, view: ViewTransform, g: Geometry): Size {
  const box = fitBox(g.pane, g.img);
  const r = box.w > 0 ? g.img.w / box.w : 1;
  const d = (view.scale * ratio(g.dpr)) / r;
  return {
    w: Math.max(1, Math.min(rect.w, Math.round(rect.w * d))),
    h: Math.max(1, Math.min(rect.h, Math.round(rect.h * d))),
  };
}

/** A box in CSS pixels from the pane's top left corner. */
export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * Where a region of the source lies on screen, from the pane's corner, with its edges on whole
 * device pixels. `origin` is the pane's own offset in the page. The region is drawn at this box
 * rather than inside the scaled layer: the web view snaps a box to whole CSS pixels before the
 * layer's scale, which would move and stretch the region by up to half the scale and resample the
 * full-resolution pixels. On whole device pixels, a region asked at its screen size is drawn 1:1.
 */
export function regionBox(rect: Rect, view: ViewTransform, g: Geometry, origin: { x: number; y: number } = { x: 0, y: 0 }): Box {
  const box = fitBox(g.pane, g.img);
  if (!(box.w > 0)) return { left: 0, top: 0, width: 0, height: 0 };
  const k = (view.scale * box.w) / g.img.w; // CSS pixels per source pixel
  const d = ratio(g.dpr);
  // The layer scales about the pane's centre after its translation.
  const x0 = g.pane.w / 2 + view.x + (rect.x * k - (box.w * view.scale) / 2);
  const y0 = g.pane.h / 2 + view.y + (rect.y * k - (box.h * view.scale) / 2);
  const snap = (v: number, o: number) => Math.round((v + o) * d) / d - o;
  const left = snap(x0, origin.x);
  const top = snap(y0, origin.y);
  return { left, top, width: snap(x0 + rect.w * k, origin.x) - left, height: snap(y0 + rect.h * k, origin.y) - top };
}

/** Whether `outer` contains `inner` on both axes; edges may touch. */
export function covers(outer: Rect | null | undefined, inner: Rect | null | undefined): boolean {
  if (!outer || !inner) return false;
  return (
    outer.x <= inner.x && outer.y <= inner.y && outer.x + outer.w >= inner.x + inner.w && outer.y + outer.h >= inner.y + inner.h
  );
}

/** Wheel steps for the compare wheel: pixel deltas per 100, line deltas per 3, pages as one; at most 3. */
export function wheelUnits(deltaY: number, deltaMode: number): number {
  const u = deltaMode === 1 ? deltaY / 3 : deltaMode === 2 ? Math.sign(deltaY) : deltaY / 100;
  return clamp(u, -3, 3);
}

/** The zoom factor of a Ctrl+wheel event: a notch of 100 gives 0.8607 out or 1.1618 in. */
export const wheelZoomFactor = (deltaY: number) => Math.exp(-deltaY * 0.0015);

/** The picture's horizontal extent on screen, clamped to the pane. */
export function pictureSpan(view: ViewTransform, box: Size, pane: Size): { lo: number; hi: number } {
  const lo = pane.w / 2 + view.x - (box.w * view.scale) / 2;
  return { lo: clamp(lo, 0, pane.w), hi: clamp(lo + box.w * view.scale, 0, pane.w) };
}

/** Keeps the divider on the visible picture. */
export function clampSplit(t: number, view: ViewTransform, box: Size, pane: Size): number {
  if (!(pane.w > 0) || !(box.w > 0)) return clamp(t, 0, 1);
  const { lo, hi } = pictureSpan(view, box, pane);
  return clamp(t, lo / pane.w, hi / pane.w);
}

/** The divider's position in CSS pixels from the pane's left edge. */
export function dividerX(split: number, view: ViewTransform, box: Size, pane: Size): number {
  return Math.round(pane.w * clampSplit(split, view, box, pane));
}

/** Where the divider stands as a share of the picture's width, as the compare export splits. */
export function wipeShare(split: number, view: ViewTransform, box: Size, pane: Size): number {
  const a = box.w * view.scale;
  if (!(pane.w > 0) || !(a > 0)) return clamp(split, 0, 1);
  return clamp((dividerX(split, view, box, pane) - (pane.w / 2 + view.x - a / 2)) / a, 0, 1);
}

/** The multiple of 0.05 nearest to `reveal` moved by `dir` steps, within 0..1. */
export function revealStep(reveal: number, dir: number): number {
  return clamp(Math.round((reveal + dir * 0.05) * 20) / 20, 0, 1);
}
