import { describe, expect, it } from 'vitest';
import { MAX_BAR, PLOT_H, drawHistogram, peakOf, seriesPoints, shareText, smooth } from './histogram';
import type { Histogram } from './types';

const bins = (set: Record<number, number>) => Array.from({ length: 256 }, (_, i) => set[i] ?? 0);

describe('smooth', () => {
  it('spreads a single grey value into a 9-bin hump and keeps its sum', () => {
    const s = smooth(bins({ 128: 1000 }));
    expect(s.slice(124, 133)).toEqual([40, 80, 120, 160, 200, 160, 120, 80, 40]);
    expect(s[123]).toBe(0);
    expect(s[133]).toBe(0);
    expect(s.reduce((a, b) => a + b, 0)).toBe(1000);
  });

  it('keeps the end bins and never takes them into the inner ones', () => {
    const s = smooth(bins({ 0: 5000, 255: 7000 }));
    expect(s[0]).toBe(5000);
    expect(s[255]).toBe(7000);
    expect(s.slice(1, 255).every((x) => x === 0)).toBe(true);
  });

  it('narrows the window next to the ends', () => {
    // First pass: bin 1 averages 1..3, bin 2 averages 1..4, bin 3 averages 1..5.
    const once = (b: number[]) => {
      const out = b.slice();
      for (let q = 1; q <= 254; q++) {
        const lo = Math.max(1, q - 2);
        const hi = Math.min(254, q + 2);
        out[q] = b.slice(lo, hi + 1).reduce((a, c) => a + c, 0) / (hi - lo + 1);
      }
      return out;
    };
    const input = bins({ 1: 30, 254: 60 });
    const first = once(input);
    expect(first.slice(1, 4)).toEqual([10, 7.5, 6]);
    expect(first.slice(252, 255)).toEqual([12, 15, 20]);
    expect(smooth(input)).toEqual(once(first));
  });
});

describe('scale', () => {
  it('takes the peak from the inner bins of all series and draws taller end bins at full height', () => {
    const luma = smooth(bins({ 255: 1e6, 100: 500 }));
    const r = smooth(bins({ 50: 1000 }));
    const peak = peakOf([luma, r]);
    expect(peak).toBe(200);
    const pts = seriesPoints(luma, peak);
    expect(pts).toHaveLength(258);
    expect(pts[0]).toEqual([0, PLOT_H]);
    expect(pts[257]).toEqual([256, PLOT_H]);
    expect(pts[256]).toEqual([256, PLOT_H - MAX_BAR]);
    expect(pts[101][1]).toBeCloseTo(PLOT_H - MAX_BAR * 0.5, 9);
    expect(seriesPoints(r, peak)[51][1]).toBe(PLOT_H - MAX_BAR);
  });

  it('uses a peak of at least 1 for an empty histogram', () => {
    const empty = smooth(bins({}));
    expect(peakOf([empty])).toBe(1);
    expect(seriesPoints(empty, 1).every(([, y]) => y === PLOT_H)).toBe(true);
  });
});

describe('shareText', () => {
  it.each([
    [0, 0, '0'],
    [5, 0, '0'],
    [0, 100, '0'],
    [1, 12_000_000, '<0.01'],
    [1, 10_000, '0.01'],
    [12, 100, '12.00'],
    [1, 3, '33.33'],
    [100, 100, '100.00'],
  ])('%d of %d is "%s"', (v, total, want) => {
    expect(shareText(v, total)).toBe(want);
  });
});

describe('drawHistogram', () => {
  it('fills luma normally, then red, green and blue additively, and ends in normal compositing', () => {
    const fills: [string, string][] = [];
    const ctx = {
      fillStyle: '' as string | CanvasGradient | CanvasPattern,
      globalCompositeOperation: 'source-over' as GlobalCompositeOperation,
      setTransform: () => {},
      clearRect: () => {},
      beginPath: () => {},
      moveTo: () => {},
      lineTo: () => {},
      closePath: () => {},
      fill() {
        fills.push([String(this.fillStyle), this.globalCompositeOperation]);
      },
    };
    const h: Histogram = { r: bins({}), g: bins({}), b: bins({}), luma: bins({}), over: 0, under: 0, total: 0 };
    drawHistogram(ctx, h, 2);
    expect(fills).toEqual([
      ['rgba(180, 186, 200, 0.28)', 'source-over'],
      ['rgba(230, 60, 60, 0.55)', 'lighter'],
      ['rgba(60, 200, 90, 0.55)', 'lighter'],
      ['rgba(70, 120, 245, 0.55)', 'lighter'],
    ]);
    expect(ctx.globalCompositeOperation).toBe('source-over');
  });
});
