import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { lookup } from './translate';
import { TABLES, initialLocale } from './tables';
import { en } from './en';
import { ru } from './ru';

// The native half's table of photo formats, as its test checks it in.
const FORMATS = JSON.parse(
  readFileSync(new URL('../../../../formats/tests/photo_formats.golden.json', import.meta.url), 'utf8'),
) as { open_filter: { name: string } };

const tables = {
  en: { hello: 'Hello {name}', onlyEn: 'English only', twice: '{a}+{a}={b}' },
  ru: { hello: 'Привет {name}' },
};

describe('lookup', () => {
  it.each([
    ['ru', 'hello', undefined, 'Привет {name}'],
    ['ru', 'onlyEn', undefined, 'English only'],
    ['en', 'missing', undefined, 'missing'],
    ['ru', 'missing', undefined, 'missing'],
    ['de', 'hello', undefined, 'Hello {name}'],
    ['en', 'hello', { name: 'Ann' }, 'Hello Ann'],
    ['en', 'hello', { other: 1 }, 'Hello {name}'],
    ['en', 'twice', { a: 2, b: 4 }, '2+2=4'],
    ['en', 'twice', { a: 0.5 }, '0.5+0.5={b}'],
    ['en', '__proto__', undefined, '__proto__'],
    ['en', 'toString', undefined, 'toString'],
  ])('%s %s %j', (locale, key, vars, want) => {
    expect(lookup(tables, locale, key, vars as Record<string, string | number> | undefined)).toBe(want);
  });

  it('fills statusInfo in both languages', () => {
    const vars = { w: 6000, h: 4000, mb: '7.0' };
    expect(lookup(TABLES, 'en', 'statusInfo', vars)).toBe('6000 × 4000 · 7.0 MB');
    expect(lookup(TABLES, 'ru', 'statusInfo', vars)).toBe('6000 × 4000 · 7.0 МБ');
    expect(lookup(TABLES, 'en', 'statusInfo', { w: 4000, h: 3000, mb: 5.2 })).toBe('4000 × 3000 · 5.2 MB');
  });

  it('leaves heicNoCodec without the detail and puts it into heicFailed', () => {
    expect(lookup(TABLES, 'en', 'heicNoCodec', { detail: 'x' })).not.toContain('x)');
    expect(lookup(TABLES, 'ru', 'heicFailed', { detail: 'bad box' })).toContain('(bad box)');
  });
});

describe('interface tables', () => {
  it('hold the same keys in both languages, none empty, with the same placeholders', () => {
    expect(Object.keys(ru).sort()).toEqual(Object.keys(en).sort());
    const holes = (s: string) => (s.match(/\{[a-z]+\}/gi) ?? []).sort();
    for (const key of Object.keys(en)) {
      expect(en[key], key).not.toBe('');
      expect(ru[key], key).not.toBe('');
      expect(holes(ru[key]), key).toEqual(holes(en[key]));
    }
  });

  it('name every photo format that opens where they list the formats', () => {
    const names = FORMATS.open_filter.name.split(', ');
    expect(names.length).toBeGreaterThan(1);
    for (const [lang, table] of Object.entries({ en, ru }))
      for (const key of ['notImage', 'dropHint'])
        for (const name of names) expect(table[key], `${lang} ${key}`).toMatch(new RegExp(`(^|[^A-Za-z])${name}([^A-Za-z]|$)`));
  });
});

describe('initialLocale', () => {
  it.each([
    ['en', 'ru-RU', 'en'],
    ['ru', 'en-GB', 'ru'],
    [null, 'ru-RU', 'ru'],
    [null, 'RU', 'ru'],
    [null, 'en-GB', 'en'],
    [null, 'de-DE', 'en'],
    ['de', 'ru-RU', 'ru'],
    ['de', 'de-DE', 'en'],
    [null, undefined, 'en'],
  ])('stored %s, web view %s', (stored, lang, want) => {
    expect(initialLocale(stored, lang)).toBe(want);
  });
});
