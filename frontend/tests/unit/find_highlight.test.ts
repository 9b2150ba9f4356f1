import { describe, expect, it } from 'vitest';
import { matchRanges } from '../../src/result/find_highlight';
import { findMatches } from '../../src/transcript/find';

/** A list of paragraphs, each given as the text nodes it is split into. */
function list(...paragraphs: string[][]): HTMLElement {
  const box = document.createElement('div');
  paragraphs.forEach((pieces, i) => {
    const row = document.createElement('div');
    const p = document.createElement('p');
    p.dataset.paragraphIndex = String(i);
    for (const t of pieces) p.append(document.createTextNode(t));
    row.append(p);
    box.append(row);
  });
  return box;
}

/** The text each boundary pair covers, and whether it starts and ends in one text node. */
function covered(box: HTMLElement, inits: StaticRangeInit[]) {
  return inits.map((r) => {
    const range = document.createRange();
    range.setStart(r.startContainer, r.startOffset);
    range.setEnd(r.endContainer, r.endOffset);
    return { text: range.toString(), oneNode: r.startContainer === r.endContainer, inList: box.contains(r.startContainer) };
  });
}

describe('find matches as ranges over the paragraphs', () => {
  it.each([
    ['one text node per paragraph, matches in two of them', [['Hello world'], ['no match'], ['WORLD and world']], 'world',
      [['world', true], ['WORLD', true], ['world', true]]],
    ['a match across text nodes', [['hello ', 'wor', 'ld'], ['ab', 'cd']], 'o wo',
      [['o wo', false]]],
    ['a match that ends exactly at the end of a text node stays in that node', [['ab', 'cd']], 'ab',
      [['ab', true]]],
    ['a match that starts exactly at the start of a later text node', [['ab', 'cd']], 'cd',
      [['cd', true]]],
    ['text outside the BMP: offsets count UTF-16 units', [['𠀀x𠀀x']], 'x',
      [['x', true], ['x', true]]],
  ])('%s', (_, paragraphs, query, expected) => {
    const box = list(...(paragraphs as string[][]));
    const matches = findMatches((paragraphs as string[][]).map((p) => p.join('')), query as string);
    const got = covered(box, matchRanges(box, matches));
    expect(got.map((g) => [g.text, g.oneNode])).toEqual(expected);
    expect(got.every((g) => g.inList)).toBe(true);
  });

  it('leaves out what the caller skips and paragraphs that are not in the list', () => {
    const box = list(['ab ab'], ['ab']);
    const matches = findMatches(['ab ab', 'ab', 'ab'], 'ab');
    expect(matches).toHaveLength(4);
    const got = matchRanges(box, matches, (_, i) => i === 1);
    // Match 1 is skipped; match 3 lies in a paragraph the list does not hold.
    expect(got).toHaveLength(2);
    expect(got.map((r) => [r.startOffset, r.endOffset])).toEqual([[0, 2], [0, 2]]);
    expect(got[0].startContainer.parentElement!.dataset.paragraphIndex).toBe('0');
    expect(got[1].startContainer.parentElement!.dataset.paragraphIndex).toBe('1');
  });

  it('no matches, no ranges', () => {
    expect(matchRanges(list(['abc']), [])).toEqual([]);
  });
});
