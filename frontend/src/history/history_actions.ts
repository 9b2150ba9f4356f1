// Deleting and exporting from the history list, with their toasts.
import { i18n } from '../i18n/instance';
import { errorText, invokeCommand } from '../services/command';
import { openFolderDialog } from '../services/platform';
import { toast } from '../services/toast';
import { batchExport } from '../export/export_service';
import type { ExportFormat } from '../export/formats';
import { useTranscriptionStore } from '../stores/transcription_store';

const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, { ns: 'history', ...options });

/** Deletes one after another; answers the ids deleted. */
export async function deleteRecords(ids: readonly string[]): Promise<string[]> {
  const deleted: string[] = [];
  let firstFailure: string | null = null;
  let failed = 0;
  for (const id of ids) {
    try {
      await invokeCommand('delete_history_record', { taskId: id });
      useTranscriptionStore.getState().removeHistoryRecord(id);
      deleted.push(id);
    } catch (e) {
      failed += 1;
      firstFailure ??= errorText(e);
    }
  }
  if (failed > 0) {
    if (ids.length === 1) toast.error(firstFailure!);
    else toast.error(t('deletePartial', { deleted: deleted.length, failed, reason: firstFailure }));
  } else if (ids.length > 1) {
    toast.success(t('deletedMany', { count: deleted.length }));
  }
  return deleted;
}

/** Asks for a folder and exports the records into it; answers the ids exported (none when cancelled). */
export async function exportRecords(
  records: readonly { task_id: string; file_name: string }[],
  format: ExportFormat,
): Promise<string[]> {
  try {
    const folder = await openFolderDialog({ title: t('exportFolder') });
    if (!folder) return [];
    const r = await batchExport(records, folder, t('fallbackName'), format);
    if (r.emptyCount > 0 || r.failedCount > 0) {
      toast.error(t('exportPartial', { exported: r.exportedIds.length, empty: r.emptyCount, failed: r.failedCount }));
    } else {
      toast.success(t('exportedMany', { count: r.exportedIds.length }));
    }
    return r.exportedIds;
  } catch {
    toast.error(t('exportFailed'));
    return [];
  }
}
