// The filter chain: pure operations on a list of at most 8 entries, parameter maps, undo history.
import type { FilterSchema, Param, ParamMap, ParamValue, Step } from './types';

export const MAX_STEPS = 8;
export const UNDO_LIMIT = 200;

export function copyStep(step: Step): Step {
  const copy: Step = { filter: step.filter, params: { ...step.params } };
  if (step.preset !== undefined) copy.preset = step.preset;
  return copy;
}

/** Replaces, appends (index = length, below 8) or, with null, removes the entry at index. */
export function setStep(chain: Step[], index: number, step: Step | null): Step[] {
  const out = chain.map(copyStep);
  const inside = Number.isInteger(index) && index >= 0 && index < out.length;
  if (step === null) {
    if (inside) out.splice(index, 1);
  } else if (inside) {
    out[index] = copyStep(step);
  } else if (index === out.length && out.length < MAX_STEPS) {
    out.push(copyStep(step));
  }
  return out;
}

export function moveStep(chain: Step[], from: number, to: number): Step[] {
  const out = chain.map(copyStep);
  const ok = (i: number) => Number.isInteger(i) && i >= 0 && i < out.length;
  if (!ok(from) || !ok(to) || from === to) return out;
  const [moved] = out.splice(from, 1);
  out.splice(to, 0, moved);
  return out;
}

export function activeAfterRemove(newLength: number, active: number, removed: number): number {
  const a = active > removed ? active - 1 : active;
  return newLength === 0 ? 0 : Math.min(Math.max(a, 0), newLength - 1);
}

export function activeAfterMove(active: number, from: number, to: number): number {
  if (active === from) return to;
  if (from < active && active <= to) return active - 1;
  if (to <= active && active < from) return active + 1;
  return active;
}

/** Filter ids joined by "+", or "copy" for an empty chain. */
export function chainLabel(chain: Step[]): string {
  return chain.length === 0 ? 'copy' : chain.map((s) => s.filter).join('+');
}

export function allParams(schema: FilterSchema): Param[] {
  return schema.groups.flatMap((g) => g.params);
}

export function defaultParams(schema: FilterSchema): ParamMap {
  const out: ParamMap = {};
  for (const p of allParams(schema)) out[p.id] = p.default;
  return out;
}

export function normalizeValue(param: Param, value: unknown): ParamValue {
  switch (param.kind) {
    case 'slider':
      return typeof value === 'number' && Number.isFinite(value)
        ? Math.min(Math.max(value, param.min), param.max)
        : param.default;
    case 'hue':
      return typeof value === 'number' && Number.isFinite(value) ? (((value % 360) + 360) % 360) : param.default;
    case 'checkbox':
      return typeof value === 'boolean' ? value : param.default;
    case 'select':
      return typeof value === 'string' && param.options.some((o) => o.id === value) ? value : param.default;
  }
}

export function normalizeParams(values: unknown, schema: FilterSchema): ParamMap {
  const src = typeof values === 'object' && values !== null ? (values as Record<string, unknown>) : {};
  const out: ParamMap = {};
  for (const p of allParams(schema)) {
    const v = Object.prototype.hasOwnProperty.call(src, p.id) ? src[p.id] : undefined;
    out[p.id] = normalizeValue(p, v);
  }
  return out;
}

/** The same values under the same keys. */
export function sameParams(a: ParamMap, b: ParamMap): boolean {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && a[k] === b[k]);
}

export interface Snapshot {
  chain: Step[];
  active: number;
}

export function snapshot(chain: Step[], active: number): Snapshot {
  return { chain: chain.map(copyStep), active };
}

/** The same filters and values: which preset was chosen changes no picture and is no edit of its own. */
export function sameChain(a: Snapshot, b: Snapshot): boolean {
  const plain = (s: Snapshot) => JSON.stringify(s.chain.map((x) => [x.filter, x.params]));
  return plain(a) === plain(b);
}

export class UndoHistory {
  past: Snapshot[] = [];
  future: Snapshot[] = [];
  constructor(readonly limit = UNDO_LIMIT) {}

  get canUndo(): boolean {
    return this.past.length > 0;
  }
  get canRedo(): boolean {
    return this.future.length > 0;
  }

  record(s: Snapshot) {
    this.past.push(s);
    if (this.past.length > this.limit) this.past.shift();
    this.future = [];
  }

  undo(current: Snapshot): Snapshot | null {
    const s = this.past.pop();
    if (!s) return null;
    this.future.push(current);
    return s;
  }

  redo(current: Snapshot): Snapshot | null {
    const s = this.future.pop();
    if (!s) return null;
    this.past.push(current);
    return s;
  }

  clear() {
    this.past = [];
    this.future = [];
  }
}
