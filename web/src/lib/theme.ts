// Theme values and their order; the store lives in theme.svelte.ts.
export type Theme = 'system' | 'light' | 'dark';

export function readTheme(stored: unknown): Theme {
  return stored === 'light' || stored === 'dark' ? stored : 'system';
}

export function nextTheme(theme: Theme): Theme {
  return theme === 'system' ? 'dark' : theme === 'dark' ? 'light' : 'system';
}

export const THEME_LABEL: Record<Theme, string> = {
  system: 'themeSystem',
  light: 'themeLight',
  dark: 'themeDark',
};
