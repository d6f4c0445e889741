// Recent photos: the last five opened, newest first, kept under `vqm-recent`.
import { fileNameOf } from './paths';
import { isPlainObject, own, readItem, writeItem, type Store } from './storage';

export interface RecentEntry {
  path: string;
  openedAt: number;
}

export const RECENT_KEY = 'vqm-recent';
export const RECENT_MAX = 5;
const MAX_PATH = 32767;

/** File names are case-sensitive here and "\" is an ordinary character, so paths compare exactly. */
export function samePath(a: string, b: string): boolean {
  return a === b;
}

export function loadRecent(store: Store | null): RecentEntry[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(readItem(store, RECENT_KEY) ?? '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const list: RecentEntry[] = [];
  for (const item of parsed) {
    if (list.length >= RECENT_MAX) break;
    if (!isPlainObject(item)) continue;
    const path = own(item, 'path');
    if (typeof path !== 'string' || path.length < 1 || path.length > MAX_PATH) continue;
    if (list.some((e) => samePath(e.path, path))) continue;
    const at = own(item, 'openedAt');
    list.push({ path, openedAt: typeof at === 'number' && Number.isFinite(at) ? at : 0 });
  }
  return list;
}

export function saveRecent(store: Store | null, list: RecentEntry[]) {
  writeItem(store, RECENT_KEY, JSON.stringify(list.map((e) => ({ path: e.path, openedAt: e.openedAt }))));
}

export function addRecent(list: RecentEntry[], path: string, at: number): RecentEntry[] {
  return [{ path, openedAt: at }, ...list.filter((e) => !samePath(e.path, path))].slice(0, RECENT_MAX);
}

export function forgetRecent(list: RecentEntry[], path: string): RecentEntry[] {
  return list.filter((e) => !samePath(e.path, path));
}

const lastSep = (path: string) => Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));

export const fileName = fileNameOf;

/** The folder, or "…" and its last two parts when it is deeper. */
export function shortFolder(path: string): string {
  const i = lastSep(path);
  const folder = i < 0 ? '' : path.slice(0, i);
  const parts = folder.split(/[\\/]/).filter((p) => p !== '');
  if (parts.length <= 2) return folder !== '' ? folder : path.slice(0, i + 1);
  const sep = folder.includes('\\') ? '\\' : '/';
  return '…' + sep + parts.slice(-2).join(sep);
}
