// The active tasks and the history list, kept current by the task event for the whole run.
import { create } from 'zustand';
import { useNavigationStatus } from '../layout/layout_store';
import { errorMessage, invokeCommand } from '../services/command';
import { APP_EVENTS, listen, type Unsubscribe } from '../services/events';
import { logWarn } from '../services/log';
import { toast } from '../services/toast';
import { i18n } from '../i18n/instance';
import type { HistoryRecord } from '../transcript/types';
import { runBatchNotice } from './batch_notice';
import type { TaskEvent, TaskSnapshot } from './task_types';

export interface TranscriptionState {
  activeTasks: TaskSnapshot[];
  history: HistoryRecord[];
  setActiveTasks(tasks: TaskSnapshot[]): void;
  upsertTask(task: TaskSnapshot): void;
  removeTask(taskId: string): void;
  setHistory(records: HistoryRecord[]): void;
  renameHistoryRecord(taskId: string, fileName: string): void;
  removeHistoryRecord(taskId: string): void;
}

const byCreated = (a: TaskSnapshot, b: TaskSnapshot) => a.created_at_ms - b.created_at_ms;

export const useTranscriptionStore = create<TranscriptionState>((set) => ({
  activeTasks: [],
  history: [],
  setActiveTasks: (tasks) => set({ activeTasks: [...tasks].sort(byCreated) }),
  upsertTask: (task) =>
    set((s) => ({ activeTasks: [...s.activeTasks.filter((t) => t.id !== task.id), task].sort(byCreated) })),
  removeTask: (taskId) => set((s) => ({ activeTasks: s.activeTasks.filter((t) => t.id !== taskId) })),
  setHistory: (records) => set({ history: records }),
  renameHistoryRecord: (taskId, fileName) =>
    set((s) => ({ history: s.history.map((r) => (r.task_id === taskId ? { ...r, file_name: fileName } : r)) })),
  removeHistoryRecord: (taskId) => set((s) => ({ history: s.history.filter((r) => r.task_id !== taskId) })),
}));

// The navigation's badge follows the task count.
useTranscriptionStore.subscribe((s, prev) => {
  if (s.activeTasks.length !== prev.activeTasks.length) {
    useNavigationStatus.setState({ activeTaskCount: s.activeTasks.length });
  }
});

/** Applies one event to the task list; answers the task it concerns (looked up before). */
function applyToList(event: TaskEvent, replay = false): TaskSnapshot | undefined {
  const store = useTranscriptionStore.getState();
  const task = 'task' in event ? event.task : store.activeTasks.find((t) => t.id === event.task_id);
  switch (event.type) {
    case 'submitted':
    case 'started':
    case 'progress':
    case 'failed':
    case 'retried':
      store.upsertTask(event.task);
      break;
    case 'discarded':
      store.removeTask(event.task_id);
      break;
    case 'completed':
      store.removeTask(event.task_id);
      if (!replay) void reloadHistory();
      break;
  }
  return task;
}

// Events that arrive while a list answer is pending are applied again on top of it, so a task
// that completed meanwhile does not come back as a row that never ends.
let listReads = 0;
let pendingEvents: TaskEvent[] | null = null;

/**
 * Reads the active tasks; the answer replaces the list, then events received meanwhile apply
 * again. Answers the list as it then stands; rejects when the read fails.
 */
export async function readActiveTasks(): Promise<TaskSnapshot[]> {
  listReads += 1;
  const read = listReads;
  pendingEvents ??= [];
  let tasks: TaskSnapshot[];
  try {
    tasks = await invokeCommand<TaskSnapshot[]>('list_active_tasks');
  } catch (e) {
    if (read === listReads) pendingEvents = null;
    throw e;
  }
  if (read === listReads) {
    // A newer read replays the same events on its own answer.
    const replay = pendingEvents ?? [];
    pendingEvents = null;
    useTranscriptionStore.getState().setActiveTasks(tasks);
    for (const e of replay) applyToList(e, true);
  }
  return useTranscriptionStore.getState().activeTasks;
}

/** Reads the active tasks (see readActiveTasks); a failure is logged. */
export async function reloadActiveTasks(): Promise<void> {
  try {
    await readActiveTasks();
  } catch (e) {
    logWarn('[task][ui] active_tasks_load_failed', { error: errorMessage(e) });
  }
}

let historyReads = 0;

/** Reads the history list; an answer overtaken by a newer read is dropped. */
export async function reloadHistory(): Promise<void> {
  historyReads += 1;
  const read = historyReads;
  try {
    const records = await invokeCommand<HistoryRecord[]>('list_history');
    if (read === historyReads) useTranscriptionStore.getState().setHistory(records);
  } catch (e) {
    logWarn('[history][ui] history_load_failed', { error: errorMessage(e) });
  }
}

export function handleTaskEvent(event: TaskEvent): void {
  if (!event || typeof event !== 'object') return;
  pendingEvents?.push(event);
  const task = applyToList(event);
  void runBatchNotice(event, task, useTranscriptionStore.getState().activeTasks);
}

export function showGpuFallback(): void {
  toast.error(i18n.t('gpuFallback', { ns: 'tasks' }));
}

/** Starts the loads and the two subscriptions; answers the function that ends them. */
export function startTranscriptionStore(): () => void {
  let active = true;
  const subs: Unsubscribe[] = [];
  const keep = (u: Unsubscribe) => (active ? subs.push(u) : u());
  void reloadActiveTasks();
  void reloadHistory();
  listen(APP_EVENTS.gpuFallback, () => active && showGpuFallback())
    .then(keep)
    .catch((e) => logWarn('[transcribe][ui] gpu_fallback_listen_failed', { error: errorMessage(e) }));
  listen<TaskEvent>(APP_EVENTS.taskEvent, (e) => active && handleTaskEvent(e))
    .then(keep)
    .catch((e) => logWarn('[task][ui] task_event_listen_failed', { error: errorMessage(e) }));
  return () => {
    active = false;
    for (const u of subs.splice(0)) u();
  };
}
