import { describe, expect, it } from 'vitest';
import { chainRecord, defaultPrefs, loadPrefs, overlayValues, parsePrefs, restoreChain, savePrefs, valueMap } from './prefs';
import type { Store } from './storage';
import type { ParamMap } from './types';

function memoryStore(initial: Record<string, string> = {}): Store & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    getItem: (k) => (Object.prototype.hasOwnProperty.call(data, k) ? data[k] : null),
    setItem: (k, v) => {
      data[k] = v;
    },
  };
}

const entry = (filter: string, v = 1, values: ParamMap = {}) => ({ filter, v, values });

describe('reading vqm-prefs', () => {
  it.each([
    ['quality', 0, 1],
    ['quality', 250, 100],
    ['quality', 92.5, 93],
    ['quality', 92.4, 92],
    ['quality', '93', 93],
    ['quality', Number.NaN, 93],
    ['exportEdge', 3000, null],
    ['exportEdge', 2048, 2048],
    ['exportEdge', '2048', null],
    ['split', 1.5, 1],
    ['split', -2, 0],
    ['split', 0.25, 0.25],
    ['mode', 'side', 'side'],
    ['mode', 'SIDE', 'result'],
    ['saveDir', '', null],
    ['saveDir', '/home/me/', '/home/me/'],
    ['saveDir', 'x'.repeat(32768), null],
    ['showHist', false, false],
    ['showHist', 0, true],
    ['filter', 'film', 'film'],
    ['filter', 3, null],
  ])('%s stored as %j reads as %j', (key, value, want) => {
    expect((parsePrefs({ [key]: value }) as unknown as Record<string, unknown>)[key]).toEqual(want);
  });

  it.each([[null], [5], ['text'], [[1, 2]], [undefined]])('a stored %j gives the defaults', (raw) => {
    expect(parsePrefs(raw)).toEqual(defaultPrefs());
  });

  it('takes the first 8 valid chain entries and lowers active to their count', () => {
    const chain = [entry('a'), { filter: 'nov' }, 'junk', { filter: '', v: 1 }, ...Array.from({ length: 10 }, (_, i) => entry('f' + i))];
    const p = parsePrefs({ chain, active: 99 });
    expect(p.chain.map((e) => e.filter)).toEqual(['a', 'f0', 'f1', 'f2', 'f3', 'f4', 'f5', 'f6']);
    expect(p.active).toBe(8);
  });

  it.each([
    [5, 3],
    [1.5, 0],
    [-1, 0],
    [2, 2],
  ])('active %d with three entries reads as %d', (active, want) => {
    expect(parsePrefs({ chain: [entry('a'), entry('b'), entry('c')], active }).active).toBe(want);
  });

  it('keeps 256 distinct valid hidden ids in order', () => {
    const many = Array.from({ length: 300 }, (_, i) => 'id' + i);
    const hidden = ['dup', 'dup', 'x'.repeat(65), '', 7, ...many];
    const p = parsePrefs({ hidden });
    expect(p.hidden).toHaveLength(256);
    expect(p.hidden.slice(0, 2)).toEqual(['dup', 'id0']);
    expect(p.hidden).not.toContain('x'.repeat(65));
  });

  it('reduces values to numbers, booleans and texts, and a stored __proto__ stays plain data', () => {
    const raw = JSON.parse(
      '{"chain":[{"filter":"a","v":1,"values":{"n":1,"b":true,"s":"x","o":{},"l":[],"z":null,"__proto__":{"polluted":1}}}],' +
        '"params":{"__proto__":{"v":1,"values":{"q":1}},"ok":{"v":2,"values":{"k":"v"}},"bad":{"v":"2","values":{}}}}',
    );
    const p = parsePrefs(raw);
    expect(p.chain[0].values).toEqual({ n: 1, b: true, s: 'x' });
    expect(Object.getPrototypeOf(p.params)).toBe(Object.prototype);
    expect(Object.keys(p.params)).toEqual(['__proto__', 'ok']);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect(valueMap([1, 2])).toEqual({});
  });

  it('falls back on unreadable storage and invalid JSON', () => {
    expect(loadPrefs(null)).toEqual(defaultPrefs());
    expect(loadPrefs(memoryStore({ 'vqm-prefs': '{not json' }))).toEqual(defaultPrefs());
    const throwing: Store = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    };
    expect(loadPrefs(throwing)).toEqual(defaultPrefs());
    expect(() => savePrefs(throwing, defaultPrefs())).not.toThrow();
  });

  it('writes the members in order and reads back what it wrote', () => {
    const store = memoryStore();
    const prefs = { ...defaultPrefs(), quality: 80, exportEdge: 1600, saveDir: '/x/', chain: [entry('a', 3, { k: 1 })], active: 1 };
    savePrefs(store, prefs);
    expect(Object.keys(JSON.parse(store.data['vqm-prefs']))).toEqual([
      'chain',
      'active',
      'filter',
      'params',
      'mode',
      'quality',
      'exportEdge',
      'split',
      'saveDir',
      'showHist',
      'hidden',
    ]);
    expect(loadPrefs(store)).toEqual(prefs);
  });
});

describe('restoring the chain', () => {
  const versions: Record<string, number> = { film: 3, basic: 1 };
  const versionOf = (id: string) => versions[id];

  it('drops unknown filters and values of another schema version', () => {
    const p = parsePrefs({ chain: [entry('film', 3, { a: 1 }), entry('gone'), entry('basic', 0, { b: 2 })] });
    expect(restoreChain(p, versionOf)).toEqual([
      { filter: 'film', values: { a: 1 } },
      { filter: 'basic', values: null },
    ]);
  });

  it('falls back to the single-filter form when the chain is empty', () => {
    const withParams = parsePrefs({ chain: [], filter: 'film', params: { film: { v: 3, values: { g: 5 } } } });
    expect(restoreChain(withParams, versionOf)).toEqual([{ filter: 'film', values: { g: 5 } }]);
    const without = parsePrefs({ chain: [], filter: 'film' });
    expect(restoreChain(without, versionOf)).toEqual([{ filter: 'film', values: null }]);
    expect(restoreChain(parsePrefs({ filter: '' }), versionOf)).toEqual([]);
  });

  it('overlays kept values on the defaults, keeping members the schema lacks', () => {
    expect(overlayValues({ a: 1, b: 2 }, { b: 5, extra: true })).toEqual({ a: 1, b: 5, extra: true });
    expect(overlayValues({ a: 1 }, null)).toEqual({ a: 1 });
  });

  it('writes one record per step and the later values per filter', () => {
    const rec = chainRecord(
      [
        { filter: 'film', params: { a: 1 } },
        { filter: 'gone', params: {} },
        { filter: 'film', params: { a: 2 } },
      ],
      versionOf,
    );
    expect(rec.filter).toBe('film');
    expect(rec.chain.map((e) => e.v)).toEqual([3, 0, 3]);
    expect(rec.params).toEqual({ film: { v: 3, values: { a: 2 } }, gone: { v: 0, values: {} } });
    expect(chainRecord([], versionOf).filter).toBeNull();
  });
});
