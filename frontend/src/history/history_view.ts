// Filtering and paging of the history list.
import type { HistoryRecord } from '../transcript/types';

export const PAGE_SIZE = 100;

export interface SearchAnswer {
  query: string;
  ids: ReadonlySet<string>;
}

/** The whole list without a query; with one, the records of the latest answer (none before the first). */
export function shownRecords(history: readonly HistoryRecord[], query: string, answer: SearchAnswer | null): readonly HistoryRecord[] {
  if (query === '') return history;
  if (answer === null) return [];
  return history.filter((r) => answer.ids.has(r.task_id));
}

export function isSearching(query: string, answer: SearchAnswer | null): boolean {
  return query !== '' && answer?.query !== query;
}

export function pageCount(shown: number): number {
  return Math.max(1, Math.ceil(shown / PAGE_SIZE));
}

export function pageRows<T>(shown: readonly T[], page: number): { page: number; rows: readonly T[] } {
  const p = Math.min(page, pageCount(shown.length));
  return { page: p, rows: shown.slice((p - 1) * PAGE_SIZE, p * PAGE_SIZE) };
}

/** The page a committed pager text goes to, or null to restore the current page. */
export function committedPage(text: string, current: number, count: number): number | null {
  if (!/^\d+$/.test(text)) return null;
  const n = Number(text);
  if (!Number.isInteger(n) || n <= 0) return null;
  const target = Math.min(n, count);
  return target === current ? null : target;
}

/** The page and scroll offset to come back to after a record was opened; read once. */
let returnSlot: { page: number; scrollTop: number } | null = null;

export function saveReturnPosition(page: number, scrollTop: number): void {
  returnSlot = { page, scrollTop };
}

export function takeReturnPosition(): { page: number; scrollTop: number } | null {
  const slot = returnSlot;
  returnSlot = null;
  return slot;
}
