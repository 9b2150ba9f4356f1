import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorCode, invokeCommand } from '../services/command';
import { logWarn } from '../services/log';
import { countText, durationText, type UsageStats } from './usage_text';

/** The cumulative usage; hidden until read, and when the read fails. */
export function UsageCard() {
  const { t, i18n } = useTranslation('account');
  const [stats, setStats] = useState<UsageStats | null>(null);
  useEffect(() => {
    let alive = true;
    invokeCommand<UsageStats>('get_usage_stats')
      .then((s) => alive && setStats(s))
      .catch((e) => alive && logWarn('[account][ui] usage_read_failed', { code: errorCode(e) }));
    return () => {
      alive = false;
    };
  }, []);
  if (!stats) return null;
  const locale = i18n.language;
  const entries = [
    { id: 'files', label: t('usage.files'), count: countText('files', stats.file_count, locale), ms: stats.file_duration_ms },
    { id: 'recordings', label: t('usage.recordings'), count: countText('recordings', stats.recording_count, locale), ms: stats.recording_duration_ms },
  ];
  return (
    <section className="rounded-lg border border-tk-line bg-tk-surface p-6" data-testid="usage-card">
      <h2 className="mb-3 text-base font-semibold">{t('usage.title')}</h2>
      <dl className="grid grid-cols-2 gap-4">
        {entries.map((e) => (
          <div key={e.id} data-testid={`usage-${e.id}`}>
            <dt className="text-xs text-tk-muted">{e.label}</dt>
            <dd className="mt-1 text-sm font-medium">{e.count} · {durationText(e.ms, locale)}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}
