// Slider value texts: sign, fixed decimals taken from the step, and the unit.

/** Decimals a step needs: 0 for a bad step, else the first of 0, 1, 2 that makes it whole, else 3. */
export function stepDecimals(step: number): number {
  if (!(Number.isFinite(step) && step > 0)) return 0;
  for (let e = 0; e <= 2; e++) {
    const scaled = step * 10 ** e;
    if (Math.abs(scaled - Math.round(scaled)) < 0.000001) return e;
  }
  return 3;
}

const MINUS = '\u2212';

/** The sign comes from the value before rounding, so −0.004 with no decimals reads "−0". */
export function formatValue(value: number, unit: string | undefined, signed: boolean, decimals: number): string {
  const digits = Math.abs(value).toFixed(decimals);
  const sign = value < 0 ? MINUS : signed && value > 0 ? '+' : '';
  let suffix = '';
  if (unit === 'percent') suffix = ' %';
  else if (unit === 'degrees') suffix = '°';
  else if (unit === 'stops') suffix = ' EV';
  return sign + digits + suffix;
}
