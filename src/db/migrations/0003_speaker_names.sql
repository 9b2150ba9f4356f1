ALTER TABLE transcription_segments ADD COLUMN speaker_name TEXT
    CHECK (speaker_name IS NULL OR (length(trim(speaker_name)) >= 1 AND length(trim(speaker_name)) <= 32));
