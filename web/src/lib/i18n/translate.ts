// Key lookup with English fall-back and named placeholders.

export type Table = Record<string, string>;
export type Vars = Record<string, string | number>;

function entry(table: Table | undefined, key: string): string | undefined {
  if (!table || !Object.prototype.hasOwnProperty.call(table, key)) return undefined;
  const text = table[key];
  return typeof text === 'string' ? text : undefined;
}

/** The locale's text, else the English one, else the key; then each placeholder member filled in. */
export function lookup(tables: Record<string, Table>, locale: string, key: string, vars?: Vars): string {
  const own = Object.prototype.hasOwnProperty.call(tables, locale) ? tables[locale] : undefined;
  let text = entry(own, key) ?? entry(tables.en, key) ?? key;
  if (vars) {
    for (const name of Object.keys(vars)) {
      text = text.split('{' + name + '}').join(String(vars[name]));
    }
  }
  return text;
}
