// User presets: named parameter maps of one filter, kept in local storage under `vqm-presets`.
import { normalizeParams } from './chain';
import { isPlainObject, own, readJson, writeItem, type Store } from './storage';
import type { FilterSchema, ParamMap, ParamValue } from './types';

export const PRESETS_KEY = 'vqm-presets';
export const MAX_PRESETS = 500;
export const MAX_NAME = 40;

export interface UserPreset {
  id: string;
  filter: string;
  name: string;
  values: ParamMap;
}

/** Trimmed, white-space runs as one blank, at most 40 UTF-16 units, trimmed again after the cut. */
export function presetName(text: string): string {
  return text.trim().replace(/\s+/g, ' ').slice(0, MAX_NAME).trim();
}

export function sameName(a: string, b: string): boolean {
  return a.toLocaleLowerCase() === b.toLocaleLowerCase();
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

/** One filter's presets by name (case and accents ignored, digit runs as numbers); ties keep store order. */
export function presetsOf(list: UserPreset[], filter: string): UserPreset[] {
  return list.filter((p) => p.filter === filter).sort((a, b) => collator.compare(a.name, b.name));
}

/** The preset's values, normalised against the schema, equal the map for every schema parameter. */
export function presetMatches(preset: UserPreset, schema: FilterSchema, map: ParamMap): boolean {
  const values = normalizeParams(preset.values, schema);
  return Object.keys(values).every((k) => Object.prototype.hasOwnProperty.call(map, k) && map[k] === values[k]);
}

/**
 * The preset that names a step's values, of one filter's presets in display order: the one the
 * user chose for the step while the values still match it; else the first that matches.
 */
export function namedPreset(
  list: readonly UserPreset[],
  schema: FilterSchema,
  map: ParamMap,
  chosen: string | null | undefined,
): UserPreset | null {
  const mine = chosen ? list.find((p) => p.id === chosen) : undefined;
  if (mine && presetMatches(mine, schema, map)) return mine;
  return list.find((p) => presetMatches(p, schema, map)) ?? null;
}

function isParamValue(v: unknown): v is ParamValue {
  return typeof v === 'number' || typeof v === 'boolean' || typeof v === 'string';
}

/** The valid records of a parsed store, in order, at most 500; anything else gives an empty list. */
export function validPresets(parsed: unknown): UserPreset[] {
  if (!Array.isArray(parsed)) return [];
  const out: UserPreset[] = [];
  const ids = new Set<string>();
  for (const el of parsed) {
    if (out.length >= MAX_PRESETS) break;
    if (!isPlainObject(el)) continue;
    const id = own(el, 'id');
    const filter = own(el, 'filter');
    const name = own(el, 'name');
    const values = own(el, 'values');
    if (typeof id !== 'string' || id === '' || ids.has(id)) continue;
    if (typeof filter !== 'string' || filter === '') continue;
    if (typeof name !== 'string' || presetName(name) === '') continue;
    if (typeof values !== 'object' || values === null) continue;
    const kept: ParamMap = {};
    for (const [k, v] of Object.entries(values as Record<string, unknown>)) {
      if (isParamValue(v)) kept[k] = v;
    }
    ids.add(id);
    out.push({ id, filter, name: presetName(name), values: kept });
  }
  return out;
}

export function loadPresets(store: Store | null): UserPreset[] {
  try {
    return validPresets(readJson(store, PRESETS_KEY));
  } catch {
    return [];
  }
}

/** Writes the whole list; false when there is no storage or it refuses (full). */
export function storePresets(store: Store | null, list: UserPreset[]): boolean {
  let text: string;
  try {
    text = JSON.stringify(list);
  } catch {
    return false;
  }
  return writeItem(store, PRESETS_KEY, text);
}

/** Milliseconds in base 36, "-", up to 8 random base-36 digits; drawn again until unused. */
export function newPresetId(list: UserPreset[], now: () => number = Date.now, random: () => number = Math.random): string {
  for (;;) {
    const id = now().toString(36) + '-' + random().toString(36).slice(2, 10);
    if (!list.some((p) => p.id === id)) return id;
  }
}

export interface SaveResult {
  list: UserPreset[];
  preset: UserPreset;
  replaced: boolean;
}

/**
 * Saves the map under the name: a preset of the filter with the same name (ignoring case) is
 * replaced in place; otherwise a new one is appended. Null when that would need a 501st preset:
 * the caller tells the user instead of dropping one.
 */
export function savePreset(
  list: UserPreset[],
  filter: string,
  name: string,
  values: ParamMap,
  makeId: (list: UserPreset[]) => string = newPresetId,
): SaveResult | null {
  const at = list.findIndex((p) => p.filter === filter && sameName(p.name, name));
  if (at >= 0) {
    const preset: UserPreset = { id: list[at].id, filter, name, values: { ...values } };
    const out = list.slice();
    out[at] = preset;
    return { list: out, preset, replaced: true };
  }
  if (list.length >= MAX_PRESETS) return null;
  const preset: UserPreset = { id: makeId(list), filter, name, values: { ...values } };
  return { list: [...list, preset], preset, replaced: false };
}

export function deletePreset(list: UserPreset[], id: string): UserPreset[] {
  return list.filter((p) => p.id !== id);
}
