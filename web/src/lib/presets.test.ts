import { describe, expect, it } from 'vitest';
import {
  MAX_PRESETS,
  PRESETS_KEY,
  deletePreset,
  loadPresets,
  newPresetId,
  namedPreset,
  presetMatches,
  presetName,
  presetsOf,
  sameName,
  savePreset,
  storePresets,
  type UserPreset,
} from './presets';
import type { FilterSchema } from './types';

function memStore(initial?: string, refuse = false) {
  const data = new Map<string, string>();
  if (initial !== undefined) data.set(PRESETS_KEY, initial);
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => {
      if (refuse) throw new Error('QuotaExceededError');
      data.set(k, v);
    },
  };
}
const p = (id: string, name: string, filter = 'vignette', values = {}): UserPreset => ({ id, filter, name, values });

describe('presetName', () => {
  it.each([
    ['  Warm   look ', 'Warm look'],
    ['a\tb\n\u00a0c\u2003d', 'a b c d'],
    ['x'.repeat(45), 'x'.repeat(40)],
    ['x'.repeat(39) + ' y', 'x'.repeat(39)],
    ['   ', ''],
  ])('%j gives %j', (text, want) => {
    expect(presetName(text)).toBe(want);
  });
});

describe('names', () => {
  it('compare ignoring case only', () => {
    expect(sameName('Warm', 'wARM')).toBe(true);
    expect(sameName('Привет', 'ПРИВЕТ')).toBe(true);
    expect(sameName('Cafe', 'Café')).toBe(false);
  });

  it('sort naturally per filter, ties in store order', () => {
    const list = [p('1', 'look 10'), p('2', 'Look 2'), p('3', 'other', 'film'), p('4', 'look 1'), p('5', 'LOOK 2'), p('6', 'Äpfel')];
    expect(presetsOf(list, 'vignette').map((x) => x.id)).toEqual(['6', '4', '2', '5', '1']);
    expect(presetsOf(list, 'film').map((x) => x.id)).toEqual(['3']);
  });
});

describe('loadPresets', () => {
  it.each([
    [undefined, 0],
    ['', 0],
    ['not json', 0],
    ['{"id":"a"}', 0],
    ['null', 0],
  ])('store %j loads nothing', (text, n) => {
    expect(loadPresets(memStore(text))).toHaveLength(n);
  });

  it('keeps the valid records, normalised, first of each id', () => {
    const stored = [
      { id: 'a', filter: 'vignette', name: '  One  ', values: { amount: 1, oval: true, mode: 'x', bad: null, obj: {} } },
      { id: 'a', filter: 'vignette', name: 'dup', values: {} },
      null,
      7,
      'str',
      { id: '', filter: 'f', name: 'n', values: {} },
      { id: 'b', filter: '', name: 'n', values: {} },
      { id: 'c', filter: 'f', name: '   ', values: {} },
      { id: 'd', filter: 'f', name: 3, values: {} },
      { id: 'e', filter: 'f', name: 'n' },
      { id: 'g', filter: 'f', name: 'n', values: 'x' },
      { id: 'h', filter: 'missing_filter', name: 'x'.repeat(45), values: [5, 'a'] },
    ];
    expect(loadPresets(memStore(JSON.stringify(stored)))).toEqual([
      { id: 'a', filter: 'vignette', name: 'One', values: { amount: 1, oval: true, mode: 'x' } },
      { id: 'h', filter: 'missing_filter', name: 'x'.repeat(40), values: { 0: 5, 1: 'a' } },
    ]);
  });

  it('loads the first 500 of a larger store', () => {
    const stored = Array.from({ length: 600 }, (_, i) => p(String(i), 'n' + i));
    const list = loadPresets(memStore(JSON.stringify(stored)));
    expect(list).toHaveLength(MAX_PRESETS);
    expect(list[499].id).toBe('499');
  });

  it('survives a store that throws', () => {
    const store = { getItem: () => { throw new Error('denied'); }, setItem: () => {} };
    expect(loadPresets(store)).toEqual([]);
    expect(loadPresets(null)).toEqual([]);
  });
});

