// Writing exports: the open transcript to a chosen path, and a batch of records into a folder.
import { invokeCommand } from '../services/command';
import { logError, logInfo } from '../services/log';
import { fileExists, pathJoin, writeFileBytes } from '../services/platform';
import type { TranscriptionResult } from '../transcript/types';
import { exportBytes, type ExportFormat } from './formats';
import { numberedName, safeStem } from './file_names';

/** Writes `bytes` under a free safe name in `folder` (create-new) and answers the path. */
export async function safeWrite(
  folder: string,
  fileName: string,
  fallback: string,
  format: ExportFormat,
  bytes: Uint8Array,
): Promise<string> {
  const stem = safeStem(fileName, fallback, format);
  for (let n = 1; ; n += 1) {
    const path = await pathJoin(folder, numberedName(stem, format, n));
    if (await fileExists(path)) continue;
    await writeFileBytes(path, bytes, { createNew: true });
    return path;
  }
}

export interface BatchResult {
  exportedIds: string[];
  exportedPaths: string[];
  emptyCount: number;
  failedCount: number;
}

// The class name survives minification through `name` (AppCommandError sets its own).
function errorType(e: unknown): string {
  if (e instanceof Error) return e.name;
  return e === null ? 'null' : typeof e;
}

/** One record after another, so that one transcript at a time is held. */
export async function batchExport(
  records: readonly { task_id: string; file_name: string }[],
  folder: string,
  fallback: string,
  format: ExportFormat,
): Promise<BatchResult> {
  const out: BatchResult = { exportedIds: [], exportedPaths: [], emptyCount: 0, failedCount: 0 };
  for (const r of records) {
    try {
      const result = await invokeCommand<TranscriptionResult>('get_transcription_result', { taskId: r.task_id });
      const bytes = await exportBytes(result.segments, format);
      if (!bytes) {
        out.emptyCount += 1;
        continue;
      }
      out.exportedPaths.push(await safeWrite(folder, r.file_name, fallback, format, bytes));
      out.exportedIds.push(r.task_id);
    } catch (e) {
      out.failedCount += 1;
      logError('[history][ui] batch_export_item_failed', {
        task_id: r.task_id,
        format,
        error_type: errorType(e),
      });
    }
  }
  logInfo('[history][ui] batch_export_completed', {
    format,
    exported_count: out.exportedIds.length,
    empty_count: out.emptyCount,
    failed_count: out.failedCount,
  });
  return out;
}
