import { memo, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ContactDialog } from '../components/ContactDialog';
import { FileKindIcon } from '../components/FileKindIcon';
import { currentLocale } from '../i18n';
import { errorText, invokeCommand } from '../services/command';
import { toast } from '../services/toast';
import { taskStatusText } from '../stores/task_status';
import type { TaskSnapshot } from '../stores/task_types';
import { useTranscriptionStore } from '../stores/transcription_store';

/** One action per task at a time: a second one on the same task is ignored. */
function usePendingSet() {
  const [pending, setPending] = useState<ReadonlySet<string>>(new Set());
  const running = useState(() => new Set<string>())[0];
  const run = async (id: string, action: () => Promise<void>) => {
    if (running.has(id)) return;
    running.add(id);
    setPending(new Set(running));
    try {
      await action();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      running.delete(id);
      setPending(new Set(running));
    }
  };
  return { pending, run };
}

interface RowActions {
  retry(id: string): void;
  discard(id: string): void;
  report(): void;
}

// Memoised: a progress event re-renders only its own row.
// Kind icon, name, status (30 %), actions. Rows are grid rows in groups of ROWS_PER_GROUP; a
// group off screen skips style, layout and paint (content-visibility). One group per 32 rows
// costs far less than the same on every row: 512 table rows would all be laid out at once, and
// 512 skippable rows each carry the engine's visibility tracking.
const GRID = 'grid grid-cols-[2.5rem_minmax(0,1fr)_30%_7rem] items-center';
const ROWS_PER_GROUP = 32;
// A row's height before it is first laid out: its padding, one line of small text and its border.
const ROW_HEIGHT = 'calc(2.25rem + 1px)';

function groups<T>(items: readonly T[]): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += ROWS_PER_GROUP) out.push(items.slice(i, i + ROWS_PER_GROUP));
  return out;
}

interface RowLabels {
  retry: string;
  discard: string;
  report: string;
  queued: string;
  audio: string;
  video: string;
  locale: string;
}

const TaskRow = memo(function TaskRow({ task, busy, actions, labels }: {
  task: TaskSnapshot;
  busy: boolean;
  actions: RowActions;
  labels: RowLabels;
}) {
  const onRetry = () => actions.retry(task.id);
  const onDiscard = () => actions.discard(task.id);
  const onReport = () => actions.report();
  const failed = task.status === 'failed';
  const processing = task.status === 'processing';
  return (
    <div role="row" className={`${GRID} border-t border-tk-line`}
      data-testid="task-row" data-task-id={task.id} data-status={task.status}>
      <div role="cell" className="px-3 py-2">
        <FileKindIcon kind={task.file_kind} label={task.file_kind === 'video' ? labels.video : labels.audio} />
      </div>
      <div role="cell" className="min-w-0 truncate px-3 py-2 text-sm" title={task.file_name}>{task.file_name}</div>
      {/* As few elements per row as the row's state needs: 512 rows are made at once. */}
      <div role="cell" className={`relative flex items-center gap-2 px-3 py-2 text-sm ${failed ? 'bg-tk-danger/10 text-tk-danger' : ''}`}>
        {processing && (
          <span className="absolute inset-y-0 left-0 bg-tk-primary/10" style={{ width: `${task.progress}%` }} data-testid="task-progress" aria-hidden="true" />
        )}
        <span className="relative" data-testid="task-status">{task.status === 'queued' ? labels.queued : taskStatusText(task, labels.locale)}</span>
        {failed && (
          <button type="button" title={labels.report} aria-label={labels.report} onClick={onReport}
            className="relative rounded p-0.5 hover:bg-tk-hover">?</button>
        )}
      </div>
      <div role="cell" className="flex justify-end gap-1 px-3 py-2">
        {failed && (
          <button type="button" disabled={busy} onClick={onRetry} title={labels.retry} aria-label={labels.retry}
            className="rounded px-2 py-1 text-xs hover:bg-tk-hover disabled:opacity-50">↻</button>
        )}
        <button type="button" disabled={busy} onClick={onDiscard} title={labels.discard} aria-label={labels.discard}
          className="rounded px-2 py-1 text-xs hover:bg-tk-hover disabled:opacity-50">✕</button>
      </div>
    </div>
  );
});

