import { describe, expect, it } from 'vitest';
import { rangesToSegmentEdits, textChange } from '../../src/transcript/edits';
import { countOccurrences, findMatches, foldCase, matchAfter } from '../../src/transcript/find';
import { buildParagraphs } from '../../src/transcript/paragraphs';
import type { TranscriptSegment } from '../../src/transcript/types';

function transcript(...parts: string[][]): { segments: TranscriptSegment[] } {
  let id = 0;
  let at = 0;
  const segments: TranscriptSegment[] = [];
  for (const group of parts) {
    for (const text of group) {
      segments.push({ id: ++id, start_ms: at, end_ms: at + 100, speaker: null, speaker_name: null, text });
      at += 100;
    }
    at += 10_000; // a long pause starts the next paragraph
  }
  return { segments };
}

function edit(parts: string[][], ranges: { paragraph: number; start: number; end: number }[], replacement: string) {
  const { segments } = transcript(...parts);
  const paragraphs = buildParagraphs(segments);
  const stored = (id: number) => segments.find((s) => s.id === id)!.text;
  return rangesToSegmentEdits(paragraphs, stored, ranges, replacement);
}

describe('range replacements as segment edits', () => {
  it.each([
    ['«world» → «there»', [['hello', 'world']], [{ paragraph: 0, start: 6, end: 11 }], 'there', [{ id: 2, text: 'there' }]],
    ['« w» → «-» across the separator', [['hello', 'world']], [{ paragraph: 0, start: 5, end: 7 }], '-',
      [{ id: 1, text: 'hello-orld' }, { id: 2, text: '' }]],
    ['«。再» → «，» without a separator', [['你好。', '再见']], [{ paragraph: 0, start: 2, end: 4 }], '，',
      [{ id: 1, text: '你好，' }, { id: 2, text: '见' }]],
    ['insertion at a segment start falls to that segment', [['hello', 'world']], [{ paragraph: 0, start: 6, end: 6 }], 'brave ',
      [{ id: 2, text: 'brave world' }]],
    ['insertion at a separator falls to the segment before it', [['hello', 'world']], [{ paragraph: 0, start: 5, end: 5 }], '!',
      [{ id: 1, text: 'hello!' }]],
    ['a range over three segments', [['one', 'two', 'three']], [{ paragraph: 0, start: 2, end: 10 }], 'X',
      [{ id: 1, text: 'onXree' }, { id: 2, text: '' }, { id: 3, text: '' }]],
    ['several ranges in one paragraph, last first', [['a a']], [{ paragraph: 0, start: 0, end: 1 }, { paragraph: 0, start: 2, end: 3 }], 'aa',
      [{ id: 1, text: 'aa aa' }]],
    ['ranges in two paragraphs', [['ab'], ['xab']], [{ paragraph: 0, start: 0, end: 2 }, { paragraph: 1, start: 1, end: 3 }], 'Z',
      [{ id: 2, text: 'xZ' }, { id: 1, text: 'Z' }]],
  ])('%s', (_, parts, ranges, replacement, expected) => {
    expect(edit(parts, ranges, replacement)).toEqual(expected);
  });

  it.each([
    ['hello world', 'hello brave world', { start: 6, end: 6, replacement: 'brave ' }],
    ['abc', 'abc', { start: 3, end: 3, replacement: '' }],
    ['aaa', 'aa', { start: 2, end: 3, replacement: '' }],
    // Two different astral characters share their high surrogate: the change keeps the pair whole.
    ['x\u{1F600}y', 'x\u{1F601}y', { start: 1, end: 3, replacement: '\u{1F601}' }],
    // ...and share nothing at the low end when only the high halves differ.
    ['\u{1F600}', '\u{1F900}', { start: 0, end: 2, replacement: '\u{1F900}' }],
  ])('the change from %j to %j', (before, after, expected) => {
    expect(textChange(before, after)).toEqual(expected);
  });

  it('a typed edit never splits a surrogate pair', () => {
    const c = textChange('a\u{20000}b', 'a\u{20001}b');
    expect(c.start).toBe(1);
    expect(c.end).toBe(3);
  });
});

describe('find', () => {
  const at = (texts: string[], q: string) => findMatches(texts, q).map((m) => [m.groupIndex, m.start, m.end]);

  it.each([
    ['«aa» in «aaa» once', ['aaa'], 'aa', [[0, 0, 2]]],
    ['case is ignored', ['Hello HELLO'], 'hello', [[0, 0, 5], [0, 6, 11]]],
    ['Σ, σ and ς match each other', ['ΣΑΣ σας'], 'σ', [[0, 0, 1], [0, 2, 3], [0, 4, 5], [0, 6, 7]]],
    ['«İ» keeps its length, later matches do not move', ['İx ix'], 'x', [[0, 1, 2], [0, 4, 5]]],
    ['«ß» does not become «ss»', ['straße strasse'], 'ss', [[0, 11, 13]]],
    ['nothing across paragraphs', ['ab', 'cd'], 'bc', []],
    ['an empty query matches nothing', ['abc'], '', []],
  ])('%s', (_, texts, q, expected) => {
    expect(at(texts, q)).toEqual(expected);
  });

  it('folding keeps the UTF-16 length', () => {
    for (const s of ['İstanbul', 'Straße', 'ΣΑΣ', '𐐀𐐨', 'ﬀ']) expect(foldCase(s)).toHaveLength(s.length);
  });

  it('the match after a selection: a later paragraph, or the same one ending after it', () => {
    const matches = findMatches(['ab ab', 'ab'], 'ab');
    expect(matchAfter(matches, 0, 1)).toBe(0);
    expect(matchAfter(matches, 0, 2)).toBe(1);
    expect(matchAfter(matches, 0, 5)).toBe(2);
    expect(matchAfter(matches, 1, 9)).toBe(0);
  });

  it('«ab» → «xab» moves current match 3 to match 4', () => {
    expect(2 + countOccurrences('xab', 'ab')).toBe(3);
    expect(countOccurrences('XAB', 'ab')).toBe(1);
  });
});
