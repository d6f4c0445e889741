// Shared by the unit tests only.
import type { FilterSchema } from './types';

/** A filter with a single slider, `amount`: 0 to 100, 10 by default. */
export const oneSliderSchema = (id: string): FilterSchema => ({
  id,
  version: 1,
  name: id,
  hint: id,
  groups: [{ id: 'g', label: 'g', params: [{ id: 'amount', label: 'a', kind: 'slider', min: 0, max: 100, step: 1, default: 10 }] }],
  presets: [],
});

/** A promise with its resolver, for replies the test hands out itself. */
export function later<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/** Lets every promise already settled run its handlers. */
export const settle = () => new Promise((r) => setTimeout(r, 0));
