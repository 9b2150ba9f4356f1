import { currentLocale } from '../i18n';

const UNITS = ['B', 'KB', 'MB', 'GB'] as const;

// Number formats are costly to build and pages format many numbers: one per locale and form.
const numberFormats = new Map<string, Intl.NumberFormat>();
function numberFormat(locale: string, options: Intl.NumberFormatOptions): Intl.NumberFormat {
  const key = `${locale}|${JSON.stringify(options)}`;
  let f = numberFormats.get(key);
  if (!f) {
    f = new Intl.NumberFormat(locale, options);
    numberFormats.set(key, f);
  }
  return f;
}

export function formatBytes(count: number | null | undefined, locale: string = currentLocale()): string {
  if (count === null || count === undefined || !(count > 0)) return '-';
  let unit = 0;
  while (unit < UNITS.length - 1 && count >= 1024 ** (unit + 1)) unit += 1;
  const value = count / 1024 ** unit;
  const digits = value >= 10 || unit === 0 ? 0 : 1;
  const text = numberFormat(locale, { maximumFractionDigits: digits }).format(value);
  return `${text} ${UNITS[unit]}`;
}

export function formatPercent(value: number, locale: string = currentLocale()): string {
  return numberFormat(locale, { style: 'percent', maximumFractionDigits: 0 }).format(value / 100);
}

/** A whole count with the locale's digit grouping ("12,345"). */
export function formatCount(count: number, locale: string = currentLocale()): string {
  return numberFormat(locale, { maximumFractionDigits: 0 }).format(count);
}
