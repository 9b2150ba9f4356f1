import { currentLocale, i18n } from '../i18n';
import { formatCount } from '../services/format';
import { durationParts } from './account_rules';

/** The duration text of a usage entry, its numbers grouped as the language writes them. */
export function durationText(ms: number, locale: string = currentLocale()): string {
  const { key, ...numbers } = durationParts(ms);
  const values: Record<string, string> = {};
  for (const [name, n] of Object.entries(numbers)) values[name] = formatCount(n, locale);
  return i18n.t(key, { ns: 'account', lng: locale, ...values });
}

/** "12,345" (or "12,345 个" and so on): the count is passed as text, so no plural form is chosen. */
export function countText(kind: 'files' | 'recordings', count: number, locale: string = currentLocale()): string {
  const key = kind === 'files' ? 'usage.fileCount' : 'usage.recordingCount';
  return i18n.t(key, { ns: 'account', lng: locale, count: formatCount(count, locale) });
}

export interface UsageStats {
  file_count: number;
  file_duration_ms: number;
  recording_count: number;
  recording_duration_ms: number;
}
