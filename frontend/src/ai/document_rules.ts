// Small rules of the AI document panel: the export file name and the reasoning preview.

/** The transcript's name without directory and last extension; a leading dot starts no extension. */
export function exportBaseName(fileName: string, fallback: string): string {
  const name = fileName.slice(Math.max(fileName.lastIndexOf('/'), fileName.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  const base = dot > 0 ? name.slice(0, dot) : name;
  return base === '' ? fallback : base;
}

export function exportFileName(fileName: string, suffix: string, fallback: string): string {
  return `${exportBaseName(fileName, fallback)}-${suffix}.md`;
}

/** The last line of the reasoning text; past 60 characters, "…" and its last 60. */
export function thinkingPreview(thinking: string): string {
  const trimmed = thinking.replace(/\s+$/u, '');
  const last = trimmed.slice(trimmed.lastIndexOf('\n') + 1);
  const chars = [...last];
  return chars.length > 60 ? `…${chars.slice(-60).join('')}` : last;
}
