import { describe, expect, it } from 'vitest';
import { rollDice, snapToStep } from './dice';
import type { FilterSchema, Param } from './types';

function schema(params: Param[], dice: unknown[]): FilterSchema {
  return { id: 'f', version: 1, name: 'fName', hint: 'fHint', groups: [{ id: 'g', label: 'gL', params }], presets: [], dice };
}
const slider = (id: string, min: number, max: number, step: number): Param => ({
  id,
  label: id,
  kind: 'slider',
  min,
  max,
  step,
  default: min,
});
const hue: Param = { id: 'hue', label: 'hue', kind: 'hue', default: 30 };
const sel: Param = {
  id: 'side',
  label: 'side',
  kind: 'select',
  default: 'a',
  options: [
    { id: 'a', label: 'A' },
    { id: 'b', label: 'B' },
    { id: 'c', label: 'C' },
  ],
};
const chk: Param = { id: 'on', label: 'on', kind: 'checkbox', default: false };

/** A random source that hands out the given numbers in turn. */
function seq(...rs: number[]) {
  let i = 0;
  return () => rs[i++ % rs.length];
}

describe('snapToStep', () => {
  it.each([
    [17.3, 1, 0, 100, 17],
    [17.5, 1, 0, 100, 18],
    [0.123456, 0.05, 0, 1, 0.1],
    [0.176, 0.05, 0, 1, 0.2],
    [0.35000000000000003, 0.05, 0, 1, 0.35],
    [120, 1, 0, 100, 100],
    [-3, 1, 0, 100, 0],
    [7.77, 0, 0, 5, 7.77],
  ])('snap(%s, %s, %s, %s) = %s', (x, step, lo, hi, want) => {
    expect(snapToStep(x, step, lo, hi)).toBe(want);
  });
});

describe('rollDice', () => {
  it('draws hues through 0 when the rule wraps', () => {
    const s = schema([hue], [{ param: 'hue', min: 330, max: 55 }]);
    expect(rollDice(s, {}, () => 0.5).hue).toBe(13);
    expect(rollDice(s, {}, () => 0).hue).toBe(330);
    expect(rollDice(s, {}, () => 0.9999).hue).toBe(55);
    for (let r = 0; r < 1; r += 0.01) {
      const v = rollDice(s, {}, () => r).hue as number;
      expect(Number.isInteger(v) && (v >= 330 || v <= 55), `r=${r} gave ${v}`).toBe(true);
    }
  });

  it('keeps sliders on their step inside both ranges', () => {
    const s = schema([slider('a', 0, 100, 1), slider('b', 0, 1, 0.05)], [
      { param: 'a', min: 8, max: 45 },
      { param: 'b', min: -5, max: 0.5 },
    ]);
    for (let r = 0; r < 1; r += 0.037) {
      const m = rollDice(s, {}, () => r);
      const a = m.a as number;
      const b = m.b as number;
      expect(Number.isInteger(a) && a >= 8 && a <= 45).toBe(true);
      expect(b >= 0 && b <= 0.5).toBe(true);
      expect(Math.abs(b * 20 - Math.round(b * 20))).toBeLessThan(1e-9);
      expect(String(b).split('.')[1]?.length ?? 0).toBeLessThanOrEqual(6);
    }
  });

  it('draws selects among the rule options or all options, and checkboxes by halves', () => {
    const s = schema([sel, chk], [{ param: 'side' }, { param: 'on' }]);
    expect(rollDice(s, {}, seq(0, 0.49))).toEqual({ side: 'a', on: true });
    expect(rollDice(s, {}, seq(0.5, 0.5))).toEqual({ side: 'b', on: false });
    expect(rollDice(s, {}, seq(0.9999, 0.7))).toEqual({ side: 'c', on: false });
    const only = schema([sel], [{ param: 'side', options: ['c', 'b'] }]);
    expect(rollDice(only, {}, () => 0.2).side).toBe('c');
    expect(rollDice(only, {}, () => 0.6).side).toBe('b');
  });

  it('keeps parameters without rules, skips rules naming none, one draw per rule in order', () => {
    const s = schema([slider('a', 0, 10, 1), hue, chk], [{ param: 'ghost', min: 0, max: 1 }, { param: 'a' }, { param: 'on' }]);
    let draws = 0;
    const random = () => {
      draws++;
      return 0.3;
    };
    const map = { a: 1, hue: 200, on: true, extra: 'x' };
    const out = rollDice(s, map, random);
    expect(draws).toBe(2);
    expect(out).toEqual({ a: 3, hue: 200, on: true, extra: 'x' });
    expect(map).toEqual({ a: 1, hue: 200, on: true, extra: 'x' });
    expect(rollDice(s, map, seq(0.3, 0.7))).toEqual(rollDice(s, map, seq(0.3, 0.7)));
  });
});
