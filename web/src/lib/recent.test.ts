import { describe, expect, it } from 'vitest';
import { addRecent, fileName, forgetRecent, loadRecent, saveRecent, shortFolder, type RecentEntry } from './recent';
import type { Store } from './storage';

const memory = (init: Record<string, string> = {}) => {
  const data = { ...init };
  const store: Store = {
    getItem: (k) => (k in data ? data[k] : null),
    setItem: (k, v) => {
      data[k] = v;
    },
  };
  return { store, data };
};
const failing: Store = {
  getItem: () => {
    throw new Error('denied');
  },
  setItem: () => {
    throw new Error('full');
  },
};
const entries = (...paths: string[]): RecentEntry[] => paths.map((path, i) => ({ path, openedAt: i + 1 }));

describe('loadRecent', () => {
  it.each([
    ['an absent key', undefined, []],
    ['text that is not JSON', '[{', []],
    ['a value that is not a list', '{"path":"/a.jpg"}', []],
    [
      'entries of the wrong shape',
      JSON.stringify([null, 'x', [], { path: '' }, { path: 7 }, { path: 'x'.repeat(32768) }, { path: '/ok.jpg', openedAt: 3 }]),
      [{ path: '/ok.jpg', openedAt: 3 }],
    ],
    [
      'an openedAt that is not a finite number',
      JSON.stringify([{ path: '/a.jpg', openedAt: '5' }, { path: '/b.jpg' }, { path: '/c.jpg', openedAt: null }]),
      [
        { path: '/a.jpg', openedAt: 0 },
        { path: '/b.jpg', openedAt: 0 },
        { path: '/c.jpg', openedAt: 0 },
      ],
    ],
    [
      'the same path twice, keeping the first',
      JSON.stringify([{ path: '/a.jpg', openedAt: 9 }, { path: '/a.jpg', openedAt: 8 }]),
      [{ path: '/a.jpg', openedAt: 9 }],
    ],
    [
      'paths that differ only in case, which are different files',
      JSON.stringify([{ path: '/p/a.jpg', openedAt: 2 }, { path: '/P/A.JPG', openedAt: 1 }]),
      [
        { path: '/p/a.jpg', openedAt: 2 },
        { path: '/P/A.JPG', openedAt: 1 },
      ],
    ],
    [
      'more than five entries, counting only the ones taken',
      JSON.stringify(entries('/1', '/1', '/2', '/3', '/4', '/5', '/6')),
      [
        { path: '/1', openedAt: 1 },
        { path: '/2', openedAt: 3 },
        { path: '/3', openedAt: 4 },
        { path: '/4', openedAt: 5 },
        { path: '/5', openedAt: 6 },
      ],
    ],
  ])('reads %s', (_, text, want) => {
    const { store } = memory(text === undefined ? {} : { 'vqm-recent': text });
    expect(loadRecent(store)).toEqual(want);
  });

  it('gives an empty list without storage or when it refuses', () => {
    expect(loadRecent(null)).toEqual([]);
    expect(loadRecent(failing)).toEqual([]);
  });
});

describe('saving and editing', () => {
  it('writes the list back as it reads and ignores a refusing store', () => {
    const { store, data } = memory();
    const list = entries('/a.jpg', '/b.jpg');
    saveRecent(store, list);
    expect(JSON.parse(data['vqm-recent'])).toEqual(list);
    expect(loadRecent(store)).toEqual(list);
    expect(() => saveRecent(failing, list)).not.toThrow();
    expect(() => saveRecent(null, list)).not.toThrow();
  });

  it('puts a reopened photo first and keeps five', () => {
    let list: RecentEntry[] = [];
    for (const p of ['/1.jpg', '/2.jpg', '/3.jpg', '/4.jpg', '/5.jpg']) list = addRecent(list, p, list.length);
    list = addRecent(list, '/3.jpg', 100);
    expect(list.map((e) => e.path)).toEqual(['/3.jpg', '/5.jpg', '/4.jpg', '/2.jpg', '/1.jpg']);
    expect(list[0].openedAt).toBe(100);
    list = addRecent(list, '/6.jpg', 101);
    expect(list.map((e) => e.path)).toEqual(['/6.jpg', '/3.jpg', '/5.jpg', '/4.jpg', '/2.jpg']);
    list = addRecent(list, '/6.JPG', 102);
    expect(list.map((e) => e.path)).toEqual(['/6.JPG', '/6.jpg', '/3.jpg', '/5.jpg', '/4.jpg']);
  });

  it('forgets every entry of a path and nothing else', () => {
    const list = entries('/a.jpg', '/b.jpg');
    expect(forgetRecent(list, '/a.jpg')).toEqual([list[1]]);
    expect(forgetRecent(list, '/A.jpg')).toEqual(list);
    expect(list).toHaveLength(2);
  });
});

describe('fileName and shortFolder', () => {
  it.each([
    ['C:\\Photos\\2024\\trip\\IMG_1.jpg', 'IMG_1.jpg', '…\\2024\\trip'],
    ['D:\\IMG_1.jpg', 'IMG_1.jpg', 'D:'],
    ['/IMG_1.jpg', 'IMG_1.jpg', '/'],
    ['/home/ann/Pictures/2024/IMG_2.png', 'IMG_2.png', '…/Pictures/2024'],
    ['/home/ann/a.jpg', 'a.jpg', '/home/ann'],
    ['//srv//a.jpg', 'a.jpg', '//srv/'],
    ['IMG_3.tif', 'IMG_3.tif', ''],
    ['/mnt/x\\y/z/b.jpg', 'b.jpg', '…\\y\\z'],
  ])('%s shows %s in %s', (path, name, folder) => {
    expect(fileName(path)).toBe(name);
    expect(shortFolder(path)).toBe(folder);
  });
});
