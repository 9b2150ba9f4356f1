// The software update flow: the start-up check, the manual check, download and install through
// the shell's updater, and the restart. One store for the dialog and the settings block.
import { create } from 'zustand';
import { i18n } from '../i18n/instance';
import { useNavigationStatus } from '../layout/layout_store';
import { errorMessage, invokeCommand } from '../services/command';
import { logInfo, logWarn } from '../services/log';
import { processOps, updater, type UpdateDownloadEvent, type UpdateRecord } from '../services/platform';
import { toast } from '../services/toast';
import { readActiveTasks, useTranscriptionStore } from '../stores/transcription_store';
import { liveSessionExists } from '../stores/live_recording_store';

export type UpdatePhase = 'idle' | 'available' | 'downloading' | 'ready';

export interface UpdateProgress {
  downloadedBytes: number;
  contentLength: number | null;
  percent: number | null;
}

export interface UpdateState {
  update: UpdateRecord | null;
  phase: UpdatePhase;
  isDialogOpen: boolean;
  isChecking: boolean;
  progress: UpdateProgress | null;
  error: string | null;
  startupCheckStarted: boolean;
  checkOnStartup(): Promise<void>;
  checkManually(): Promise<'disabled' | 'available' | 'none'>;
  dismissDialog(): Promise<void>;
  downloadAndInstall(): Promise<void>;
  relaunch(): Promise<void>;
}

/** A progress record from a byte count and a length (none, or not above 0: no percentage). */
export function progressRecord(downloadedBytes: number, contentLength: number | null): UpdateProgress {
  if (contentLength === null || !(contentLength > 0)) {
    return { downloadedBytes, contentLength, percent: null };
  }
  return {
    downloadedBytes,
    contentLength,
    percent: Math.min(100, Math.round((downloadedBytes / contentLength) * 100)),
  };
}

/** Release notes as lines: trimmed, empty ones dropped. */
export function noteLines(body: string | null | undefined): string[] {
  if (!body) return [];
  return body
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

/** Whether a live recording exists (recording, paused or finishing). */
export function liveRecordingExists(): boolean {
  return liveSessionExists() || useNavigationStatus.getState().recording !== 'idle';
}

const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, { ns: 'update', ...options });

/** The failure's own text when it has a non-blank one, else `fallbackKey`'s text. */
function failureText(e: unknown, fallbackKey: string): string {
  const own = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
  return own.trim() !== '' ? own : t(fallbackKey);
}

async function release(record: UpdateRecord | null): Promise<void> {
  if (!record) return;
  try {
    await updater.close(record.rid);
  } catch (e) {
    logWarn('[app][ui] update_resource_close_failed', { error: errorMessage(e) });
  }
}

/** The tasks in the table: the read's count, else the known tasks, else none known. */
async function countTasks(): Promise<number | null> {
  try {
    return (await readActiveTasks()).length;
  } catch (e) {
    logWarn('[app][ui] update_active_task_check_failed', { error: errorMessage(e) });
    const known = useTranscriptionStore.getState().activeTasks.length;
    return known > 0 ? known : null;
  }
}

