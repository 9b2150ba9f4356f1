// Texts of the default-model preparation views.
import { i18n } from '../i18n/instance';
import { formatBytes, formatPercent } from '../services/format';
import type { DownloadProgress } from '../stores/model_preparation_store';

const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, { ns: 'settings', ...options });

/** "Less than a minute left" below 60 s, else the minutes rounded up. */
export function remainingText(seconds: number): string {
  if (seconds < 60) return t('preparation.lessThanMinute');
  return t('preparation.minutesLeft', { count: Math.ceil(seconds / 60) });
}

export function preparationStatusLine(
  p: DownloadProgress | null,
  remainingSeconds: number | null,
  locale: string,
): string {
  if (p && p.phase === 'downloading' && p.total_bytes > 0) {
    const parts = [
      `${formatBytes(p.downloaded_bytes, locale)} / ${formatBytes(p.total_bytes, locale)}`,
      formatPercent(p.progress, locale),
    ];
    if (remainingSeconds !== null) parts.push(remainingText(remainingSeconds));
    return parts.join(' · ');
  }
  return t(`phase.${p?.phase ?? 'starting'}`);
}
