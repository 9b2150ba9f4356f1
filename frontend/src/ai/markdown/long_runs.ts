// Unbroken runs of text in AI documents. The view lets the browser break a word anywhere when
// it must (overflow-wrap: anywhere), so a long address or a string of code never pushes the
// panel wider; but finding that emergency break in a run with no break point of its own costs
// layout time that grows with the run (a reply of one 256 KiB "word" held the page). So every
// run longer than MAX_UNBROKEN_RUN is put, before layout, in a span of class `ai-long-run`,
// which may break between any two characters as ordinary text does (word-break: break-all):
// the lines fill as before, the text is the same, and selecting or copying it gives it back
// unchanged. Code blocks (which scroll instead of wrapping) and maths are left as they are.
import type { Element, ElementContent, Root, RootContent, Text } from 'hast';

/** Runs without a break point longer than this (UTF-16 code units) get their own span. */
export const MAX_UNBROKEN_RUN = 128;
export const LONG_RUN_CLASS = 'ai-long-run';

// The spaces a line may break at: space, tab, line feed, form feed, carriage return, the
// Ogham space, the spaces U+2000 to U+200B but the figure space, the medium mathematical space
// and the ideographic space. No-break spaces (U+00A0, U+2007, U+202F) and the word joiner are
// not among them: a run joined by them has no break point either.
function isBreak(c: number): boolean {
  if (c <= 0x20) return c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0c || c === 0x0d;
  if (c < 0x1680) return false;
  return c === 0x1680 || (c >= 0x2000 && c <= 0x200b && c !== 0x2007) || c === 0x205f || c === 0x3000;
}

/** A stretch of a text: [start, end) in code units, and whether it is a long run. */
export interface Stretch {
  start: number;
  end: number;
  long: boolean;
}

/**
 * `text` as stretches in order (together the whole text), each run without a breaking space
 * longer than `max` code units a stretch of its own; null when there is no such run. One pass.
 */
export function longRuns(text: string, max = MAX_UNBROKEN_RUN): Stretch[] | null {
  const length = text.length;
  if (length <= max) return null;
  const out: Stretch[] = [];
  let done = 0; // the end of the stretches taken
  let runStart = 0;
  const close = (end: number) => {
    if (end - runStart > max) {
      if (runStart > done) out.push({ start: done, end: runStart, long: false });
      out.push({ start: runStart, end, long: true });
      done = end;
    }
  };
  for (let i = 0; i < length; i += 1) {
    if (!isBreak(text.charCodeAt(i))) continue;
    close(i);
    runStart = i + 1;
  }
  close(length);
  if (out.length === 0) return null;
  if (done < length) out.push({ start: done, end: length, long: false });
  return out;
}

function keepsItsText(node: Element): boolean {
  if (node.tagName === 'pre') return true;
  const classes = node.properties?.className;
  return Array.isArray(classes) && classes.some((c) => c === 'katex' || c === 'katex-display');
}

/** The tree's text outside code blocks and maths with its long runs in spans (in place). */
export function markLongRuns(tree: Root, max = MAX_UNBROKEN_RUN): void {
  const parents: (Root | Element)[] = [tree];
  while (parents.length > 0) {
    const parent = parents.pop()!;
    let changed = false;
    const children: (RootContent | ElementContent)[] = [];
    for (const child of parent.children) {
      if (child.type === 'element' && !keepsItsText(child)) parents.push(child);
      const stretches = child.type === 'text' ? longRuns(child.value, max) : null;
      if (!stretches) {
        children.push(child);
        continue;
      }
      changed = true;
      const value = (child as Text).value;
      for (const s of stretches) {
        const text: Text = { type: 'text', value: value.slice(s.start, s.end) };
        children.push(
          s.long
            ? { type: 'element', tagName: 'span', properties: { className: [LONG_RUN_CLASS] }, children: [text] }
            : text,
        );
      }
    }
    if (changed) parent.children = children as never;
  }
}

/** The tree plug-in, run after every other one. */
export function rehypeLongRuns() {
  return (tree: Root) => markLongRuns(tree);
}
