ALTER TABLE ai_results ADD COLUMN scene TEXT;

ALTER TABLE ai_results ADD COLUMN conversation TEXT;

CREATE TABLE ai_scene_results (
    task_id TEXT NOT NULL PRIMARY KEY REFERENCES transcription_results (task_id) ON DELETE CASCADE,
    scene TEXT NOT NULL,
    markdown TEXT NOT NULL,
    provider TEXT NOT NULL CHECK (provider IN ('byok', 'official')),
    model TEXT NOT NULL,
    byok_provider_id TEXT,
    byok_provider_name TEXT,
    generated_at_ms INTEGER NOT NULL,
    source_generated_at_ms INTEGER NOT NULL
);
