import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HoverPreview } from './hover';
import type { FilterSchema, Step, Tier } from './types';

const film: FilterSchema = {
  id: 'film',
  version: 1,
  name: 'n',
  hint: 'h',
  groups: [{ id: 'g', label: 'g', params: [{ id: 'hue', label: 'l', kind: 'hue', default: 20 }] }],
  presets: [],
};
const chain: Step[] = [
  { filter: 'basic', params: { a: 1 } },
  { filter: 'dust', params: {} },
];

function setup(photo = true) {
  const renders: Tier[] = [];
  const hover = new HoverPreview((id) => (id === 'film' ? film : undefined), () => photo, (t) => renders.push(t));
  return { hover, renders };
}

describe('HoverPreview', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('renders a draft at once and a fit after 250 ms of rest; moving on cancels the fit', () => {
    const { hover, renders } = setup();
    hover.preview('film');
    expect(renders).toEqual(['draft']);
    vi.advanceTimersByTime(200);
    hover.preview('film', { hue: -30 });
    vi.advanceTimersByTime(249);
    expect(renders).toEqual(['draft', 'draft']);
    vi.advanceTimersByTime(1);
    expect(renders).toEqual(['draft', 'draft', 'fit']);
    hover.preview();
    expect(renders.at(-1)).toBe('fit');
    expect(hover.override).toBeNull();
  });

  it.each([
    // id, values, active, steps sent
    ['film', undefined, 0, [{ filter: 'film', params: { hue: 20 } }, chain[1]]],
    ['film', { hue: -30, x: 1 }, 2, [...chain, { filter: 'film', params: { hue: 330 } }]],
    [null, undefined, 0, [chain[1]]],
    ['unknown', undefined, 1, [chain[0]]],
    [null, undefined, 2, chain],
  ])('previewing %s with %j at %d', (id, values, active, want) => {
    const { hover } = setup();
    hover.preview(id as string | null, values);
    expect(hover.steps(chain, active)).toEqual(want);
    expect(chain).toHaveLength(2);
  });

  it('only records the override without a photo, and a clear drops the pending fit', () => {
    const none = setup(false);
    none.hover.preview('film');
    vi.runAllTimers();
    expect(none.renders).toEqual([]);
    expect(none.hover.override).not.toBeNull();

    const { hover, renders } = setup();
    hover.preview('film');
    hover.clear();
    vi.runAllTimers();
    expect(renders).toEqual(['draft']);
    expect(hover.steps(chain, 0)).toBe(chain);
  });
});
