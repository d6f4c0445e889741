import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { REGION_DELAY, RegionScheduler, type RegionInputs } from './regions.svelte';
import type { PreviewFrame, Rect, Which } from './types';
import type { ViewTransform } from './viewer';

// A 4000 × 3000 photo in a 1000 × 800 pane fits at 1000 × 750; with a 1600 wide preview a region
// is needed from a scale of 1.64 on.
const geom = { pane: { w: 1000, h: 800 }, img: { w: 4000, h: 3000 }, dpr: 1 };
const zoomed: ViewTransform = { scale: 2, x: 0, y: 0 };
// At scale 2 the pane shows 1000..3000 × 700..2300; the request adds 15 % on every side and asks
// for the size it takes on screen (half its source pixels).
const asked: Rect = { x: 700, y: 460, w: 2600, h: 2080 };

interface Call {
  rect: Rect;
  w: number;
  h: number;
  which: Which;
  answer: (f: PreviewFrame | null) => void;
  fail: (e: unknown) => void;
}

const frame = (version: number): PreviewFrame => ({ url: `region-${version}`, w: 1, h: 1, version });

function setup(over: Partial<RegionInputs> = {}) {
  const calls: Call[] = [];
  const inputs: RegionInputs = {
    view: zoomed,
    geom,
    previewW: 1600,
    peek: false,
    sourceShown: false,
    render: (rect, w, h, which) =>
      new Promise<PreviewFrame | null>((answer, fail) => calls.push({ rect, w, h, which, answer, fail })),
    ...over,
  };
  const regions = new RegionScheduler(() => inputs);
  return { regions, inputs, calls };
}

