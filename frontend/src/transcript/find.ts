// Literal, case-insensitive find over paragraph texts. Folding maps one code point to one
// of the same UTF-16 length (simple case folding), so offsets in the folded text are
// offsets in the original and a fold that would change length ("İ", "ß") leaves the
// character as it is.

export interface FindMatch {
  groupIndex: number;
  start: number;
  end: number;
}

const foldCache = new Map<string, string>();

function foldChar(ch: string): string {
  let out = foldCache.get(ch);
  if (out !== undefined) return out;
  const folded = ch.toUpperCase().toLowerCase();
  out = folded.length === ch.length && Array.from(folded).length === 1 ? folded : ch;
  // A letter that has no upper form of one code point still folds through its lower form.
  if (out === ch) {
    const lower = ch.toLowerCase();
    if (lower.length === ch.length && Array.from(lower).length === 1) out = lower;
  }
  foldCache.set(ch, out);
  return out;
}

/** The case-folded form of `text`, the same length in UTF-16 units. */
export function foldCase(text: string): string {
  // ASCII-only texts fold with one built-in call.
  if (/^[\u0000-\u007f]*$/.test(text)) return text.toLowerCase();
  let out = '';
  for (const ch of text) out += foldChar(ch);
  return out;
}

/** Non-overlapping occurrences of `needle` (already folded) in `hay` (already folded). */
export function occurrences(hay: string, needle: string): number[] {
  const at: number[] = [];
  if (needle === '') return at;
  let i = hay.indexOf(needle);
  while (i >= 0) {
    at.push(i);
    i = hay.indexOf(needle, i + needle.length);
  }
  return at;
}

export function findMatches(texts: readonly string[], query: string, folded?: readonly string[]): FindMatch[] {
  const needle = foldCase(query);
  const out: FindMatch[] = [];
  if (needle === '') return out;
  texts.forEach((t, groupIndex) => {
    for (const start of occurrences(folded ? folded[groupIndex] : foldCase(t), needle)) {
      out.push({ groupIndex, start, end: start + needle.length });
    }
  });
  return out;
}

/** How often the query occurs in a text, ignoring case. */
export function countOccurrences(text: string, query: string): number {
  return occurrences(foldCase(text), foldCase(query)).length;
}

/** The first match after a selection start: in a later paragraph, or the same one ending after it. */
export function matchAfter(matches: readonly FindMatch[], paragraph: number, offset: number): number {
  const i = matches.findIndex((m) => m.groupIndex > paragraph || (m.groupIndex === paragraph && m.end > offset));
  return i < 0 ? 0 : i;
}
