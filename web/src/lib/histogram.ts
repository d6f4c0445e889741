// Histogram drawing maths: smoothing of the inner bins, the shared peak and the clipped-share text.
import type { Histogram } from './types';

export const PLOT_W = 256;
export const PLOT_H = 88;
export const MAX_BAR = 86;

/** Two passes of a 5-bin box mean over bins 1..254; the end bins keep their counts and are never taken in. */
export function smooth(bins: ArrayLike<number>): number[] {
  let cur = Array.from({ length: 256 }, (_, i) => Number(bins[i]) || 0);
  for (let pass = 0; pass < 2; pass++) {
    const next = cur.slice();
    for (let q = 1; q <= 254; q++) {
      const lo = Math.max(1, q - 2);
      const hi = Math.min(254, q + 2);
      let sum = 0;
      for (let i = lo; i <= hi; i++) sum += cur[i];
      next[q] = sum / (hi - lo + 1);
    }
    cur = next;
  }
  return cur;
}

/** The largest inner value of all series, at least 1; bins 0 and 255 don't set it. */
export function peakOf(series: number[][]): number {
  let peak = 1;
  for (const s of series) for (let q = 1; q <= 254; q++) peak = Math.max(peak, s[q]);
  return peak;
}

/** The outline of one filled series: from the bottom left, one point per bin, to the bottom right. */
export function seriesPoints(values: number[], peak: number): [number, number][] {
  const pts: [number, number][] = [[0, PLOT_H]];
  for (let q = 0; q < 256; q++) pts.push([(q * PLOT_W) / 255, PLOT_H - Math.min(1, values[q] / peak) * MAX_BAR]);
  pts.push([PLOT_W, PLOT_H]);
  return pts;
}

/** The share of `v` in `total` as a percentage text: "0", "<0.01" or two decimals. */
export function shareText(v: number, total: number): string {
  if (total === 0 || v === 0) return '0';
  const s = (100 * v) / total;
  return s < 0.01 ? '<0.01' : s.toFixed(2);
}

export const SERIES: { key: 'luma' | 'r' | 'g' | 'b'; color: string; op: GlobalCompositeOperation }[] = [
  { key: 'luma', color: 'rgba(180, 186, 200, 0.28)', op: 'source-over' },
  { key: 'r', color: 'rgba(230, 60, 60, 0.55)', op: 'lighter' },
  { key: 'g', color: 'rgba(60, 200, 90, 0.55)', op: 'lighter' },
  { key: 'b', color: 'rgba(70, 120, 245, 0.55)', op: 'lighter' },
];

type Ctx = Pick<
  CanvasRenderingContext2D,
  'setTransform' | 'clearRect' | 'beginPath' | 'moveTo' | 'lineTo' | 'closePath' | 'fill' | 'fillStyle' | 'globalCompositeOperation'
>;

/** Draws the four series on a context whose canvas is `dpr` times the plot size. */
export function drawHistogram(ctx: Ctx, hist: Histogram, dpr: number) {
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, PLOT_W, PLOT_H);
  const smoothed = SERIES.map((s) => smooth(hist[s.key]));
  const peak = peakOf(smoothed);
  SERIES.forEach((s, i) => {
    ctx.globalCompositeOperation = s.op;
    ctx.fillStyle = s.color;
    ctx.beginPath();
    seriesPoints(smoothed[i], peak).forEach(([x, y], j) => (j === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
    ctx.closePath();
    ctx.fill();
  });
  ctx.globalCompositeOperation = 'source-over';
}
