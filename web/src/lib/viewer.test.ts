import { describe, expect, it } from 'vitest';
import {
  clampPan,
  clampSplit,
  covers,
  dividerX,
  fitBox,
  needsRegion,
  oneToOneScale,
  regionBox,
  regionOutputSize,
  revealStep,
  visibleRect,
  wheelUnits,
  wheelZoomFactor,
  wipeShare,
  zoomAt,
  zoomToOneToOne,
  type Geometry,
  type ViewTransform,
} from './viewer';

const pane = { w: 1000, h: 800 };
const geom = (w: number, h: number, dpr = 1): Geometry => ({ pane, img: { w, h }, dpr });
const v = (scale: number, x = 0, y = 0): ViewTransform => ({ scale, x, y });

describe('fitBox and oneToOneScale', () => {
  it.each([
    [{ w: 1000, h: 800 }, { w: 800, h: 600 }, { w: 1000, h: 750 }],
    [{ w: 1000, h: 800 }, { w: 4000, h: 1000 }, { w: 1000, h: 250 }],
    [{ w: 1000, h: 800 }, { w: 1000, h: 4000 }, { w: 200, h: 800 }],
    [{ w: 0, h: 800 }, { w: 800, h: 600 }, { w: 0, h: 0 }],
    [{ w: 1000, h: 800 }, { w: 0, h: 600 }, { w: 0, h: 0 }],
    [{ w: -5, h: 800 }, { w: 800, h: 600 }, { w: 0, h: 0 }],
  ])('pane %o, photo %o gives %o', (p, img, box) => {
    expect(fitBox(p, img)).toEqual(box);
  });

  it.each([
    [1000, 3000, 1, 3],
    [1000, 3000, 2, 1.5],
    [1000, 3000, 0.5, 3],
    [1000, 3000, 0, 3],
    [1000, 800, 1, 0.8],
    [0, 3000, 1, 1],
  ])('box width %d, photo width %d at ratio %d gives %d', (bw, iw, dpr, one) => {
    expect(oneToOneScale({ w: bw, h: 1 }, { w: iw, h: 1 }, dpr)).toBe(one);
  });
});

describe('clampPan', () => {
  const box = { w: 1000, h: 800 };
  it.each([
    [v(2, 900, -900), v(2, 500, -400)],
    [v(2, -120, 30), v(2, -120, 30)],
    [v(1, 40, 40), v(1, 0, 0)],
    [v(1.5, -1e6, 1e6), v(1.5, -250, 200)],
  ])('%o becomes %o', (view, want) => {
    expect(clampPan(view, box, pane)).toEqual(want);
  });

  it('keeps a picture narrower than the pane centred on that axis only', () => {
    expect(clampPan(v(2, 300, 900), { w: 200, h: 800 }, pane)).toEqual(v(2, 0, 400));
  });
});

describe('zoomAt', () => {
  const g = geom(3000, 2000); // box 1000 wide, one to one at 3

  it('stops exactly at one to one on the way in and on the way out', () => {
    let view = v(1);
    const seen: number[] = [];
    while (view.scale < 3) {
      view = zoomAt(view, wheelZoomFactor(-100), 0, 0, g);
      seen.push(view.scale);
    }
    expect(view.scale).toBe(3);
    expect(seen.filter((s) => s > 3)).toEqual([]);
    expect(zoomAt(view, wheelZoomFactor(-100), 0, 0, g).scale).toBeCloseTo(3 * 1.1618, 3);
    expect(zoomAt(v(3.2), wheelZoomFactor(100), 0, 0, g).scale).toBe(3);
  });

  it('keeps the picture point under the pointer in place', () => {
    expect(zoomAt(v(1), 2, 100, 50, g)).toEqual(v(2, -100, -50));
    const from = v(2, -100, -50);
    const to = zoomAt(from, 1.5, -200, 120, g);
    // The picture point under (-200, 120) maps back to the same place.
    expect((-200 - from.x) / from.scale).toBeCloseTo((-200 - to.x) / to.scale, 9);
    expect((120 - from.y) / from.scale).toBeCloseTo((120 - to.y) / to.scale, 9);
  });

  it.each([
    ['caps at 8 times the fit', v(7), 1.25, v(8)],
    ['never goes below fit and resets the pan there', v(2, 100, 50), 0.4, v(1)],
    ['changes nothing when already at the cap', v(8, 10, 10), 1.25, v(8, 10, 10)],
    ['changes nothing when already at fit', v(1), 0.5, v(1)],
  ])('%s', (_, from, factor, want) => {
    expect(zoomAt(from, factor, 0, 0, g)).toEqual(want);
  });

  it('allows twice one to one where that is more than 8', () => {
    expect(zoomAt(v(12), 2, 0, 0, geom(10000, 2000)).scale).toBe(20);
  });

  it('zooms a small photo up to 8 times but keeps fit for one to one', () => {
    const small = geom(800, 600);
    expect(zoomToOneToOne(v(1), small)).toEqual(v(1));
    expect(zoomAt(v(6), 2, 0, 0, small).scale).toBe(8);
    expect(zoomToOneToOne(v(1), g, 100, 0)).toEqual(v(3, -200, 0));
  });
});

