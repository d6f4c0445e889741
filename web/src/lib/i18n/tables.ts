import { en } from './en';
import { ru } from './ru';
import { catalogueEn } from './catalogue.en';
import { catalogueRu } from './catalogue.ru';
import type { Table } from './translate';

export const TABLES: Record<string, Table> = {
  en: { ...catalogueEn, ...en },
  ru: { ...catalogueRu, ...ru },
};

export const LOCALES = [
  { id: 'ru', label: 'Русский' },
  { id: 'en', label: 'English' },
] as const;

export type LocaleId = (typeof LOCALES)[number]['id'];

export function isLocale(v: unknown): v is LocaleId {
  return v === 'ru' || v === 'en';
}

/** The stored locale when valid, else Russian for a Russian-speaking web view, else English. */
export function initialLocale(stored: unknown, language: string | undefined): LocaleId {
  if (isLocale(stored)) return stored;
  return (language ?? '').toLowerCase().startsWith('ru') ? 'ru' : 'en';
}