interface GroupProps {
  tasks: readonly TaskSnapshot[];
  pending: ReadonlySet<string>;
  actions: RowActions;
  labels: RowLabels;
}

// A group renders again only when one of its tasks changed: a progress event visits one group's
// rows, not all 512.
const TaskGroup = memo(
  function TaskGroup({ tasks, pending, actions, labels }: GroupProps) {
    return (
      <div role="rowgroup" className="[content-visibility:auto]" style={{ containIntrinsicSize: `auto calc(${tasks.length} * ${ROW_HEIGHT})` }}>
        {tasks.map((task) => (
          <TaskRow key={task.id} task={task} busy={pending.has(task.id)} actions={actions} labels={labels} />
        ))}
      </div>
    );
  },
  (a, b) =>
    a.pending === b.pending && a.actions === b.actions && a.labels === b.labels &&
    a.tasks.length === b.tasks.length && a.tasks.every((t, i) => t === b.tasks[i]),
);

export default function TasksPage() {
  const { t, i18n } = useTranslation('tasks');
  const tasks = useTranscriptionStore((s) => s.activeTasks);
  // One set of texts for all rows (a translation subscription per row is costly at 512 rows).
  const labels = useMemo<RowLabels>(
    () => ({
      retry: t('actions.retry'),
      discard: t('actions.discard'),
      report: t('actions.report'),
      queued: t('status.queued'),
      audio: t('kind.audio'),
      video: t('kind.video'),
      locale: currentLocale(),
    }),
    // The language in use decides them.
    [t, i18n.language],
  );
  const { pending, run } = usePendingSet();
  const [contact, setContact] = useState(false);
  const latest = { retry: (id: string) => void retry(id), discard: (id: string) => void discard(id), report: () => setContact(true) };
  const live = useRef(latest);
  live.current = latest;
  const actions = useRef<RowActions>({
    retry: (id) => live.current.retry(id),
    discard: (id) => live.current.discard(id),
    report: () => live.current.report(),
  }).current;

  const retry = (id: string) => run(id, async () => {
    toast.dismiss();
    await invokeCommand('retry_task', { taskId: id });
  });
  const discard = (id: string) => run(id, async () => {
    toast.dismiss();
    await invokeCommand('discard_task', { taskId: id });
    useTranscriptionStore.getState().removeTask(id);
  });

  return (
    <section className="flex h-full flex-col p-6" data-page="tasks">
      {tasks.length === 0 ? (
        <div className="flex flex-1 flex-col items-center justify-center gap-3 text-tk-muted" data-testid="tasks-empty">
          <span className="text-4xl" aria-hidden="true">☰</span>
          <p className="text-sm">{t('empty')}</p>
        </div>
      ) : (
        <div role="table" className="min-h-0 overflow-auto rounded-lg bg-tk-surface text-left">
          <div role="row" className={`${GRID} sticky top-0 z-10 bg-tk-surface text-xs text-tk-muted`}>
            <div role="columnheader" className="px-3 py-2"><span className="sr-only">{t('columns.kind')}</span></div>
            <div role="columnheader" className="px-3 py-2 font-medium">{t('columns.name')}</div>
            <div role="columnheader" className="px-3 py-2 font-medium">{t('columns.status')}</div>
            <div role="columnheader" className="px-3 py-2 text-right font-medium">{t('columns.actions')}</div>
          </div>
          {groups(tasks).map((group, g) => (
            <TaskGroup key={g} tasks={group} pending={pending} actions={actions} labels={labels} />
          ))}
        </div>
      )}
      <ContactDialog open={contact} onClose={() => setContact(false)} />
    </section>
  );
}
