import type { TaskSnapshot } from '../../src/stores/task_types';
import type { HistoryRecord } from '../../src/transcript/types';

export function task(id: string, extra: Partial<TaskSnapshot> = {}): TaskSnapshot {
  return {
    id,
    file_path: `/media/${id}.wav`,
    file_name: `${id}.wav`,
    file_kind: 'audio',
    file_size: 1000,
    speaker_diarization_enabled: false,
    source: 'gui',
    status: 'queued',
    progress: 0,
    stage: null,
    message: '',
    error: null,
    created_at_ms: Number(id.replace(/\D/g, '') || 0),
    started_at_ms: null,
    failed_at_ms: null,
    ...extra,
  };
}

export function record(id: string, completed: number, extra: Partial<HistoryRecord> = {}): HistoryRecord {
  return {
    task_id: id,
    file_path: `/media/${id}.wav`,
    file_name: `${id}.wav`,
    file_kind: 'audio',
    file_size: 1000,
    created_at_ms: completed - 1000,
    completed_at_ms: completed,
    preview: '',
    ...extra,
  };
}
