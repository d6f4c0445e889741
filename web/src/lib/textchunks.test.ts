import { describe, expect, it } from 'vitest';
import { nextBatch, textChunks } from './textchunks';

describe('textChunks', () => {
  it.each([
    ['', 4, []],
    ['abc', 4, ['abc']],
    ['ab\ncd\nef\n', 4, ['ab\n', 'cd\n', 'ef\n']],
    ['ab\ncd\nef', 6, ['ab\ncd\n', 'ef']],
    ['a\nbcdefgh\ni', 3, ['a\n', 'bcdefgh\n', 'i']],
    ['abcdefgh', 3, ['abcdefgh']],
    ['\n\n\n\n', 2, ['\n\n', '\n\n']],
  ])('%j in pieces of %d', (text, size, want) => {
    const got = textChunks(text, size);
    expect(got).toEqual(want);
    expect(got.join('')).toBe(text);
  });

  it('keeps a long text whole and ends every piece but the last after a line break', () => {
    const text = Array.from({ length: 5000 }, (_, i) => 'line ' + i + ' '.repeat(i % 97)).join('\n');
    const got = textChunks(text, 4096);
    expect(got.join('')).toBe(text);
    expect(got.length).toBeGreaterThan(10);
    for (const piece of got.slice(0, -1)) {
      expect(piece.endsWith('\n')).toBe(true);
      expect(piece.length).toBeLessThanOrEqual(4096);
    }
  });
});

describe('nextBatch', () => {
  it.each([
    [1, 16, 2],
    [32, 10, 64],
    [64, 10, 64],
    [8, 30, 8],
    [8, 80, 4],
    [1, 200, 1],
  ])('batch %d after a frame of %d ms gives %d', (batch, ms, want) => {
    expect(nextBatch(batch, ms)).toBe(want);
  });
});
