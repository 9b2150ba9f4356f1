// Find matches painted without touching the transcript's DOM: ranges over the paragraphs' text
// nodes in a CSS custom highlight, so a keystroke repaints the text instead of splitting every
// matching paragraph into elements and laying them out again. Only the current match is an
// element (its paragraph draws it, with the ring a highlight cannot have).
import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';
import type { FindMatch } from '../transcript/find';
import { revealInList } from './list_scroll';

/** The highlight's name, styled by `::highlight(find-match)` in the stylesheet. */
export const FIND_HIGHLIGHT = 'find-match';

interface TextPiece {
  node: Text;
  start: number;
}

function textPieces(el: Element): TextPiece[] {
  // A paragraph's text is one text node; a paragraph being typed in may hold more.
  const only = el.firstChild;
  if (only && only === el.lastChild && only.nodeType === Node.TEXT_NODE) return [{ node: only as Text, start: 0 }];
  const out: TextPiece[] = [];
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let at = 0;
  for (let n = walk.nextNode() as Text | null; n; n = walk.nextNode() as Text | null) {
    out.push({ node: n, start: at });
    at += n.length;
  }
  return out;
}

/** The text node holding `offset`: the one it starts in, or for an end, the one it ends in. */
function point(pieces: readonly TextPiece[], offset: number, isEnd: boolean): [Text, number] | null {
  for (const p of pieces) {
    const end = p.start + p.node.length;
    if (isEnd ? offset > p.start && offset <= end : offset >= p.start && offset < end) return [p.node, offset - p.start];
  }
  return null;
}

/**
 * The boundaries of the matches that `skip` does not refuse, over the text of the paragraphs
 * under `list` (elements carrying `data-paragraph-index`). Offsets count UTF-16 units of a
 * paragraph's whole text, whichever text nodes it is split into.
 */
export function matchRanges(
  list: ParentNode,
  matches: readonly FindMatch[],
  skip: (match: FindMatch, index: number) => boolean = () => false,
): StaticRangeInit[] {
  const out: StaticRangeInit[] = [];
  if (matches.length === 0) return out;
  const paragraphs = new Map<number, Element>();
  for (const el of list.querySelectorAll('[data-paragraph-index]')) {
    paragraphs.set(Number(el.getAttribute('data-paragraph-index')), el);
  }
  let group = -1;
  let pieces: TextPiece[] = [];
  matches.forEach((m, i) => {
    if (skip(m, i)) return;
    if (m.groupIndex !== group) {
      group = m.groupIndex;
      const el = paragraphs.get(group);
      pieces = el ? textPieces(el) : [];
    }
    const from = point(pieces, m.start, false);
    const to = point(pieces, m.end, true);
    if (!from || !to) return;
    out.push({ startContainer: from[0], startOffset: from[1], endContainer: to[0], endOffset: to[1] });
  });
  return out;
}

function highlightsSupported(): boolean {
  return typeof CSS !== 'undefined' && 'highlights' in CSS && typeof Highlight !== 'undefined';
}

// Static ranges: cheaper to make than live ones, and no DOM change has to update them (the
// paragraphs are painted again whenever their text changes).
function paint(name: string, ranges: readonly StaticRangeInit[]): void {
  if (!highlightsSupported()) return;
  if (ranges.length === 0) {
    CSS.highlights.delete(name);
    return;
  }
  const h = new Highlight();
  for (const r of ranges) h.add(new StaticRange(r));
  CSS.highlights.set(name, h);
}

/** Paints the matches under `list` but the current one (its paragraph marks it). */
function paintList(list: HTMLElement, matches: readonly FindMatch[], current: number): void {
  // The paragraph being edited shows its plain text.
  const editing = document.activeElement?.closest('[data-paragraph-index]');
  const edited = editing && list.contains(editing) ? Number(editing.getAttribute('data-paragraph-index')) : -1;
  paint(FIND_HIGHLIGHT, matchRanges(list, matches, (m, i) => i === current || m.groupIndex === edited));
}

/**
 * Keeps the find highlight on the matches under `list` while `open`: after every render that
 * changes the matches or the current one (whose element is then scrolled to the centre of `list`
 * unless wholly visible), and after any later change of the paragraphs' text (a paragraph redrawn
 * after an edit) or of the focus. Closing or unmounting removes it.
 */
export function useFindHighlight(list: RefObject<HTMLElement | null>, open: boolean, matches: readonly FindMatch[], current: number): void {
  const latest = useRef({ matches, current });
  latest.current = { matches, current };
  const observer = useRef<MutationObserver | null>(null);

  useLayoutEffect(() => {
    const box = list.current;
    if (!open || !box) return;
    // What this render changed in the paragraphs is painted here; the observer need not repaint it.
    observer.current?.takeRecords();
    paintList(box, matches, current);
    if (matches.length === 0) return;
    return revealInList(box, () => box.querySelector<HTMLElement>('[data-match-current]'), 'auto');
  }, [list, open, matches, current]);

  useEffect(() => {
    const box = list.current;
    if (!open || !box) return;
    let queued = false;
    const again = () => {
      if (queued) return;
      queued = true;
      queueMicrotask(() => {
        queued = false;
        paintList(box, latest.current.matches, latest.current.current);
      });
    };
    const watch = new MutationObserver(again);
    watch.observe(box, { subtree: true, childList: true, characterData: true });
    observer.current = watch;
    box.addEventListener('focusin', again);
    box.addEventListener('focusout', again);
    return () => {
      watch.disconnect();
      observer.current = null;
      box.removeEventListener('focusin', again);
      box.removeEventListener('focusout', again);
      paint(FIND_HIGHLIGHT, []);
    };
  }, [list, open]);
}
