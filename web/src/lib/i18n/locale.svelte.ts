// The locale store: the current language, shared by every component.
import { localStore, readItem, writeItem } from '../storage';
import { TABLES, initialLocale, type LocaleId } from './tables';
import { lookup, type Vars } from './translate';

const state = $state({ locale: initialLocale(readItem(localStore(), 'locale'), globalThis.navigator?.language) });

function applyLang(id: string) {
  if (typeof document !== 'undefined') document.documentElement.lang = id;
}
applyLang(state.locale);

export function getLocale(): LocaleId {
  return state.locale;
}

export function setLocale(id: LocaleId) {
  state.locale = id;
  writeItem(localStore(), 'locale', id);
  applyLang(id);
}

/** Reads the current locale, so templates that call it follow a change. */
export function t(key: string, vars?: Vars): string {
  return lookup(TABLES, state.locale, key, vars);
}
