CREATE TABLE IF NOT EXISTS transcription_results (
    task_id TEXT NOT NULL PRIMARY KEY,
    file_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_kind TEXT NOT NULL CHECK (file_kind IN ('audio', 'video')),
    file_size INTEGER,
    created_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_transcription_results_completed_at
    ON transcription_results (completed_at_ms DESC);

CREATE TABLE IF NOT EXISTS transcription_segments (
    id TEXT NOT NULL PRIMARY KEY,
    task_id TEXT NOT NULL REFERENCES transcription_results (task_id) ON DELETE CASCADE,
    segment_index INTEGER NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL CHECK (end_ms >= start_ms),
    speaker INTEGER CHECK (speaker IS NULL OR (speaker >= 1 AND speaker <= 15)),
    text TEXT NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_transcription_segments_order
    ON transcription_segments (task_id, segment_index);
