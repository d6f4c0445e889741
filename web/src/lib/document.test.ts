import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { NAME_NOT_TEXT, NO_BRIDGE, OPEN_PHOTO_KEPT, UnsavedMark, errorText, failureText, heicMessage, megabytes, suggestedName } from './document';
import { ChainEditor } from './editor.svelte';
import { TABLES } from './i18n/tables';
import { lookup } from './i18n/translate';
import type { Step } from './types';

const steps = (...ids: string[]): Step[] => ids.map((filter) => ({ filter, params: {} }));

describe('suggested file names', () => {
  it.each([
    [{ name: 'IMG_0042.HEIC', width: 4032, height: 3024 }, steps('film', 'vignette'), 2048, false, 'IMG_0042_film+vignette_2048.jpg'],
    [{ name: 'IMG_0042.HEIC', width: 4032, height: 3024 }, [], null, false, 'IMG_0042_copy.jpg'],
    [{ name: 'a.jpg', width: 3000, height: 2000 }, steps('basic'), 3840, false, 'a_basic.jpg'],
    [{ name: 'a.jpg', width: 6000, height: 4000 }, steps('basic'), 3840, false, 'a_basic_3840.jpg'],
    [{ name: 'a.jpg', width: 2000, height: 3840 }, steps('basic'), 3840, false, 'a_basic.jpg'],
    [{ name: 'a.jpg', width: 6000, height: 4000 }, steps('basic', 'vhs'), 1080, true, 'a_basic+vhs_compare_1080.jpg'],
    [{ name: 'weird.', width: 10, height: 10 }, steps('dust'), null, false, 'weird._dust.jpg'],
  ])('%j %j %s compare=%s', (photo, chain, edge, compare, want) => {
    expect(suggestedName(photo, chain, edge, compare)).toBe(want);
  });
});

describe('texts', () => {
  it.each([
    [7340032, '7.0'],
    [0, '0.0'],
    [1572864, '1.5'],
    [5452595, '5.2'],
  ])('%d bytes are %s MB', (bytes, want) => {
    expect(megabytes(bytes)).toBe(want);
  });

  const tr = (key: string, vars?: Record<string, string>) => `${key}[${vars?.detail ?? ''}]`;
  it.each([
    ['heic-no-codec', 'heicNoCodec[heic-no-codec]'],
    ['heic-no-codec: 0x80070490', 'heicNoCodec[0x80070490]'],
    ['heic-failed: broken box', 'heicFailed[broken box]'],
    ['heic-failed:no space', 'heicFailed[no space]'],
    ['read /a.jpg: No such file', 'read /a.jpg: No such file'],
    ['Heic-failed: x', 'Heic-failed: x'],
  ])('%s', (text, want) => {
    expect(heicMessage(text, tr)).toBe(want);
  });

  it('words the interface’s own codes in its language and keeps native texts', () => {
    expect(errorText(new Error(NO_BRIDGE), tr)).toBe('errNoBridge[]');
    expect(errorText('heic-failed: x', tr)).toBe('heicFailed[x]');
    expect(errorText('unsupported format: not a JPEG, PNG, TIFF or HEIC file', tr)).toBe('unsupported format: not a JPEG, PNG, TIFF or HEIC file');
    // The refusal to save onto the open photo is the program's own, not the system's.
    expect(errorText(new Error(OPEN_PHOTO_KEPT), tr)).toBe('saveOwnPhoto[]');
    expect(errorText('write /a.jpg: Permission denied (os error 13)', tr)).toBe('write /a.jpg: Permission denied (os error 13)');
  });

  it('knows the refusal by the text the native side sends', () => {
    const header = readFileSync(new URL('../../../desktop/commands.hpp', import.meta.url), 'utf8');
    expect(header.replace(/"\s+"/g, '')).toContain(`"${OPEN_PHOTO_KEPT}"`);
  });

  // The refusals are the program's own words, not the system's: each interface language says them.
  it.each([
    ['en', OPEN_PHOTO_KEPT, 'The open photo is never overwritten: choose another name'],
    ['ru', OPEN_PHOTO_KEPT, 'Открытый снимок никогда не перезаписывается: выберите другое имя'],
    ['en', NAME_NOT_TEXT, NAME_NOT_TEXT],
    ['ru', NAME_NOT_TEXT, 'имя файла или его папки не является текстом в UTF-8: переименуйте файл, чтобы открыть или сохранить его'],
  ])('says the refusal in %s: %s', (locale, text, shown) => {
    const words = (key: string, vars?: Record<string, string>) => lookup(TABLES, locale, key, vars);
    expect(errorText(text, words)).toBe(shown);
    expect(errorText(new Error(text), words)).toBe(shown);
  });

  it('knows the refusal of a name that is not text by the text the native side sends', () => {
    const header = readFileSync(new URL('../../../desktop/app_state.hpp', import.meta.url), 'utf8');
    expect(header.replace(/"\s+"/g, '')).toContain(`"${NAME_NOT_TEXT}"`);
  });

  it('takes an error object by its message and anything else as text', () => {
    expect(failureText(new Error('boom'))).toBe('boom');
    expect(failureText('plain')).toBe('plain');
    expect(failureText(42)).toBe('42');
  });
});

describe('UnsavedMark', () => {
  const setup = () => {
    const log: boolean[] = [];
    return { mark: new UnsavedMark((d) => log.push(d)), log };
  };

  it('clears the mark for a save with no change since it began', () => {
    const { mark, log } = setup();
    mark.change(true);
    const stamp = mark.stamp;
    expect(mark.saved(stamp)).toBe(true);
    expect(log).toEqual([true, false]);
  });

  it.each([
    ['an edit', (m: UnsavedMark) => m.change(true)],
    ['a new photo under an empty chain', (m: UnsavedMark) => m.change(false)],
    ['an edit and its undo', (m: UnsavedMark) => (m.change(true), m.change(true))],
  ])('keeps the mark after %s made while the file was written', (_, during) => {
    const { mark, log } = setup();
    mark.change(true);
    const stamp = mark.stamp;
    during(mark);
    const before = log.length;
    expect(mark.saved(stamp)).toBe(false);
    expect(log.length).toBe(before);
  });

  it('keeps a slider moved through the editor during a save unsaved', () => {
    let dirty = false;
    const mark = new UnsavedMark((d) => (dirty = d));
    const editor = new ChainEditor({
      schemaOf: () => undefined,
      hasPhoto: () => true,
      setDirty: (d) => mark.change(d),
      clearHover: () => {},
      render: () => {},
    });
    editor.load([{ filter: 'basic', params: { amount: 10 } }], 0);
    editor.onParams({ amount: 20 }, false);
    const stamp = mark.stamp;
    editor.onParams({ amount: 30 }, true);
    mark.saved(stamp);
    expect(dirty).toBe(true);
    const again = mark.stamp;
    mark.saved(again);
    expect(dirty).toBe(false);
  });
});
