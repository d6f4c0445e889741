// Local storage that may be missing or refuse: reads fall back, writes fail silently.

export type Store = Pick<Storage, 'getItem' | 'setItem'>;

/** The web view's local storage, or null when it can't be reached. */
export function localStore(): Store | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readItem(store: Store | null, key: string): string | null {
  if (!store) return null;
  try {
    return store.getItem(key);
  } catch {
    return null;
  }
}

/** Writes a value; reports whether the storage took it. */
export function writeItem(store: Store | null, key: string, value: string): boolean {
  if (!store) return false;
  try {
    store.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

/** Parses stored JSON; undefined when absent, empty or not valid JSON. */
export function readJson(store: Store | null, key: string): unknown {
  const text = readItem(store, key);
  if (text === null || text === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** An own member of a parsed object; inherited names such as "__proto__" or "toString" give undefined. */
export function own(obj: Record<string, unknown>, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(obj, key) ? obj[key] : undefined;
}
