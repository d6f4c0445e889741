import { describe, expect, it } from 'vitest';
import { hintSpot } from './hint.svelte';

describe('hintSpot', () => {
  const box = { left: 12, top: 200, right: 308, bottom: 240 };
  it('puts a sidebar hint beside the sidebar, level with its control and inside the window', () => {
    expect(hintSpot('side', box, 320, 600)).toEqual({ x: 328, y: 220, anchor: 'left' });
    expect(hintSpot('side', { ...box, top: 590, bottom: 600 }, 320, 600).y).toBe(576);
    expect(hintSpot('side', { ...box, top: 0, bottom: 10 }, 320, 600).y).toBe(24);
  });
  it('puts a pane hint in its bottom left corner and a panel hint above it', () => {
    const pane = { left: 336, top: 12, right: 1008, bottom: 590 };
    expect(hintSpot('pane', pane, 320, 600)).toEqual({ x: 346, y: 580, anchor: 'bottomleft' });
    // Above a notice at the window's bottom, which it would otherwise cover the start of.
    expect(hintSpot('pane', pane, 320, 600, 544)).toEqual({ x: 346, y: 538, anchor: 'bottomleft' });
    expect(hintSpot('pane', pane, 320, 600, 598).y).toBe(580);
    expect(hintSpot('above', { left: 700, top: 470, right: 1000, bottom: 580 }, 320, 600)).toEqual({ x: 1000, y: 464, anchor: 'bottomright' });
  });
});