describe('regions', () => {
  const g = geom(2000, 1600); // box 1000 x 800, two source pixels per box pixel

  it('asks for the whole small photo at its own size already at fit', () => {
    const small = geom(800, 600);
    expect(needsRegion(800, v(1), small)).toBe(true);
    const rect = visibleRect(v(1), small, 0.15)!;
    expect(rect).toEqual({ x: 0, y: 0, w: 800, h: 600 });
    expect(regionOutputSize(rect, v(1), small)).toEqual({ w: 800, h: 600 });
  });

  it.each([
    [1600, v(1.5), 1, false],
    [1600, v(1.7), 1, true],
    [1600, v(1), 2, true],
    [0, v(8), 1, false],
  ])('preview width %d at %o, ratio %d: needs a region %s', (pw, view, dpr, want) => {
    expect(needsRegion(pw, view, geom(2000, 1600, dpr))).toBe(want);
  });

  it.each([
    [v(2), 0, { x: 500, y: 400, w: 1000, h: 800 }],
    [v(2), 0.15, { x: 350, y: 280, w: 1300, h: 1040 }],
    [v(2, 100, -40), 0, { x: 400, y: 440, w: 1000, h: 800 }],
    [v(2, 500, 400), 0.15, { x: 0, y: 0, w: 1150, h: 920 }],
    [v(1), 0, { x: 0, y: 0, w: 2000, h: 1600 }],
  ])('visible rect at %o with margin %d', (view, margin, want) => {
    expect(visibleRect(view, g, margin)).toEqual(want);
  });

  it('gives no rect without a pane or photo width', () => {
    expect(visibleRect(v(1), { pane: { w: 0, h: 800 }, img: { w: 2000, h: 1600 }, dpr: 1 }, 0)).toBeNull();
    expect(visibleRect(v(1), { pane, img: { w: 0, h: 1600 }, dpr: 1 }, 0)).toBeNull();
  });

  it.each([
    [v(2), 1, { w: 1300, h: 1040 }],
    [v(2), 2, { w: 1300, h: 1040 }],
    [v(1.5), 1, { w: 975, h: 780 }],
  ])('output size at %o, ratio %d is the screen size capped to the source', (view, dpr, want) => {
    expect(regionOutputSize({ x: 350, y: 280, w: 1300, h: 1040 }, view, geom(2000, 1600, dpr))).toEqual(want);
  });

  it('never asks below one pixel', () => {
    expect(regionOutputSize({ x: 0, y: 0, w: 1, h: 1 }, v(1), geom(20000, 16000))).toEqual({ w: 1, h: 1 });
  });

  it('lays a region over the part of the pane it shows, one to one at 100 %', () => {
    // At one to one (scale 2) the visible part fills the pane exactly.
    expect(regionBox(visibleRect(v(2), g, 0)!, v(2), g)).toEqual({ left: 0, top: 0, width: 1000, height: 800 });
    // The spare margin lies beyond the pane's edges, moved by the pan.
    const rect = visibleRect(v(2, 100, -40), g, 0.15)!;
    expect(regionBox(rect, v(2, 100, -40), g)).toEqual({ left: -150, top: -120, width: 1300, height: 1040 });
    // Past one to one the region is stretched by the view, not by a layer.
    expect(regionBox({ x: 500, y: 400, w: 100, h: 50 }, v(4), g)).toEqual({ left: -500, top: -400, width: 200, height: 100 });
    expect(regionBox(rect, v(2), { pane, img: { w: 0, h: 0 }, dpr: 1 })).toEqual({ left: 0, top: 0, width: 0, height: 0 });
  });

  it.each([
    [1, { x: 337.5, y: 13.25 }, v(2, 0.3, -0.7)],
    [2, { x: 100.25, y: 0.75 }, v(2, 33.33, 10.1)],
    [1.5, { x: 10.4, y: 3 }, v(2, -7.77, 0)],
  ])('at ratio %d and pane offset %o the region edges land on whole device pixels', (dpr, origin, view) => {
    const gd = geom(2000 * Math.max(1, dpr), 1600 * Math.max(1, dpr), dpr);
    const at = { ...view, scale: oneToOneScale(fitBox(pane, gd.img), gd.img, dpr) };
    const rect = visibleRect(at, gd, 0.15)!;
    const b = regionBox(rect, at, gd, origin);
    const device = (css: number) => css * dpr;
    for (const edge of [origin.x + b.left, origin.y + b.top, origin.x + b.left + b.width, origin.y + b.top + b.height]) {
      expect(Math.abs(device(edge) - Math.round(device(edge)))).toBeLessThan(1e-6);
    }
    // At 100 % the region is drawn at exactly the size it was asked for.
    const size = regionOutputSize(rect, at, gd);
    expect(Math.round(device(b.width))).toBe(size.w);
    expect(Math.round(device(b.height))).toBe(size.h);
    // And never more than half a device pixel from where the layer puts the preview.
    const unsnapped = regionBox(rect, at, { ...gd, dpr: 1e9 }, origin);
    expect(Math.abs(b.left - unsnapped.left)).toBeLessThanOrEqual(0.5 / dpr + 1e-6);
    expect(Math.abs(b.top - unsnapped.top)).toBeLessThanOrEqual(0.5 / dpr + 1e-6);
  });

  it.each([
    [{ x: 0, y: 0, w: 10, h: 10 }, { x: 0, y: 0, w: 10, h: 10 }, true],
    [{ x: 0, y: 0, w: 10, h: 10 }, { x: 2, y: 2, w: 8, h: 8 }, true],
    [{ x: 0, y: 0, w: 10, h: 10 }, { x: 2, y: 2, w: 9, h: 8 }, false],
    [{ x: 1, y: 0, w: 10, h: 10 }, { x: 0, y: 0, w: 5, h: 5 }, false],
    [null, { x: 0, y: 0, w: 5, h: 5 }, false],
    [{ x: 0, y: 0, w: 5, h: 5 }, null, false],
  ])('%o covers %o: %s', (a, b, want) => {
    expect(covers(a, b)).toBe(want);
  });
});