// Lets the job runners and the awaiting request move on.
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('RegionScheduler', () => {
  it('asks once, the delay after the last trigger, for the visible part with a margin at screen size', async () => {
    const { regions, calls } = setup({ sourceShown: true });
    regions.schedule();
    await vi.advanceTimersByTimeAsync(REGION_DELAY - 20);
    regions.schedule();
    regions.viewChanged();
    await vi.advanceTimersByTimeAsync(REGION_DELAY - 1);
    expect(calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((c) => [c.which, c.rect, c.w, c.h])).toEqual([
      ['result', asked, 1300, 1040],
      ['source', asked, 1300, 1040],
    ]);
    calls[0].answer(frame(1));
    await settle();
    // Both layers show together.
    expect(regions.result).toBeNull();
    calls[1].answer(frame(2));
    await settle();
    expect(regions.result).toEqual({ frame: frame(1), rect: asked });
    expect(regions.source).toEqual({ frame: frame(2), rect: asked });
    regions.dispose();
  });

  it.each([
    ['at fit, below the preview resolution', { view: { scale: 1, x: 0, y: 0 } }],
    ['without a preview size', { previewW: 0 }],
    ['in an empty pane', { geom: { ...geom, pane: { w: 0, h: 0 } } }],
  ])('asks nothing %s and drops what it showed', async (_name, change) => {
    const { regions, inputs, calls } = setup();
    void regions.request();
    calls[0].answer(frame(1));
    await settle();
    expect(regions.result).not.toBeNull();
    Object.assign(inputs, change);
    await regions.request();
    expect(calls).toHaveLength(1);
    expect(regions.result).toBeNull();
  });

  it('asks only for the layers on screen that their regions do not already cover', async () => {
    const { regions, inputs, calls } = setup({ peek: true, sourceShown: true });
    void regions.request();
    expect(calls.map((c) => c.which)).toEqual(['source']);
    calls[0].answer(frame(1));
    await settle();

    // A small pan stays inside the margin: the source region is kept and not asked again.
    inputs.peek = false;
    inputs.view = { scale: 2, x: 100, y: -50 };
    regions.viewChanged();
    expect(regions.source?.rect).toEqual(asked);
    void regions.request();
    expect(calls.map((c) => c.which)).toEqual(['source', 'result']);
    calls[1].answer(frame(2));
    await settle();
    expect(regions.result?.frame).toEqual(frame(2));

    // Nothing is missing now, so nothing is asked.
    await regions.request();
    expect(calls).toHaveLength(2);

    // Panning to the corner leaves the margin: both regions go at once.
    inputs.view = { scale: 2, x: 500, y: 375 };
    regions.viewChanged();
    expect(regions.result).toBeNull();
    expect(regions.source).toBeNull();
    // ...and the view change alone brings the next request.
    await vi.advanceTimersByTimeAsync(REGION_DELAY);
    expect(calls.map((c) => c.which)).toEqual(['source', 'result', 'result', 'source']);
    regions.dispose();
  });

  it('drops answers that a newer picture made stale, and the region of that layer at once', async () => {
    const { regions, calls } = setup({ sourceShown: true });
    regions.picture('result', 1);
    regions.picture('source', 1);
    void regions.request();
    calls[0].answer(frame(1));
    calls[1].answer(frame(2));
    await settle();
    expect(regions.result).not.toBeNull();

    // A new result picture: its region goes, the source region stays, a request is scheduled.
    regions.picture('result', 2);
    expect(regions.result).toBeNull();
    expect(regions.source).not.toBeNull();
    await vi.advanceTimersByTimeAsync(REGION_DELAY);
    expect(calls.map((c) => c.which)).toEqual(['result', 'source', 'result']);

    // Another picture arrives while that render runs: its answer is not shown.
    regions.picture('result', 3);
    calls[2].answer(frame(3));
    await settle();
    expect(regions.result).toBeNull();
    // The same version again changes nothing.
    regions.picture('source', 1);
    expect(regions.source).not.toBeNull();
    regions.dispose();
  });

  it('shows nothing from a request in which either render failed', async () => {
    const { regions, calls } = setup({ sourceShown: true });
    void regions.request();
    calls[0].answer(frame(1));
    calls[1].fail(new Error('gone'));
    await settle();
    expect(regions.result).toBeNull();
    expect(regions.source).toBeNull();

    // Nothing is retried until the next trigger.
    await vi.advanceTimersByTimeAsync(REGION_DELAY * 2);
    expect(calls).toHaveLength(2);
    regions.dispose();
  });

  it('lets only the newest waiting request through and shows its answer', async () => {
    const { regions, inputs, calls } = setup();
    void regions.request();
    inputs.view = { scale: 3, x: 0, y: 0 };
    void regions.request();
    inputs.view = { scale: 4, x: 0, y: 0 };
    const last = regions.request();
    // The first render runs; the second never starts.
    expect(calls).toHaveLength(1);
    calls[0].answer(frame(1));
    await settle();
    expect(regions.result).toBeNull();
    expect(calls).toHaveLength(2);
    calls[1].answer(frame(4));
    await last;
    expect(regions.result?.frame).toEqual(frame(4));
    expect(regions.result?.rect.w).toBeLessThan(asked.w);
    regions.dispose();
  });

  it('is at rest only once no wait runs and every look has its answers in', async () => {
    const { regions, inputs, calls } = setup();
    const state = () => [regions.busy, regions.looks];
    expect(state()).toEqual([false, 0]);
    regions.schedule();
    expect(state()).toEqual([true, 0]);
    await vi.advanceTimersByTimeAsync(REGION_DELAY);
    expect(calls).toHaveLength(1);
    expect(state()).toEqual([true, 0]);
    // A trigger while the answer is out: the next look queues behind it.
    inputs.view = { scale: 3, x: 0, y: 0 };
    regions.schedule();
    await vi.advanceTimersByTimeAsync(REGION_DELAY);
    calls[0].answer(frame(1));
    await settle();
    expect(state()).toEqual([true, 1]);
    expect(calls).toHaveLength(2);
    calls[1].answer(frame(2));
    await settle();
    expect(state()).toEqual([false, 2]);
    // A look that asks for nothing comes to rest too.
    inputs.view = { scale: 1, x: 0, y: 0 };
    regions.schedule();
    await vi.advanceTimersByTimeAsync(REGION_DELAY);
    expect(calls).toHaveLength(2);
    expect(state()).toEqual([false, 3]);
    regions.dispose();
  });

  it('asks nothing without a render hook and sends nothing after it is disposed', async () => {
    const none = setup({ render: undefined });
    await none.regions.request();
    expect(none.regions.result).toBeNull();

    const { regions, calls } = setup();
    regions.schedule();
    regions.dispose();
    await vi.advanceTimersByTimeAsync(REGION_DELAY * 2);
    expect(calls).toHaveLength(0);
  });
});