describe('storing and saving', () => {
  it('writes the list and reports a refusing store', () => {
    const ok = memStore();
    expect(storePresets(ok, [p('a', 'One')])).toBe(true);
    expect(JSON.parse(ok.data.get(PRESETS_KEY)!)).toEqual([{ id: 'a', filter: 'vignette', name: 'One', values: {} }]);
    expect(storePresets(memStore(undefined, true), [])).toBe(false);
    expect(storePresets(null, [])).toBe(false);
  });

  it('replaces a same-named preset of the filter in place and appends otherwise', () => {
    const list = [p('a', 'Warm', 'vignette', { amount: 1 }), p('b', 'Cold')];
    const replaced = savePreset(list, 'vignette', 'WARM', { amount: 2 }, () => 'new')!;
    expect(replaced.replaced).toBe(true);
    expect(replaced.list).toEqual([{ id: 'a', filter: 'vignette', name: 'WARM', values: { amount: 2 } }, list[1]]);
    expect(list[0].name).toBe('Warm');
    const other = savePreset(list, 'film', 'Warm', { x: 1 }, () => 'new')!;
    expect(other.replaced).toBe(false);
    expect(other.preset).toEqual({ id: 'new', filter: 'film', name: 'Warm', values: { x: 1 } });
    expect(other.list.map((x) => x.id)).toEqual(['a', 'b', 'new']);
    expect(Object.keys(other.preset)).toEqual(['id', 'filter', 'name', 'values']);
  });

  it('refuses a new preset beyond 500 but still replaces one', () => {
    const full = Array.from({ length: MAX_PRESETS }, (_, i) => p(String(i), 'n' + i));
    expect(savePreset(full, 'vignette', 'fresh', {})).toBeNull();
    expect(savePreset(full, 'vignette', 'N7', { a: 1 })?.preset.id).toBe('7');
  });

  it('deletes by id', () => {
    expect(deletePreset([p('a', 'x'), p('b', 'y')], 'a').map((x) => x.id)).toEqual(['b']);
  });

  it('draws ids until one is unused', () => {
    const rs = [0.5, 0.5, 0.25];
    const id = newPresetId([p((1000).toString(36) + '-' + (0.5).toString(36).slice(2, 10), 'x')], () => 1000, () => rs.shift()!);
    expect(id).toBe('rs-' + (0.25).toString(36).slice(2, 10));
    expect(newPresetId([])).toMatch(/^[0-9a-z]+-[0-9a-z]{1,8}$/);
  });
});

describe('presetMatches', () => {
  const schema: FilterSchema = {
    id: 'vignette',
    version: 1,
    name: 'n',
    hint: 'h',
    presets: [],
    groups: [
      {
        id: 'g',
        label: 'l',
        params: [
          { id: 'amount', label: 'a', kind: 'slider', min: -2, max: 4, step: 0.1, default: 1 },
          { id: 'oval', label: 'o', kind: 'checkbox', default: false },
        ],
      },
    ],
  };
  it.each([
    [{ amount: 2 }, { amount: 2, oval: false }, true],
    [{ amount: 9 }, { amount: 4, oval: false, other: 1 }, true],
    [{ amount: 2, oval: true }, { amount: 2, oval: false }, false],
    [{ amount: '2' }, { amount: 2, oval: false }, false],
    [{}, { amount: 1 }, false],
  ])('%j against %j', (values, map, want) => {
    expect(presetMatches(p('a', 'x', 'vignette', values), schema, map)).toBe(want);
  });

  describe('the preset that names the values', () => {
    // In display order (by name): two presets with the same values, one with others.
    const list = [p('a', 'Alpha', 'vignette', { amount: 2 }), p('w', 'Wide', 'vignette', { amount: 3 }), p('z', 'Zeta soft edges', 'vignette', { amount: 2 })];
    const at2 = { amount: 2, oval: false };
    it.each<[string, Record<string, number | boolean>, string | null, string | null]>([
      ['the chosen one while its values match, though another comes first', at2, 'z', 'z'],
      ['the first that matches when none was chosen (a start, an undo)', at2, null, 'a'],
      ['the first that matches once the chosen one no longer does', { amount: 3, oval: false }, 'z', 'w'],
      ['the first that matches when the chosen one is deleted', at2, 'gone', 'a'],
      ['none when no preset matches', { amount: 1, oval: false }, 'z', null],
    ])('%s', (_, map, chosen, want) => {
      expect(namedPreset(list, schema, map, chosen)?.id ?? null).toBe(want);
    });
  });
});
