// The stored working settings (`vqm-prefs`): read member by member with fall-backs, written whole.
import { isPlainObject, own, readJson, writeItem, type Store } from './storage';
import { MAX_STEPS } from './chain';
import { EXPORT_EDGES } from './document';
import type { ParamMap } from './types';

export const PREFS_KEY = 'vqm-prefs';

export type Mode = 'result' | 'wipe' | 'side';
export const MODES: Mode[] = ['result', 'wipe', 'side'];

export interface StoredStep {
  filter: string;
  v: number;
  values: ParamMap;
}

export interface Prefs {
  chain: StoredStep[];
  active: number;
  filter: string | null;
  params: Record<string, { v: number; values: ParamMap }>;
  mode: Mode;
  quality: number;
  exportEdge: number | null;
  split: number;
  saveDir: string | null;
  showHist: boolean;
  hidden: string[];
}

/** The JPEG quality at first start and after a double-click on its slider. */
export const DEFAULT_QUALITY = 93;

export function defaultPrefs(): Prefs {
  return {
    chain: [],
    active: 0,
    filter: null,
    params: {},
    mode: 'result',
    quality: DEFAULT_QUALITY,
    exportEdge: null,
    split: 0.5,
    saveDir: null,
    showHist: true,
    hidden: [],
  };
}

/** Keeps the members whose values are numbers, booleans or texts. */
export function valueMap(v: unknown): ParamMap {
  const out: ParamMap = {};
  if (!isPlainObject(v)) return out;
  for (const key of Object.keys(v)) {
    const x = v[key];
    if (typeof x === 'number' || typeof x === 'boolean' || typeof x === 'string') {
      // defineProperty keeps a stored "__proto__" an ordinary member.
      Object.defineProperty(out, key, { value: x, enumerable: true, writable: true, configurable: true });
    }
  }
  return out;
}

/** Rounds halves upwards and clamps to 1..100. */
function readQuality(v: unknown): number | undefined {
  if (typeof v !== 'number' || !Number.isFinite(v)) return undefined;
  return Math.min(100, Math.max(1, Math.floor(v + 0.5)));
}

function readChain(v: unknown): StoredStep[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const out: StoredStep[] = [];
  for (const e of v) {
    if (out.length >= MAX_STEPS) break;
    if (!isPlainObject(e)) continue;
    const filter = own(e, 'filter');
    const ver = own(e, 'v');
    if (typeof filter !== 'string' || filter === '' || typeof ver !== 'number') continue;
    out.push({ filter, v: ver, values: valueMap(own(e, 'values')) });
  }
  return out;
}

function readHidden(v: unknown): string[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const out: string[] = [];
  for (const e of v) {
    if (out.length >= 256) break;
    if (typeof e !== 'string' || e === '' || e.length > 64 || out.includes(e)) continue;
    out.push(e);
  }
  return out;
}

function readParams(v: unknown): Prefs['params'] | undefined {
  if (!isPlainObject(v)) return undefined;
  const out: Prefs['params'] = {};
  for (const key of Object.keys(v)) {
    const e = v[key];
    if (!isPlainObject(e)) continue;
    const ver = own(e, 'v');
    const values = own(e, 'values');
    if (typeof ver !== 'number' || !isPlainObject(values)) continue;
    Object.defineProperty(out, key, {
      value: { v: ver, values: valueMap(values) },
      enumerable: true,
      writable: true,
      configurable: true,
    });
  }
  return out;
}

/** Reads a parsed record; anything that is not an object gives the defaults. */
export function parsePrefs(raw: unknown): Prefs {
  const p = defaultPrefs();
  if (!isPlainObject(raw)) return p;
  const get = (k: string) => own(raw, k);

  const filter = get('filter');
  if (typeof filter === 'string' || filter === null) p.filter = filter;
  const mode = get('mode');
  if (mode === 'result' || mode === 'wipe' || mode === 'side') p.mode = mode;
  p.quality = readQuality(get('quality')) ?? p.quality;
  const split = get('split');
  if (typeof split === 'number' && Number.isFinite(split)) p.split = Math.min(1, Math.max(0, split));
  const saveDir = get('saveDir');
  if (typeof saveDir === 'string' && saveDir.length >= 1 && saveDir.length <= 32767) p.saveDir = saveDir;
  const showHist = get('showHist');
  if (typeof showHist === 'boolean') p.showHist = showHist;
  const edge = get('exportEdge');
  if (typeof edge === 'number' && (EXPORT_EDGES as readonly number[]).includes(edge)) p.exportEdge = edge;
  p.hidden = readHidden(get('hidden')) ?? p.hidden;
  p.chain = readChain(get('chain')) ?? p.chain;
  const active = get('active');
  if (typeof active === 'number' && Number.isInteger(active) && active >= 0) p.active = Math.min(active, p.chain.length);
  p.params = readParams(get('params')) ?? p.params;
  return p;
}

export function loadPrefs(store: Store | null): Prefs {
  return parsePrefs(readJson(store, PREFS_KEY));
}

export function savePrefs(store: Store | null, prefs: Prefs): void {
  const record = {
    chain: prefs.chain,
    active: prefs.active,
    filter: prefs.filter,
    params: prefs.params,
    mode: prefs.mode,
    quality: prefs.quality,
    exportEdge: prefs.exportEdge,
    split: prefs.split,
    saveDir: prefs.saveDir,
    showHist: prefs.showHist,
    hidden: prefs.hidden,
  };
  let text: string;
  try {
    text = JSON.stringify(record);
  } catch {
    return;
  }
  writeItem(store, PREFS_KEY, text);
}

export interface RestoredStep {
  filter: string;
  values: ParamMap | null;
}

/** The steps to restore: stored values are kept only while the filter's schema version is unchanged. */
export function restoreChain(prefs: Prefs, versionOf: (id: string) => number | undefined): RestoredStep[] {
  let entries: StoredStep[] = prefs.chain;
  if (entries.length === 0 && typeof prefs.filter === 'string' && prefs.filter !== '') {
    const stored = own(prefs.params, prefs.filter) as { v: number; values: ParamMap } | undefined;
    entries = [{ filter: prefs.filter, v: stored ? stored.v : -1, values: stored ? stored.values : {} }];
  }
  const out: RestoredStep[] = [];
  for (const e of entries) {
    const version = versionOf(e.filter);
    if (version === undefined) continue;
    out.push({ filter: e.filter, values: e.v === version ? e.values : null });
  }
  return out;
}

/** The record written for a chain: its steps, the first filter and the per-filter values. */
export function chainRecord(
  chain: { filter: string; params: ParamMap }[],
  versionOf: (id: string) => number | undefined,
): Pick<Prefs, 'chain' | 'filter' | 'params'> {
  const steps = chain.map((s) => ({ filter: s.filter, v: versionOf(s.filter) ?? 0, values: s.params }));
  const params: Prefs['params'] = {};
  for (const s of steps) {
    Object.defineProperty(params, s.filter, {
      value: { v: s.v, values: s.values },
      enumerable: true,
      writable: true,
      configurable: true,
    });
  }
  return { chain: steps, filter: chain.length > 0 ? chain[0].filter : null, params };
}

/** Default parameters overlaid member by member with kept values (members the schema lacks stay). */
export function overlayValues(defaults: ParamMap, values: ParamMap | null): ParamMap {
  const out: ParamMap = { ...defaults };
  if (values) {
    for (const key of Object.keys(values)) {
      Object.defineProperty(out, key, { value: values[key], enumerable: true, writable: true, configurable: true });
    }
  }
  return out;
}
