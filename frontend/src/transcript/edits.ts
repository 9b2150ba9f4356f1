// Turns changes of paragraph text into edits of the stored segments. Offsets count UTF-16
// code units.
import type { TranscriptParagraph } from './paragraphs';

export interface SegmentEdit {
  id: number;
  text: string;
}

export interface TextChange {
  start: number;
  end: number;
  replacement: string;
}

const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

/** The one range of `before` that `after` replaced: common prefix, then common suffix of the rest. */
export function textChange(before: string, after: string): TextChange {
  const limit = Math.min(before.length, after.length);
  let p = 0;
  while (p < limit && before.charCodeAt(p) === after.charCodeAt(p)) p += 1;
  // Never split a surrogate pair.
  if (p > 0 && isHigh(before.charCodeAt(p - 1))) p -= 1;
  let s = 0;
  const room = limit - p;
  while (s < room && before.charCodeAt(before.length - 1 - s) === after.charCodeAt(after.length - 1 - s)) s += 1;
  if (s > 0 && isLow(before.charCodeAt(before.length - s))) s -= 1;
  return { start: p, end: before.length - s, replacement: after.slice(p, after.length - s) };
}

export interface ParagraphRange {
  paragraph: number;
  start: number;
  end: number;
}

/**
 * Replaces every range (in paragraph and position order) by `replacement`, as edits of the
 * segments. `storedText` gives each segment's text before any edit.
 */
export function rangesToSegmentEdits(
  paragraphs: readonly TranscriptParagraph[],
  storedText: (id: number) => string,
  ranges: readonly ParagraphRange[],
  replacement: string,
): SegmentEdit[] {
  const current = new Map<number, string>();
  const touched: number[] = [];
  const text = (id: number) => current.get(id) ?? storedText(id);
  const set = (id: number, value: string) => {
    if (!current.has(id)) touched.push(id);
    current.set(id, value);
  };

  for (let r = ranges.length - 1; r >= 0; r -= 1) {
    const { paragraph, start, end } = ranges[r];
    const p = paragraphs[paragraph];
    if (!p) continue;
    const ids = p.sourceSegmentIds;
    const starts = p.segmentStarts;
    const ends = ids.map((id, i) => starts[i] + storedText(id).length);
    const separatorAfter = (i: number) => i + 1 < ids.length && starts[i + 1] > ends[i];
    const empty = start === end;

    let f = ids.findIndex((_, i) => ends[i] > start || (ends[i] === start && (empty || separatorAfter(i))));
    if (f < 0) f = ids.length - 1;
    let x = ids.findIndex((_, i) => i >= f && ends[i] >= end);
    if (x < 0) x = ids.length - 1;

    const prefix = text(ids[f]).slice(0, Math.max(0, start - starts[f]));
    const suffix = text(ids[x]).slice(Math.max(0, end - starts[x]));
    let crossed = false;
    for (let i = f; i < x; i += 1) if (separatorAfter(i)) crossed = true;

    set(ids[f], prefix + replacement + (f === x || crossed ? suffix : ''));
    for (let i = f + 1; i <= x; i += 1) set(ids[i], i === x && !crossed ? suffix : '');
  }
  return touched.map((id) => ({ id, text: current.get(id)! }));
}
