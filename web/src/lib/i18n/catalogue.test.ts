import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { catalogueEn } from './catalogue.en';
import { catalogueRu } from './catalogue.ru';
import { en } from './en';
import { TABLES } from './tables';
import { lookup } from './translate';
import type { FilterSchema } from '../types';

// The checked-in catalogue, which the core's tests hold the native catalogue to byte for byte.
const here = dirname(fileURLToPath(import.meta.url));
const CATALOGUE = join(here, '../../../../core/tests/catalogue.golden.json');

/** Every translation key that a schema carries, with where it was found. */
function keysOf(schema: FilterSchema): [string, string][] {
  const out: [string, string][] = [
    [schema.name, `${schema.id}.name`],
    [schema.hint, `${schema.id}.hint`],
  ];
  for (const g of schema.groups) {
    out.push([g.label, `${schema.id}.${g.id}.label`]);
    for (const p of g.params) {
      const at = `${schema.id}.${p.id}`;
      out.push([p.label, `${at}.label`]);
      if (p.hint !== undefined) out.push([p.hint, `${at}.hint`]);
      if (p.kind === 'select') for (const o of p.options) out.push([o.label, `${at}.option ${o.id}`]);
      if (p.kind === 'hue') for (const c of p.chips ?? []) out.push([c.label, `${at}.chip ${c.hue}`]);
    }
  }
  for (const p of schema.presets) out.push([p.label, `${schema.id}.preset ${p.id}`]);
  return out;
}

describe('catalogue tables', () => {
  it('hold the same keys in both languages, with no empty text and no placeholder', () => {
    expect(Object.keys(catalogueRu).sort()).toEqual(Object.keys(catalogueEn).sort());
    for (const [key, text] of [...Object.entries(catalogueEn), ...Object.entries(catalogueRu)]) {
      expect(text.trim(), key).not.toBe('');
      expect(text, key).not.toMatch(/\{[a-z]+\}/i);
    }
  });

  it('share no key with the interface tables, so neither hides the other', () => {
    expect(Object.keys(catalogueEn).filter((k) => Object.prototype.hasOwnProperty.call(en, k))).toEqual([]);
  });

  it('reach the lookup in both locales', () => {
    expect(lookup(TABLES, 'en', 'hftName')).toBe('Newspaper halftone');
    expect(lookup(TABLES, 'ru', 'hftName')).toBe('Газетный растр');
    expect(lookup(TABLES, 'ru', 'lgtGroup')).not.toBe('lgtGroup');
  });
});

describe('the catalogue', () => {
  const schemas = JSON.parse(readFileSync(CATALOGUE, 'utf8')) as FilterSchema[];

  it('is not empty', () => {
    expect(schemas.length).toBeGreaterThan(0);
  });

  it('uses only keys that both tables translate', () => {
    const missing: string[] = [];
    for (const s of schemas) {
      for (const [key, at] of keysOf(s)) {
        if (!Object.prototype.hasOwnProperty.call(catalogueEn, key)) missing.push(`en ${key} (${at})`);
        if (!Object.prototype.hasOwnProperty.call(catalogueRu, key)) missing.push(`ru ${key} (${at})`);
      }
    }
    expect(missing).toEqual([]);
  });
});
