import { describe, expect, it } from 'vitest';
import { fitBox, fitView, keepZoom, oneToOneScale, type Geometry } from './viewer';

const img = { w: 6000, h: 4000 };
const at = (w: number, h: number, dpr = 1): Geometry => ({ pane: { w, h }, img, dpr });
const percent = (v: { scale: number }, g: Geometry) => (v.scale / oneToOneScale(fitBox(g.pane, g.img), g.img, g.dpr)) * 100;

describe('keepZoom', () => {
  it.each([
    ['the window shrinks', at(1200, 800), at(900, 600)],
    ['the window grows', at(900, 600), at(1600, 1000)],
    ['the pane changes shape', at(1200, 800), at(1200, 500)],
    ['the pixel ratio changes', at(1200, 800), at(1200, 800, 2)],
  ])('keeps one to one and the centre point when %s', (_, before, after) => {
    const one = oneToOneScale(fitBox(before.pane, img), img, before.dpr);
    const view = { scale: one, x: 300, y: -150 };
    const kept = keepZoom(view, before, after);
    expect(percent(kept, after)).toBeCloseTo(100, 9);
    // The source point at the pane's centre stays there (unless the pan had to be clamped).
    const centre = (v: typeof view, g: Geometry) => {
      const box = fitBox(g.pane, img);
      return [-v.x / (v.scale * box.w), -v.y / (v.scale * box.h)];
    };
    const [u0, v0] = centre(view, before);
    const [u1, v1] = centre(kept, after);
    expect(u1).toBeCloseTo(u0, 9);
    expect(v1).toBeCloseTo(v0, 9);
  });

  it('keeps the fit view, clamps the pan, and goes to the fit where the zoom would fall below it', () => {
    expect(keepZoom(fitView(), at(1200, 800), at(900, 600))).toEqual(fitView());
    // Zoomed 120 % of the fit in a small pane; the pane grows 1.5 times: below the fit.
    expect(keepZoom({ scale: 1.2, x: 10, y: 0 }, at(600, 400), at(900, 600))).toEqual(fitView());
    // Panned to the far left edge at 2 × fit; a wider pane keeps the picture's edge on its edge.
    const g0 = at(1200, 800);
    const g1 = at(1600, 800);
    const kept = keepZoom({ scale: 2, x: 600, y: 0 }, g0, g1);
    const box1 = fitBox(g1.pane, img);
    expect(kept.x).toBeCloseTo((box1.w * kept.scale - 1600) / 2, 9);
    expect(kept.x).toBeLessThan(600);
  });

  it('leaves the view as it is before the pane has a size', () => {
    expect(keepZoom({ scale: 3, x: 5, y: 5 }, at(0, 0), at(1200, 800))).toEqual({ scale: 3, x: 5, y: 5 });
  });
});
