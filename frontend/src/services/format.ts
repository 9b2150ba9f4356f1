import { currentLocale } from '../i18n';

const UNITS = ['B', 'KB', 'MB', 'GB'] as const;

export function formatBytes(count: number | null | undefined, locale: string = currentLocale()): string {
  if (count === null || count === undefined || !(count > 0)) return '-';
  let unit = 0;
  while (unit < UNITS.length - 1 && count >= 1024 ** (unit + 1)) unit += 1;
  const value = count / 1024 ** unit;
  const digits = value >= 10 || unit === 0 ? 0 : 1;
  const text = new Intl.NumberFormat(locale, { maximumFractionDigits: digits }).format(value);
  return `${text} ${UNITS[unit]}`;
}

export function formatPercent(value: number, locale: string = currentLocale()): string {
  return new Intl.NumberFormat(locale, { style: 'percent', maximumFractionDigits: 0 }).format(
    value / 100,
  );
}
