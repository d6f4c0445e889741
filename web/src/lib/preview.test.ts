import { describe, expect, it } from 'vitest';
import { previewEdgeFor, previewWidth, shouldSendEdge, toggledMarks } from './preview';

describe('preview edge', () => {
  it.each([
    [900, 1100, 1.5, 1792],
    [1000, 1000, 1, 1600],
    [1200, 1000, 2, 2560],
    [2100, 1200, 2, 4096],
    [1100, 1050, 1, 1600],
    [1000, 1000, 0.5, 1600],
    [1000, 1000, undefined, 1600],
    [1700, 300, 1, 1792],
  ])('%d x %d at ratio %s gives %d', (w, h, ratio, want) => {
    expect(previewEdgeFor(w, h, ratio)).toBe(want);
  });

  it.each([
    [1792, 0, true],
    [1600, 0, true],
    [1920, 1792, false],
    [2048, 1792, true],
    [1792, 1792, false],
    [1536, 1792, true],
    [1760, 1600, false],
    [1792, 1600, true],
  ])('edge %d after %d sent: %s', (edge, sent, want) => {
    expect(shouldSendEdge(edge, sent)).toBe(want);
  });

  it.each([
    [6000, 4000, 1600, 1600],
    [4000, 6000, 1600, 1067],
    [1200, 800, 1600, 1200],
    [6000, 4000, 0, 0],
  ])('fit width of %d x %d at %d is %d', (w, h, edge, want) => {
    expect(previewWidth(w, h, edge)).toBe(want);
  });
});

describe('clip marks', () => {
  it('turns both off after a single mark, and both on when none was set', () => {
    let marks = toggledMarks(false, false, 'over');
    expect(marks).toEqual([true, false]);
    marks = toggledMarks(...marks, 'both');
    expect(marks).toEqual([false, false]);
    marks = toggledMarks(...marks, 'both');
    expect(marks).toEqual([true, true]);
    expect(toggledMarks(true, true, 'under')).toEqual([true, false]);
  });
});
