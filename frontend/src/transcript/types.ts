// Records of the history commands, as the pages read them.

export type FileKind = 'audio' | 'video';

export interface TranscriptSegment {
  id: number;
  start_ms: number;
  end_ms: number;
  speaker: number | null;
  text: string;
  speaker_name: string | null;
}

export interface TranscriptionResult {
  task_id: string;
  file_path: string;
  file_name: string;
  file_kind: FileKind;
  file_size: number;
  created_at_ms: number;
  completed_at_ms: number;
  segments: TranscriptSegment[];
}

export interface HistoryRecord {
  task_id: string;
  file_path: string;
  file_name: string;
  file_kind: FileKind;
  file_size: number;
  created_at_ms: number;
  completed_at_ms: number;
  preview: string;
}
