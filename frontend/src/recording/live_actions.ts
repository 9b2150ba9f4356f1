// What the recording page and the shell's quit request do with the backend's session.
import { i18n } from '../i18n/instance';
import { errorCode, errorText, invokeCommand } from '../services/command';
import { confirmDialog, processOps } from '../services/platform';
import { toast } from '../services/toast';
import { reloadHistory } from '../stores/transcription_store';
import {
  useLiveRecordingStore,
  type LiveAction,
  type LiveRecordingSnapshot,
} from '../stores/live_recording_store';
import type { HistoryRecord } from '../transcript/types';

const NO_SPEECH = '415006';
const NOT_ACTIVE = '415008';
const PERMISSION_CODES: Record<string, 'microphone' | 'systemAudio'> = {
  '415012': 'microphone',
  '415013': 'systemAudio',
};

const t = (key: string, ns = 'recording') => i18n.t(key, { ns });

/** Sends a usage event without waiting; its failures do not matter. */
function track(name: string, props: Record<string, unknown>): void {
  invokeCommand('track_event', { name, props }).catch(() => undefined);
}

/** Tells the user how to grant the access the capture was refused. */
export async function permissionPrompt(kind: 'microphone' | 'systemAudio'): Promise<void> {
  track('recording_fail', { error_code: kind === 'microphone' ? 'permission_microphone' : 'permission_screen' });
  const ok = await confirmDialog(t('permission.message'), {
    title: t(kind === 'microphone' ? 'permission.microphoneTitle' : 'permission.systemAudioTitle'),
    kind: 'warning',
    okLabel: t('permission.open'),
    cancelLabel: t('dialog.cancel', 'common'),
  }).catch((e) => {
    toast.error(errorText(e));
    return false;
  });
  if (!ok) return;
  try {
    await invokeCommand('open_permission_settings', { permission: kind });
  } catch (e) {
    toast.error(errorText(e));
  }
}

/**
 * Runs one page action: dropped while another is in flight. A failure is toasted, except the
 * two refused accesses, which get the permission prompt instead.
 */
export async function runLiveAction(action: LiveAction, steps: () => Promise<void>): Promise<void> {
  const store = useLiveRecordingStore.getState();
  if (store.pendingAction !== null) return;
  store.setPendingAction(action);
  try {
    await steps();
  } catch (e) {
    const permission = PERMISSION_CODES[errorCode(e) ?? ''];
    if (permission) await permissionPrompt(permission);
    else toast.error(errorText(e));
  } finally {
    useLiveRecordingStore.getState().setPendingAction(null);
  }
}

const snapshotCommand = (action: 'start' | 'pause' | 'resume', command: string) => () =>
  runLiveAction(action, async () => {
    const snapshot = await invokeCommand<LiveRecordingSnapshot>(command);
    useLiveRecordingStore.getState().applySnapshot(snapshot);
  });

export const startRecording = snapshotCommand('start', 'start_live_recording');
export const pauseRecording = snapshotCommand('pause', 'pause_live_recording');
export const resumeRecording = snapshotCommand('resume', 'resume_live_recording');

// The most recent segment save; a stop waits for it so the saved text holds the last edit.
let lastEdit: Promise<unknown> = Promise.resolve();

/** Saves a segment's text; on success the store holds it. Rejects with the command's error. */
export function saveSegmentText(startMs: number, text: string): Promise<void> {
  const request = invokeCommand('edit_live_recording_segment', { startMs, text }).then(() =>
    useLiveRecordingStore.getState().setSegmentText(startMs, text),
  );
  lastEdit = request.catch(() => undefined);
  return request;
}

/** Whether a record's file lies inside the folder (a whole path component, not a text prefix). */
export function isInsideFolder(filePath: string, folder: string): boolean {
  const prefix = folder.endsWith('/') ? folder : `${folder}/`;
  return filePath.startsWith(prefix);
}

/** The hint shows for the first three recordings kept in the current recording folder. */
export async function showSavedHint(): Promise<void> {
  try {
    const [folder, records] = await Promise.all([
      invokeCommand<string>('get_recording_dir'),
      invokeCommand<HistoryRecord[]>('list_history'),
    ]);
    const inside = records.filter((r) => isInsideFolder(r.file_path, folder)).length;
    if (inside <= 3) toast.success(t('savedHint'));
  } catch {
    // Only a hint.
  }
}

/**
 * Stops and saves the recording, then hands the saved record's id to `opened` (the page
 * navigates to it while still shown).
 */
export function stopRecording(opened: (taskId: string) => void): Promise<void> {
  return runLiveAction('stop', async () => {
    await lastEdit;
    const taskId = await invokeCommand<string>('stop_live_recording');
    await reloadHistory();
    opened(taskId);
    void showSavedHint();
  });
}

let quitOpen = false;

/** The shell's quit request while a recording exists: ask, then stop, save and exit. */
export async function handleExitRequest(): Promise<void> {
  if (quitOpen) return;
  quitOpen = true;
  try {
    const ok = await confirmDialog(t('quit.message'), {
      title: t('quit.title'),
      kind: 'warning',
      okLabel: t('quit.ok'),
      cancelLabel: t('dialog.cancel', 'common'),
    });
    if (!ok) return;
    try {
      await invokeCommand<string>('stop_live_recording');
      await reloadHistory();
    } catch (e) {
      const code = errorCode(e);
      if (code !== NO_SPEECH && code !== NOT_ACTIVE) {
        toast.error(errorText(e));
        return;
      }
    }
    await processOps.exit(0);
  } catch (e) {
    toast.error(errorText(e));
  } finally {
    quitOpen = false;
  }
}