export const useUpdateStore = create<UpdateState>((set, get) => {
  /** A found release replaces the pending one (whose handle goes, unless it is being installed). */
  async function takeRelease(record: UpdateRecord, source: 'startup' | 'manual'): Promise<void> {
    const { phase, update } = get();
    if (phase !== 'downloading' && phase !== 'ready') void release(update);
    set({ update: record, phase: 'available', isDialogOpen: true, progress: null, error: null });
    logInfo('[app][ui] update_available', { source, version: record.version });
  }

  return {
    update: null,
    phase: 'idle',
    isDialogOpen: false,
    isChecking: false,
    progress: null,
    error: null,
    startupCheckStarted: false,

    async checkOnStartup() {
      const s = get();
      if (s.startupCheckStarted || s.isChecking || s.phase !== 'idle') return;
      set({ startupCheckStarted: true, isChecking: true });
      try {
        let enabled: boolean;
        try {
          const settings = await invokeCommand<{ check_on_startup_enabled: boolean }>(
            'get_software_update_settings',
          );
          enabled = settings.check_on_startup_enabled;
        } catch (e) {
          logWarn('[app][ui] update_startup_setting_read_failed', { error: errorMessage(e) });
          return;
        }
        if (enabled === false) {
          logInfo('[app][ui] update_startup_check_skipped', { reason: 'setting_disabled' });
          return;
        }
        try {
          const found = await updater.check();
          if (!found) {
            logInfo('[app][ui] update_startup_check_no_update');
            return;
          }
          await takeRelease(found, 'startup');
          await get().downloadAndInstall();
          if (get().phase === 'ready') await get().relaunch();
        } catch (e) {
          logWarn('[app][ui] update_startup_check_failed', { error: errorMessage(e) });
        }
      } finally {
        set({ isChecking: false });
      }
    },

    async checkManually() {
      if (get().isChecking) return 'disabled';
      set({ isChecking: true, error: null });
      try {
        let found: UpdateRecord | null;
        try {
          found = await updater.check();
        } catch (e) {
          const text = failureText(e, 'error.check');
          logWarn('[app][ui] update_manual_check_failed', { error: text });
          throw new Error(text);
        }
        if (found) {
          await takeRelease(found, 'manual');
          return 'available';
        }
        const { phase, update } = get();
        if (phase !== 'downloading' && phase !== 'ready') void release(update);
        set({ update: null, phase: 'idle', isDialogOpen: false, progress: null, error: null });
        return 'none';
      } finally {
        set({ isChecking: false });
      }
    },

    async dismissDialog() {
      const { phase, update } = get();
      if (phase === 'downloading') return;
      if (phase === 'available') {
        set({ update: null, phase: 'idle', isDialogOpen: false, progress: null, error: null });
        await release(update);
        return;
      }
      set({ isDialogOpen: false, error: null });
    },

    async downloadAndInstall() {
      const { update, phase } = get();
      if (!update || phase !== 'available') return;
      if (liveRecordingExists()) {
        toast.error(t('recordingActive'));
        return;
      }
      set({
        phase: 'downloading',
        isDialogOpen: true,
        progress: { downloadedBytes: 0, contentLength: null, percent: 0 },
        error: null,
      });
      // Taken after the phase changed, so the dialog shows the progress state meanwhile.
      const count = await countTasks();
      if (count === null) {
        set({ phase: 'available', error: t('cannotCheckTasks') });
        return;
      }
      if (count > 0) {
        set({ phase: 'available', error: t('waitForTasks', { count }) });
        return;
      }
      let downloaded = 0;
      let length: number | null = null;
      const onEvent = (event: UpdateDownloadEvent) => {
        if (get().phase !== 'downloading' || get().update !== update) return;
        if (event.event === 'Started') {
          downloaded = 0;
          length = typeof event.data?.contentLength === 'number' ? event.data.contentLength : null;
        } else if (event.event === 'Progress') {
          downloaded += Number(event.data?.chunkLength) || 0;
        } else if (event.event === 'Finished') {
          if (length !== null) downloaded = length;
        }
        set({ progress: progressRecord(downloaded, length) });
      };
      try {
        await updater.downloadAndInstall(update.rid, onEvent);
        set({
          phase: 'ready',
          progress: { downloadedBytes: downloaded, contentLength: length, percent: 100 },
          error: null,
        });
        logInfo('[app][ui] update_installed', { version: update.version });
      } catch (e) {
        const text = failureText(e, 'error.download');
        set({ phase: 'available', error: text });
        logWarn('[app][ui] update_install_failed', { version: update.version, error: text });
      }
    },

    async relaunch() {
      if (liveRecordingExists()) {
        toast.error(t('recordingActive'));
        return;
      }
      // Tasks live only in memory: a restart while any is in the table would lose them.
      const count = await countTasks();
      if (count === null || count > 0) {
        set({
          error: count === null ? t('cannotCheckTasks') : t('waitForTasks', { count }),
          isDialogOpen: get().update !== null,
        });
        logWarn('[app][ui] update_relaunch_refused', { reason: count === null ? 'tasks_unknown' : 'tasks_active' });
        return;
      }
      try {
        await processOps.restart();
      } catch (e) {
        const text = failureText(e, 'error.relaunch');
        set({ error: text, isDialogOpen: get().update !== null || get().isDialogOpen });
        logWarn('[app][ui] update_relaunch_failed', { error: text });
      }
    },
  };
});
