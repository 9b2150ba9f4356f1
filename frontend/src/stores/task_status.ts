// The status text of a task row.
import { i18n } from '../i18n/instance';
import { errorText } from '../services/command';
import { formatPercent } from '../services/format';
import type { TaskSnapshot } from './task_types';

export function taskStatusText(task: TaskSnapshot, locale: string): string {
  const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, { ns: 'tasks', ...options });
  if (task.status === 'queued') return t('status.queued');
  if (task.status === 'failed') return task.error ? errorText(task.error) : t('status.failed');
  const stage = task.stage ? t(`stage.${task.stage}`, { defaultValue: t('stage.none') }) : t('stage.none');
  return t('status.progress', { stage, percent: formatPercent(task.progress, locale) });
}
