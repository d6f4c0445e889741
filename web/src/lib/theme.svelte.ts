// The theme store: marks the document root so the style sheet picks its colours.
import { localStore, readItem, writeItem } from './storage';
import { nextTheme, readTheme, type Theme } from './theme';

const state = $state({ theme: readTheme(readItem(localStore(), 'theme')) });

function apply(theme: Theme) {
  if (typeof document !== 'undefined') {
    if (theme === 'system') document.documentElement.removeAttribute('data-theme');
    else document.documentElement.setAttribute('data-theme', theme);
  }
  writeItem(localStore(), 'theme', theme);
}
apply(state.theme);

export function getTheme(): Theme {
  return state.theme;
}

export function setTheme(theme: Theme) {
  state.theme = theme;
  apply(theme);
}

export function cycleTheme() {
  setTheme(nextTheme(state.theme));
}
