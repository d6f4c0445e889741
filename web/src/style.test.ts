import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const css = readFileSync(new URL('./app.css', import.meta.url), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');

/** Every shadow list in the style sheet: `box-shadow` values and custom properties named `--shadow-…`. */
function shadowLists(): { where: string; value: string }[] {
  const out: { where: string; value: string }[] = [];
  for (const m of css.matchAll(/(box-shadow|--shadow-[\w-]+)\s*:\s*([^;}]+)/g)) out.push({ where: m[1], value: m[2].trim() });
  return out;
}

/** The lengths of one shadow (offset x, offset y, blur, spread), commas inside colour functions kept. */
function shadows(value: string): string[][] {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < value.length; i++) {
    if (value[i] === '(') depth++;
    else if (value[i] === ')') depth--;
    else if (value[i] === ',' && depth === 0) {
      parts.push(value.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(value.slice(start));
  return parts.map((p) => p.replace(/\w+\([^)]*\)/g, ' ').split(/\s+/).filter((t) => /^-?[\d.]+(px|em|rem)?$/.test(t)));
}

describe('the style sheet', () => {
  // WebKitGTK builds its blur programs the first time a blurred shadow is drawn: half a second on
  // the first dialog or menu. Soft shadows are stacked sharp rings instead.
  it('draws every shadow without a blur', () => {
    const lists = shadowLists();
    expect(lists.length).toBeGreaterThan(0);
    const blurred = lists.flatMap(({ where, value }) =>
      value.startsWith('var(') || value === 'none'
        ? []
        : shadows(value)
            .filter((lengths) => lengths.length >= 3 && parseFloat(lengths[2]) !== 0)
            .map((lengths) => `${where}: ${lengths.join(' ')}`),
    );
    expect(blurred).toEqual([]);
  });
});
