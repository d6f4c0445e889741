import { describe, expect, it } from 'vitest';
import { nextTheme, readTheme, THEME_LABEL } from './theme';

describe('theme', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['blue', 'system'],
    [null, 'system'],
    [undefined, 'system'],
  ])('stored %s reads as %s', (stored, want) => {
    expect(readTheme(stored)).toBe(want);
  });

  it('cycles system, dark, light and back, with the matching labels', () => {
    let theme = readTheme('blue');
    const seen = [THEME_LABEL[theme]];
    for (let i = 0; i < 3; i++) {
      theme = nextTheme(theme);
      seen.push(THEME_LABEL[theme]);
    }
    expect(seen).toEqual(['themeSystem', 'themeDark', 'themeLight', 'themeSystem']);
  });
});
