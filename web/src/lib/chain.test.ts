import { describe, expect, it } from 'vitest';
import {
  UndoHistory,
  activeAfterMove,
  activeAfterRemove,
  chainLabel,
  defaultParams,
  moveStep,
  normalizeParams,
  normalizeValue,
  sameChain,
  setStep,
  snapshot,
} from './chain';
import type { FilterSchema, Param, Step } from './types';

const s = (filter: string, params: Step['params'] = {}): Step => ({ filter, params });
const ids = (chain: Step[]) => chain.map((x) => x.filter);

const slider: Param = { id: 'amount', label: 'l', kind: 'slider', min: -100, max: 100, step: 1, default: 10 };
const hue: Param = { id: 'hue', label: 'l', kind: 'hue', default: 30 };
const check: Param = { id: 'on', label: 'l', kind: 'checkbox', default: false };
const select: Param = {
  id: 'mode',
  label: 'l',
  kind: 'select',
  default: 'a',
  options: [
    { id: 'a', label: 'A' },
    { id: 'b', label: 'B' },
  ],
};
const schema: FilterSchema = {
  id: 'demo',
  version: 2,
  name: 'n',
  hint: 'h',
  groups: [
    { id: 'g1', label: 'g', params: [slider, hue] },
    { id: 'g2', label: 'g', params: [check, select] },
  ],
  presets: [],
};

describe('chain operations', () => {
  const abc = [s('a'), s('b'), s('c')];

  it.each([
    ['replace', 1, s('x'), ['a', 'x', 'c']],
    ['append', 3, s('x'), ['a', 'b', 'c', 'x']],
    ['beyond', 4, s('x'), ['a', 'b', 'c']],
    ['negative', -1, s('x'), ['a', 'b', 'c']],
    ['remove', 0, null, ['b', 'c']],
    ['remove outside', 3, null, ['a', 'b', 'c']],
  ])('setStep %s', (_, index, step, want) => {
    expect(ids(setStep(abc, index as number, step as Step | null))).toEqual(want);
    expect(ids(abc)).toEqual(['a', 'b', 'c']);
  });

  it('never appends a ninth step and returns copies', () => {
    const eight = Array.from({ length: 8 }, (_, i) => s('f' + i, { v: i }));
    expect(setStep(eight, 8, s('x'))).toHaveLength(8);
    const out = setStep(eight, 8, s('x'));
    expect(out[0]).not.toBe(eight[0]);
    expect(out[0].params).not.toBe(eight[0].params);
    expect(out[0]).toEqual(eight[0]);
  });

  it.each([
    [0, 2, ['b', 'c', 'a']],
    [2, 0, ['c', 'a', 'b']],
    [1, 1, ['a', 'b', 'c']],
    [0, 3, ['a', 'b', 'c']],
    [-1, 1, ['a', 'b', 'c']],
  ])('moveStep %d to %d', (from, to, want) => {
    expect(ids(moveStep(abc, from, to))).toEqual(want);
  });

  it.each([
    // new length, active, removed, expected
    [2, 2, 0, 1],
    [2, 2, 2, 1],
    [2, 3, 1, 1],
    [0, 0, 0, 0],
    [2, 0, 1, 0],
  ])('activeAfterRemove(%d, %d, %d) = %d', (len, active, removed, want) => {
    expect(activeAfterRemove(len, active, removed)).toBe(want);
  });

  it.each([
    [1, 0, 2, 0],
    [0, 0, 2, 2],
    [3, 0, 2, 3],
    [1, 2, 0, 2],
    [2, 2, 0, 0],
    [0, 1, 2, 0],
  ])('activeAfterMove(%d, %d, %d) = %d', (active, from, to, want) => {
    expect(activeAfterMove(active, from, to)).toBe(want);
  });

  it('labels a chain for file names', () => {
    expect(chainLabel([])).toBe('copy');
    expect(chainLabel([s('basic'), s('vignette')])).toBe('basic+vignette');
  });
});

describe('parameter maps', () => {
  it.each([
    [hue, -30, 330],
    [hue, 720, 0],
    [hue, 400.5, 40.5],
    [hue, 'x', 30],
    [slider, '5', 10],
    [slider, 1e9, 100],
    [slider, -1e9, -100],
    [slider, 12.34, 12.34],
    [slider, Number.NaN, 10],
    [slider, Number.POSITIVE_INFINITY, 10],
    [check, true, true],
    [check, 1, false],
    [select, 'b', 'b'],
    [select, 'z', 'a'],
    [select, 1, 'a'],
  ])('normalizeValue %j %j', (param, value, want) => {
    expect(normalizeValue(param as Param, value)).toBe(want);
  });

  it('builds defaults and normalises in schema order, dropping unknown keys', () => {
    expect(Object.entries(defaultParams(schema))).toEqual([
      ['amount', 10],
      ['hue', 30],
      ['on', false],
      ['mode', 'a'],
    ]);
    const out = normalizeParams(JSON.parse('{"mode":"b","extra":1,"amount":500,"__proto__":5}'), schema);
    expect(Object.entries(out)).toEqual([
      ['amount', 100],
      ['hue', 30],
      ['on', false],
      ['mode', 'b'],
    ]);
    expect(normalizeParams(null, schema)).toEqual(defaultParams(schema));
  });
});

describe('UndoHistory', () => {
  const snap = (n: number) => snapshot([s('f', { v: n })], 0);

  it('keeps the last 200 snapshots and empties redo on a new record', () => {
    const h = new UndoHistory();
    for (let i = 0; i < 201; i++) h.record(snap(i));
    expect(h.past).toHaveLength(200);
    expect(h.past[0].chain[0].params.v).toBe(1);
    const back = h.undo(snap(999));
    expect(back?.chain[0].params.v).toBe(200);
    expect(h.canRedo).toBe(true);
    h.record(snap(1000));
    expect(h.canRedo).toBe(false);
  });

  it('undoes and redoes through the current state, answering null at the ends', () => {
    const h = new UndoHistory();
    expect(h.undo(snap(0))).toBeNull();
    h.record(snap(1));
    const u = h.undo(snap(2));
    expect(u?.chain[0].params.v).toBe(1);
    expect(h.canUndo).toBe(false);
    const r = h.redo(snap(1));
    expect(r?.chain[0].params.v).toBe(2);
    expect(h.redo(snap(2))).toBeNull();
    h.clear();
    expect(h.canUndo || h.canRedo).toBe(false);
  });

  it('takes independent snapshots and compares chains only', () => {
    const chain = [s('a', { x: 1 })];
    const snapA = snapshot(chain, 0);
    chain[0].params.x = 2;
    expect(snapA.chain[0].params.x).toBe(1);
    expect(sameChain(snapshot([s('a')], 0), snapshot([s('a')], 1))).toBe(true);
    expect(sameChain(snapshot([s('a', { x: 1, y: 2 })], 0), snapshot([s('a', { y: 2, x: 1 })], 0))).toBe(false);
  });
});