describe('wheel', () => {
  it('zooms by 0.8607 out and 1.1618 in per notch', () => {
    expect(wheelZoomFactor(100)).toBeCloseTo(0.8607, 4);
    expect(wheelZoomFactor(-100)).toBeCloseTo(1.1618, 4);
  });

  it.each([
    [100, 0, 1],
    [-250, 0, -2.5],
    [1000, 0, 3],
    [-1000, 0, -3],
    [3, 1, 1],
    [-6, 1, -2],
    [30, 1, 3],
    [500, 2, 1],
    [-0.1, 2, -1],
    [0, 2, 0],
  ])('deltaY %d in mode %d is %d units', (dy, mode, want) => {
    expect(wheelUnits(dy, mode)).toBe(want);
  });
});

describe('divider', () => {
  const narrow = { w: 600, h: 800 }; // spans 200..800 at fit

  it('stays on the visible picture and reports its share of the picture', () => {
    expect(clampSplit(0.1, v(1), narrow, pane)).toBe(0.2);
    expect(clampSplit(0.95, v(1), narrow, pane)).toBe(0.8);
    expect(dividerX(0.1, v(1), narrow, pane)).toBe(200);
    expect(wipeShare(0.1, v(1), narrow, pane)).toBe(0);
    expect(wipeShare(0.5, v(1), narrow, pane)).toBe(0.5);
    expect(wipeShare(0.5, v(1), { w: 1000, h: 800 }, pane)).toBe(0.5);
  });

  it('follows a zoomed and panned picture', () => {
    // 1200 wide, panned 300 right: spans 200..1400 on a 1000 pane.
    const view = v(2, 300, 0);
    expect(clampSplit(0.1, view, narrow, pane)).toBe(0.2);
    expect(wipeShare(0.5, view, narrow, pane)).toBeCloseTo(300 / 1200, 12);
  });

  it('only clamps to 0..1 without a pane or a picture', () => {
    expect(clampSplit(1.4, v(1), narrow, { w: 0, h: 0 })).toBe(1);
    expect(clampSplit(-1, v(1), { w: 0, h: 0 }, pane)).toBe(0);
    expect(wipeShare(0.3, v(1), { w: 0, h: 0 }, pane)).toBe(0.3);
  });
});

describe('revealStep', () => {
  it.each([
    [0.5, 1, 0.55],
    [0.97, 1, 1],
    [1, 1, 1],
    [0.5, -1, 0.45],
    [0.53, 1, 0.6],
    [0.02, -1, 0],
  ])('from %d by %d gives %d', (from, dir, want) => {
    expect(revealStep(from, dir)).toBe(want);
  });
});
