CREATE TABLE usage_stats (
    source TEXT NOT NULL PRIMARY KEY CHECK (source IN ('file', 'recording')),
    count INTEGER NOT NULL DEFAULT 0,
    duration_ms INTEGER NOT NULL DEFAULT 0
);

INSERT INTO usage_stats (source, count, duration_ms) VALUES ('file', 0, 0);
INSERT INTO usage_stats (source, count, duration_ms) VALUES ('recording', 0, 0);
