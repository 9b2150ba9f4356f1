// The export formats: SubRip subtitles, plain text and Word documents. Files are UTF-8 with
// a byte-order mark and CR LF line ends; the bytes built here are what is written.
import { buildParagraphs } from '../transcript/paragraphs';
import type { TranscriptSegment } from '../transcript/types';

export const EXPORT_FORMATS = ['srt', 'txt', 'docx'] as const;
export type ExportFormat = (typeof EXPORT_FORMATS)[number];

const BOM = '\uFEFF';
const CRLF = '\r\n';

export function toCrLf(text: string): string {
  return text.replace(/\r\n|\r|\n/g, CRLF);
}

const pad = (n: number, width: number) => String(n).padStart(width, '0');

/** 01:02:03,004; hours grow past two digits when needed. */
export function srtTime(ms: number): string {
  const t = Math.max(0, Math.floor(Number.isFinite(ms) ? ms : 0));
  const h = Math.floor(t / 3_600_000);
  const m = Math.floor(t / 60_000) % 60;
  const s = Math.floor(t / 1000) % 60;
  return `${pad(h, 2)}:${pad(m, 2)}:${pad(s, 2)},${pad(t % 1000, 3)}`;
}

const encoder = new TextEncoder();

// Unicode's White_Space, which the MCP server trims and tests lines with too: a subtitle file
// saved there and one exported here are the same bytes.
const WHITE_SPACE = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const EDGE_WHITE_SPACE = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, 'g');
const BLANK_LINE = new RegExp(`^[${WHITE_SPACE}]*$`);

// What an edit may store in a segment's text but ffmpeg will not read: after a NUL it reads
// no cue of the file at all, and it drops a whole cue holding U+FFFE ("Invalid UTF-8 in decoded
// subtitles text"). The other control characters and noncharacters, and the byte-order mark,
// pass through readers as they are.
const UNREADABLE = /[\0\uFFFE]/g;

/** A cue's text: without NUL and U+FFFE, trimmed, its lines joined by CR LF, without empty (or
 * blank) lines, since in SubRip an empty line ends the cue. Empty when nothing is left. */
export function srtCueText(text: string): string {
  return text
    .replace(UNREADABLE, '')
    .replace(EDGE_WHITE_SPACE, '')
    .split(/\r\n|\r|\n/)
    .filter((line) => !BLANK_LINE.test(line))
    .join(CRLF);
}

export function srtBytes(segments: readonly TranscriptSegment[]): Uint8Array | null {
  const cues: string[] = [];
  for (const s of segments) {
    const text = srtCueText(s.text);
    if (text === '') continue;
    cues.push(`${cues.length + 1}${CRLF}${srtTime(s.start_ms)} --> ${srtTime(s.end_ms)}${CRLF}${text}`);
  }
  if (cues.length === 0) return null;
  return encoder.encode(BOM + cues.join(CRLF + CRLF) + CRLF + CRLF);
}

/** Paragraph texts for the text and Word exports: trimmed, CR LF line ends, empty ones dropped. */
export function exportParagraphTexts(segments: readonly TranscriptSegment[]): string[] {
  return buildParagraphs(segments)
    .map((p) => toCrLf(p.text.trim()))
    .filter((t) => t !== '');
}

export function txtBytes(segments: readonly TranscriptSegment[]): Uint8Array | null {
  const texts = exportParagraphTexts(segments);
  if (texts.length === 0) return null;
  // Each piece is encoded straight into one buffer (at most 3 bytes per UTF-16 unit) rather
  // than joined into one long string first and encoded from that.
  let units = BOM.length + CRLF.length;
  for (const t of texts) units += t.length + 2 * CRLF.length;
  const out = new Uint8Array(units * 3);
  let at = 0;
  const put = (text: string) => {
    at += encoder.encodeInto(text, out.subarray(at)).written;
  };
  put(BOM);
  texts.forEach((t, i) => {
    if (i > 0) put(CRLF + CRLF);
    put(t);
  });
  put(CRLF);
  return out.slice(0, at);
}

/** The file's bytes in a format, or null when the transcript has no content in it. */
export async function exportBytes(
  segments: readonly TranscriptSegment[],
  format: ExportFormat,
): Promise<Uint8Array | null> {
  if (format === 'srt') return srtBytes(segments);
  if (format === 'txt') return txtBytes(segments);
  const texts = exportParagraphTexts(segments);
  if (texts.length === 0) return null;
  // The Word writer is large: it is its own chunk, fetched at the first Word export.
  const { docxBytes } = await import('./docx_writer');
  return docxBytes(texts);
}
