// Exporting the open transcript to a path chosen in the save dialog.
import { i18n } from '../i18n/instance';
import { errorText, invokeCommand } from '../services/command';
import { saveFileDialog, writeFileBytes } from '../services/platform';
import { toast } from '../services/toast';
import type { TranscriptSegment } from '../transcript/types';
import { baseFileName } from './file_names';
import { exportBytes, type ExportFormat } from './formats';

const t = (key: string) => i18n.t(key, { ns: 'history' });

export function trackEvent(name: string, props: Record<string, unknown>): void {
  // Sent without waiting; its answer and any failure are ignored.
  invokeCommand('track_event', { name, props }).catch(() => undefined);
}

/** Answers when the export has ended (written, cancelled or failed and toasted). */
export async function exportTranscript(
  segments: readonly TranscriptSegment[],
  fileName: string,
  format: ExportFormat,
): Promise<void> {
  toast.dismiss();
  try {
    const bytes = await exportBytes(segments, format);
    if (!bytes) {
      toast.error(t('export.noContent'));
      return;
    }
    const path = await saveFileDialog({
      title: t('export.dialogTitle'),
      defaultPath: baseFileName(fileName, t('fallbackName'), format),
      filters: [{ name: t(`export.${format}`), extensions: [format] }],
    });
    if (!path) return;
    await writeFileBytes(path, bytes);
    trackEvent('result_export', { format });
    toast.success(t('export.done'));
  } catch (e) {
    toast.error(errorText(e));
  }
}
