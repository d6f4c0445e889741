import { describe, expect, it } from 'vitest';
import { RECENT_KEY, RECENT_MAX } from './recent';
import { RecentStore } from './recentstore.svelte';

function memStore(initial?: string) {
  const data = new Map<string, string>(initial === undefined ? [] : [[RECENT_KEY, initial]]);
  return { data, getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
}

describe('RecentStore', () => {
  it('reads the stored list, puts an opened photo first once, forgets one, and writes each change whole', () => {
    const store = memStore(JSON.stringify([{ path: '/p/a.jpg', openedAt: 1 }, { path: '/p/b.jpg', openedAt: 2 }]));
    let clock = 10;
    const recent = new RecentStore(store, () => clock++);
    expect(recent.list.map((e) => e.path)).toEqual(['/p/a.jpg', '/p/b.jpg']);

    recent.note('/p/b.jpg');
    expect(recent.list).toEqual([
      { path: '/p/b.jpg', openedAt: 10 },
      { path: '/p/a.jpg', openedAt: 1 },
    ]);
    recent.forget(recent.list[1]);
    expect(JSON.parse(store.data.get(RECENT_KEY)!)).toEqual([{ path: '/p/b.jpg', openedAt: 10 }]);

    for (let i = 0; i < RECENT_MAX + 2; i++) recent.note(`/q/${i}.jpg`);
    expect(recent.list.map((e) => e.path)).toEqual(['/q/6.jpg', '/q/5.jpg', '/q/4.jpg', '/q/3.jpg', '/q/2.jpg']);
    expect(JSON.parse(store.data.get(RECENT_KEY)!)).toHaveLength(RECENT_MAX);
  });

  it('starts empty from a broken record and without storage', () => {
    expect(new RecentStore(memStore('{not json')).list).toEqual([]);
    const bare = new RecentStore(null);
    bare.note('/x.jpg');
    expect(bare.list.map((e) => e.path)).toEqual(['/x.jpg']);
  });
});
