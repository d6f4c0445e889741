// The Random button: draws new values for the parameters named by a schema's dice rules.
import { allParams } from './chain';
import type { FilterSchema, ParamMap } from './types';

export interface DiceRule {
  param: string;
  min?: number;
  max?: number;
  options?: string[];
}

/** Uniform numbers in [0, 1). */
export type RandomSource = () => number;

/** Nearest whole number, halves towards positive infinity. */
export function roundHalfUp(x: number): number {
  return Math.floor(x + 0.5);
}

/** x on the step grid (6 decimals, dropping float noise), kept inside lo … hi. */
export function snapToStep(x: number, step: number, lo: number, hi: number): number {
  if (!(step > 0)) return x;
  const snapped = roundHalfUp(x / step) * step;
  const clean = roundHalfUp(snapped * 1e6) / 1e6;
  return Math.min(Math.max(clean, lo), hi);
}

function num(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

/** The catalogue's `dice` list, keeping only entries shaped like rules. */
export function diceRules(schema: FilterSchema): DiceRule[] {
  const list = Array.isArray(schema.dice) ? schema.dice : [];
  return list.flatMap((r): DiceRule[] => {
    if (typeof r !== 'object' || r === null) return [];
    const o = r as Record<string, unknown>;
    if (typeof o.param !== 'string') return [];
    const options = Array.isArray(o.options) ? o.options.filter((x): x is string => typeof x === 'string') : undefined;
    return [{ param: o.param, min: num(o.min), max: num(o.max), options }];
  });
}

/** A copy of `current` with one draw per rule, in rule order; rules naming no parameter draw nothing. */
export function rollDice(schema: FilterSchema, current: ParamMap, random: RandomSource = Math.random): ParamMap {
  const out: ParamMap = { ...current };
  const params = allParams(schema);
  for (const rule of diceRules(schema)) {
    const p = params.find((x) => x.id === rule.param);
    if (!p) continue;
    const r = random();
    switch (p.kind) {
      case 'slider': {
        const lo = rule.min === undefined ? p.min : Math.max(p.min, rule.min);
        const hi = rule.max === undefined ? p.max : Math.min(p.max, rule.max);
        out[p.id] = snapToStep(lo + (hi - lo) * r, p.step, lo, hi);
        break;
      }
      case 'hue': {
        const lo = rule.min ?? 0;
        let hi = rule.max ?? 360;
        if (hi < lo) hi += 360;
        out[p.id] = ((roundHalfUp(lo + (hi - lo) * r) % 360) + 360) % 360;
        break;
      }
      case 'select': {
        const candidates = rule.options && rule.options.length > 0 ? rule.options : p.options.map((o) => o.id);
        if (candidates.length === 0) break;
        const count = candidates.length;
        out[p.id] = candidates[Math.min(count - 1, Math.floor(r * count))];
        break;
      }
      case 'checkbox':
        out[p.id] = r < 0.5;
        break;
    }
  }
  return out;
}
