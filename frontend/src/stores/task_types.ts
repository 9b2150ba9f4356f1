// Task records of the transcription service, as the pages read them.
import type { FileKind } from '../transcript/types';

export type TaskStatus = 'queued' | 'processing' | 'failed';
export type TaskStage =
  | 'preparing'
  | 'decoding'
  | 'loading_model'
  | 'detecting_speech'
  | 'diarizing'
  | 'transcribing'
  | 'finalizing';

export interface TaskSnapshot {
  id: string;
  file_path: string;
  file_name: string;
  file_kind: FileKind;
  file_size: number;
  speaker_diarization_enabled: boolean;
  source: 'gui' | 'mcp';
  status: TaskStatus;
  progress: number;
  stage: TaskStage | null;
  message: string;
  error: { code: string; message: string } | null;
  created_at_ms: number;
  started_at_ms: number | null;
  failed_at_ms: number | null;
}

export type TaskEvent =
  | { type: 'submitted' | 'started' | 'progress' | 'failed' | 'retried'; task: TaskSnapshot }
  | { type: 'discarded' | 'completed'; task_id: string };
