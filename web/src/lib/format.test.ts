import { describe, expect, it } from 'vitest';
import { formatValue, stepDecimals } from './format';

describe('stepDecimals', () => {
  it.each([
    [1, 0],
    [5, 0],
    [0.1, 1],
    [0.5, 1],
    [0.05, 2],
    [0.01, 2],
    [0.005, 3],
    [0.0001, 3],
    [0, 0],
    [-0.1, 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
  ])('step %s gives %s', (step, want) => {
    expect(stepDecimals(step)).toBe(want);
  });
});

describe('formatValue', () => {
  it.each([
    [0.5, 'stops', true, 2, '+0.50 EV'],
    [-12, 'percent', true, 0, '\u221212 %'],
    [0, 'none', false, 1, '0.0'],
    [0, 'percent', true, 0, '0 %'],
    [45, 'degrees', false, 0, '45°'],
    [-0.004, 'none', true, 0, '\u22120'],
    [12.345, 'percent', false, 1, '12.3 %'],
    [3, 'furlongs', true, 0, '+3'],
    [3, undefined, false, 0, '3'],
  ])('%s %s signed=%s decimals=%s', (value, unit, signed, decimals, want) => {
    expect(formatValue(value, unit, signed, decimals)).toBe(want);
  });
});
