// The system notification at the end of a batch of files submitted from this window.
import { i18n } from '../i18n/instance';
import { errorMessage } from '../services/command';
import { logWarn } from '../services/log';
import { isWindowFocused, isWindowVisible, notify } from '../services/platform';
import type { TaskEvent, TaskSnapshot } from './task_types';

export interface Outcome {
  fileName: string;
  ok: boolean;
}

interface Batch {
  startedAt: number;
  outcomes: Map<string, Outcome>;
}

let batch: Batch | null = null;

/** For tests: forget the open batch. */
export function resetBatchNotice(): void {
  batch = null;
}

const SHORT_BATCH_MS = 15000;

/**
 * Records the event in the open batch; answers the outcomes to announce when the batch closes
 * with something worth a notice, else null.
 */
export function advanceBatch(
  event: TaskEvent,
  task: TaskSnapshot | undefined,
  tasks: readonly TaskSnapshot[],
  now: number,
): Outcome[] | null {
  if (!task || task.source !== 'gui') return null;
  batch ??= { startedAt: now, outcomes: new Map() };
  const id = task.id;
  if (event.type === 'completed') batch.outcomes.set(id, { fileName: task.file_name, ok: true });
  else if (event.type === 'failed') batch.outcomes.set(id, { fileName: task.file_name, ok: false });
  else if (event.type === 'retried' || event.type === 'discarded') batch.outcomes.delete(id);
  if (tasks.some((t) => t.source === 'gui' && t.status !== 'failed')) return null;
  const closed = batch;
  batch = null;
  const outcomes = [...closed.outcomes.values()];
  if (outcomes.length === 0) return null;
  if (outcomes.length === 1 && now - closed.startedAt < SHORT_BATCH_MS) return null;
  return outcomes;
}

export function batchNoticeText(outcomes: readonly Outcome[]): string {
  const ok = outcomes.filter((o) => o.ok);
  const failed = outcomes.length - ok.length;
  const t = (key: string, options: Record<string, unknown>) => i18n.t(key, { ns: 'tasks', ...options });
  if (outcomes.length === 1) {
    return t(ok.length === 1 ? 'notice.finishedOne' : 'notice.failedOne', { name: outcomes[0].fileName });
  }
  if (failed === 0) return t('notice.finishedMany', { count: ok.length });
  if (ok.length === 0) return t('notice.failedMany', { count: failed });
  return t('notice.mixed', { count: ok.length, failed });
}

export async function runBatchNotice(
  event: TaskEvent,
  task: TaskSnapshot | undefined,
  tasks: readonly TaskSnapshot[],
): Promise<void> {
  const outcomes = advanceBatch(event, task, tasks, Date.now());
  if (!outcomes) return;
  try {
    const [visible, focused] = await Promise.all([isWindowVisible(), isWindowFocused()]);
    if (visible && focused) return;
    await notify(i18n.t('appName', { ns: 'common' }), batchNoticeText(outcomes));
  } catch (e) {
    logWarn('[task][ui] batch_notification_failed', { error: errorMessage(e) });
  }
}
