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

/** The colour tokens of the dark and the light theme, read from the one token block. */
function themes(): Record<string, Record<string, string>> {
  const body = css.match(/^:root \{([^}]*)\}/m)![1];
  const out: Record<string, Record<string, string>> = { dark: {}, light: {} };
  for (const m of body.matchAll(/(--[\w-]+)\s*:\s*light-dark\((#[0-9a-f]{6}),\s*(#[0-9a-f]{6})\)/gi)) {
    out.light[m[1]] = m[2];
    out.dark[m[1]] = m[3];
  }
  return out;
}

describe('the design tokens', () => {
  it('are each written once, and the light theme and the system preference only switch the colour scheme', () => {
    const names = [...css.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]);
    expect(names.filter((n, i) => names.indexOf(n) !== i)).toEqual([]);
    for (const selector of [/:root\[data-theme='light'\] \{([^}]*)\}/, /:root:not\(\[data-theme='dark'\]\) \{([^}]*)\}/]) {
      expect(css.match(selector)![1].trim()).toBe('color-scheme: light;');
    }
    const { dark, light } = themes();
    expect(Object.keys(light).sort()).toEqual(Object.keys(dark).sort());
    expect([dark['--bg'], light['--bg'], dark['--accent'], light['--accent']]).toEqual(['#0a0e19', '#f4f5f9', '#e5b961', '#8a6a1f']);
  });
});

function contrast(a: string, b: string): number {
  const lum = (hex: string) => {
    const [r, g, bl] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

describe('section headings', () => {
  it('are drawn in the heading colour', () => {
    for (const sel of ['.gh', '.recentlist .rtitle', '.recentmenu .rtitle']) {
      const rule = css.match(new RegExp(sel.replace(/\./g, '\\.') + ' \\{([^}]*)\\}'))![1];
      expect(rule, sel).toMatch(/color: var\(--heading\)/);
    }
  });

  it('have 4.5:1 against the surface in every theme', () => {
    for (const [name, tokens] of Object.entries(themes())) {
      expect(contrast(tokens['--heading'], tokens['--surface']), name).toBeGreaterThanOrEqual(4.5);
    }
  });
});
