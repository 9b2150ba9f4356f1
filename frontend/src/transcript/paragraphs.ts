// Groups stored segments into readable paragraphs. The result page, the copy text and the
// text and Word exports all use this one builder. Offsets (`segmentStarts`) count UTF-16
// code units as the page's strings do; weights count code points.
import type { TranscriptSegment } from './types';

export interface TranscriptParagraph {
  start_ms: number;
  end_ms: number;
  speaker: number | null;
  speaker_name: string | null;
  text: string;
  sourceSegmentIds: number[];
  segmentStarts: number[];
}

const MAX_GAP_MS = 5000;
const MAX_WEIGHT = 300;
const FULL_WEIGHT = 150;

function inRanges(cp: number, ranges: readonly (readonly [number, number])[]): boolean {
  for (const [lo, hi] of ranges) if (cp >= lo && cp <= hi) return true;
  return false;
}

const HEAVY: readonly (readonly [number, number])[] = [
  [0x1100, 0x11ff],
  [0x2e80, 0x9fff],
  [0xac00, 0xd7af],
  [0xf900, 0xfaff],
  [0xff00, 0xffef],
  [0x20000, 0x2ffff],
];
const WIDE: readonly (readonly [number, number])[] = [
  [0x2e80, 0x9fff],
  [0xf900, 0xfaff],
  [0xff00, 0xffef],
  [0x20000, 0x2ffff],
];

/** Hangul, CJK and full-width code points weigh 1, every other code point 0.5. */
export function textWeight(text: string): number {
  // Runs once per segment on every build (page, copy, exports): a plain loop over UTF-16 units,
  // with everything below the first heavy range settled without a range scan.
  let w = 0;
  for (let i = 0; i < text.length; i += 1) {
    let cp = text.charCodeAt(i);
    if (cp < 0x1100) {
      w += 0.5;
      continue;
    }
    if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < text.length) {
      const low = text.charCodeAt(i + 1);
      if (low >= 0xdc00 && low <= 0xdfff) {
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        i += 1;
      }
    }
    w += inRanges(cp, HEAVY) ? 1 : 0.5;
  }
  return w;
}

function isWide(ch: string | undefined): boolean {
  return ch !== undefined && inRanges(ch.codePointAt(0)!, WIDE);
}

const SPACE = /\s/u;
const SENTENCE_MARKS = '。？！?!.';
const CLOSER = /^[\p{Pe}\p{Pf}"']$/u;

/**
 * Whether `text` ends a sentence, read backwards from its end; undefined when the text is only
 * white space and closing marks, so the answer lies in what came before it.
 */
function sentenceEndOf(text: string): boolean | undefined {
  let i = text.length;
  while (i > 0 && SPACE.test(text[i - 1])) i -= 1;
  for (;;) {
    if (i === 0) return undefined;
    if (SENTENCE_MARKS.includes(text[i - 1])) return true;
    const pair = i > 1 && /[\udc00-\udfff]/.test(text[i - 1]) && /[\ud800-\udbff]/.test(text[i - 2]);
    const width = pair ? 2 : 1;
    if (!CLOSER.test(text.slice(i - width, i))) return false;
    i -= width;
  }
}

/** The text, trailing white space removed, ends with a sentence mark and closing brackets or quotes. */
export function endsSentence(text: string): boolean {
  return sentenceEndOf(text) ?? false;
}

/** Pause after which a paragraph ending a sentence does not take the next segment. */
export function breakGapMs(weight: number): number {
  if (weight >= FULL_WEIGHT) return 0;
  return Math.max(300, MAX_GAP_MS * (1 - weight / FULL_WEIGHT));
}

function lastChar(text: string): string | undefined {
  const chars = Array.from(text.slice(-2));
  return chars[chars.length - 1];
}

function firstChar(text: string): string | undefined {
  return text === '' ? undefined : String.fromCodePoint(text.codePointAt(0)!);
}

// `last` is the text the paragraph ends with: reading only it spares flattening the paragraph's
// growing text once per segment.
function needsSeparator(last: string, next: string): boolean {
  const end = lastChar(last);
  const start = firstChar(next);
  if (end !== undefined && (SPACE.test(end) || isWide(end))) return false;
  if (start !== undefined && (SPACE.test(start) || isWide(start))) return false;
  return true;
}

export function buildParagraphs(segments: readonly TranscriptSegment[]): TranscriptParagraph[] {
  const out: TranscriptParagraph[] = [];
  let current: TranscriptParagraph | null = null;
  let weight = 0;
  let last = '';
  for (const s of segments) {
    if (s.text.trim() === '') continue;
    const segWeight = textWeight(s.text);
    if (current && mayJoin(current, weight, last, s, segWeight)) {
      current.end_ms = Math.max(current.end_ms, s.end_ms);
      if (needsSeparator(last, s.text)) {
        current.text += ' ';
        weight += 0.5;
      }
      current.segmentStarts.push(current.text.length);
      current.text += s.text;
      current.sourceSegmentIds.push(s.id);
      weight += segWeight;
      last = s.text;
      continue;
    }
    current = {
      start_ms: s.start_ms,
      end_ms: s.end_ms,
      speaker: s.speaker ?? null,
      speaker_name: s.speaker_name ?? null,
      text: s.text,
      sourceSegmentIds: [s.id],
      segmentStarts: [0],
    };
    weight = segWeight;
    last = s.text;
    out.push(current);
  }
  return out;
}

function mayJoin(p: TranscriptParagraph, weight: number, last: string, s: TranscriptSegment, segWeight: number): boolean {
  if ((p.speaker ?? null) !== (s.speaker ?? null)) return false;
  if ((p.speaker_name ?? null) !== (s.speaker_name ?? null)) return false;
  const gap = Math.max(0, s.start_ms - p.end_ms);
  if (gap > MAX_GAP_MS) return false;
  if ((sentenceEndOf(last) ?? endsSentence(p.text)) && gap >= breakGapMs(weight)) return false;
  return weight + segWeight <= MAX_WEIGHT;
}
