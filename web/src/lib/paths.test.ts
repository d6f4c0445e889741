import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { OPEN_FILTER } from './backend/adapter';
import { ACCEPTED_EXTENSIONS, baseName, fileNameOf, folderOf, hasPhotoExtension, withJpgExtension } from './paths';

// The native half's table of photo formats, as its test checks it in.
const FORMATS = JSON.parse(
  readFileSync(new URL('../../../formats/tests/photo_formats.golden.json', import.meta.url), 'utf8'),
) as { open_filter: { name: string; extensions: string[] } };

describe('photo formats', () => {
  it('are those the native half opens', () => {
    expect(ACCEPTED_EXTENSIONS).toEqual(FORMATS.open_filter.extensions);
    expect(OPEN_FILTER).toEqual(FORMATS.open_filter);
  });
});

describe('file names', () => {
  it.each([
    ['shot.JPG', true],
    ['a.jpeg', true],
    ['x.HeIf', true],
    ['scan.tif', true],
    ['notes.txt', false],
    ['archive.jpg.zip', false],
    ['photo.', false],
    ['jpg', false],
    ['C:\\dir.jpg\\file', false],
    ['/home/me/dir.png/file', false],
    ['/home/me/IMG_1.heic', true],
  ])('%s accepted: %s', (name, want) => {
    expect(hasPhotoExtension(name)).toBe(want);
  });

  it.each([
    ['IMG_0042.HEIC', 'IMG_0042'],
    ['a.b.c', 'a.b'],
    ['noext', 'noext'],
    ['trailing.', 'trailing.'],
    ['.hidden', ''],
  ])('base name of %s is %s', (name, want) => {
    expect(baseName(name)).toBe(want);
  });

  it.each([
    ['/out/x.jpg', '/out/', 'x.jpg'],
    ['C:\\Photos\\y.png', 'C:\\Photos\\', 'y.png'],
    ['mixed\\a/b.jpg', 'mixed\\a/', 'b.jpg'],
    ['plain.jpg', '', 'plain.jpg'],
  ])('%s splits into %s and %s', (path, folder, name) => {
    expect(folderOf(path)).toBe(folder);
    expect(fileNameOf(path)).toBe(name);
  });

  it.each([
    ['/out/x', '/out/x.jpg'],
    ['/out/x.JPEG', '/out/x.JPEG'],
    ['/out/x.Jpg', '/out/x.Jpg'],
    ['/out/x.png', '/out/x.png.jpg'],
    ['/out/x.', '/out/x..jpg'],
    ['/out/xjpg', '/out/xjpg.jpg'],
  ])('save answer %s is written as %s', (answer, want) => {
    expect(withJpgExtension(answer)).toBe(want);
  });
});
