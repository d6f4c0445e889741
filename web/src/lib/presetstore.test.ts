import { describe, expect, it } from 'vitest';
import { Notices } from './notices.svelte';
import { MAX_PRESETS, PRESETS_KEY, type UserPreset } from './presets';
import { PresetStore } from './presetstore.svelte';

const t = (key: string, vars?: Record<string, string | number>) => key + (vars ? JSON.stringify(vars) : '');

function memStore(initial: UserPreset[] = [], refuse = false) {
  const data = new Map<string, string>([[PRESETS_KEY, JSON.stringify(initial)]]);
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => {
      if (refuse) throw new Error('QuotaExceededError');
      data.set(k, v);
    },
  };
}

const stored = (store: ReturnType<typeof memStore>) => (JSON.parse(store.data.get(PRESETS_KEY)!) as UserPreset[]).map((p) => [p.name, p.values]);

describe('PresetStore', () => {
  it('saves, replaces by name and deletes, writing the list whole and telling each change', () => {
    const store = memStore([{ id: 'a', filter: 'film', name: 'Warm', values: { amount: 1 } }]);
    const notices = new Notices(t);
    const presets = new PresetStore(store, notices, t);
    expect(presets.list.map((p) => p.name)).toEqual(['Warm']);

    presets.save('film', 'Cool', { amount: 2 });
    expect(notices.notice).toBe('presetSaved{"name":"Cool"}');
    presets.save('film', 'WARM', { amount: 3 });
    expect(notices.notice).toBe('presetReplaced{"name":"WARM"}');
    expect(stored(store)).toEqual([
      ['WARM', { amount: 3 }],
      ['Cool', { amount: 2 }],
    ]);
    presets.remove(presets.list[1]);
    expect(notices.notice).toBe('presetDeleted{"name":"Cool"}');
    expect(stored(store)).toEqual([['WARM', { amount: 3 }]]);
    expect(notices.error).toBeNull();

    // Without an active filter nothing happens.
    presets.save(null, 'Any', {});
    expect(presets.list).toHaveLength(1);
  });

  it('keeps a change that could not be written and reports it; a full store refuses', () => {
    const refusing = memStore([], true);
    const notices = new Notices(t);
    const presets = new PresetStore(refusing, notices, t);
    presets.save('film', 'Kept', { amount: 5 });
    expect(presets.list.map((p) => p.name)).toEqual(['Kept']);
    expect([notices.notice, notices.error]).toEqual(['presetSaved{"name":"Kept"}', 'presetStoreFailed']);

    const full = Array.from({ length: MAX_PRESETS }, (_, i) => ({ id: String(i), filter: 'film', name: 'n' + i, values: {} }));
    const quiet = new Notices(t);
    const crowded = new PresetStore(memStore(full), quiet, t);
    crowded.save('film', 'One more', {});
    expect([crowded.list.length, quiet.error, quiet.notice]).toEqual([MAX_PRESETS, 'presetsFull', null]);
  });
});
