import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import HistoryPage from '../../src/pages/HistoryPage';
import { committedPage } from '../../src/history/history_view';
import { useToastStore } from '../../src/services/toast';
import { useTranscriptionStore } from '../../src/stores/transcription_store';
import { deferred, renderAt, settle, unmount } from './render';
import { translationsIn, useMock } from './setup';
import { record } from './task_fixtures';

const records = (n: number) => Array.from({ length: n }, (_, i) => record(`r${i + 1}`, 1_000_000 - i));
const rows = () => [...document.querySelectorAll<HTMLElement>('[data-testid="history-row"]')];
const rowIds = () => rows().map((r) => r.dataset.taskId);
const status = () => document.querySelector('[data-testid="history-status"]')?.textContent ?? null;
const byLabel = <T extends HTMLElement>(label: string) => document.querySelector<T>(`[aria-label="${label}"]`)!;
const setInput = async (el: HTMLInputElement, value: string) => {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  await act(async () => {
    set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const click = (el: Element) => act(async () => (el as HTMLElement).click());
const search = (q: string) => setInput(byLabel<HTMLInputElement>('Search titles or transcript text'), q);
const wait = async (ms: number) => {
  await act(async () => vi.advanceTimersByTime(ms));
  await settle();
};
const toastNow = () => useToastStore.getState().current;
// Pages of 100 rows take seconds to render in happy-dom on a loaded machine.
const SLOW = 60_000;

beforeAll(async () => {
  useMock();
  await translationsIn('en');
});
beforeEach(() => {
  useToastStore.setState({ current: null });
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});
afterEach(async () => {
  await unmount();
  vi.useRealTimers();
});

async function show(n: number, handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  useTranscriptionStore.setState({ history: records(n) });
  const t = useMock(handlers);
  const view = await renderAt(<HistoryPage />, '/history', 'history');
  return { t, ...view };
}

describe('history list', () => {
  it('230 records give pages of 100, 100 and 30; deleting 31 from the last page shows page 2', async () => {
    await show(230, { delete_history_record: () => null });
    expect(rows()).toHaveLength(100);
    expect(document.querySelector('[data-testid="page-count"]')!.textContent).toBe('/ 3');
    await click(byLabel('Next page'));
    expect(rowIds()[0]).toBe('r101');
    await click(byLabel('Select r200.wav'));
    await click(byLabel('Next page'));
    expect(rows()).toHaveLength(30);
    await click(byLabel('Select page'));
    expect(document.querySelector('[data-testid="selected-count"]')!.textContent).toBe('31 selected');
    await click(byLabel('Delete selected'));
    await settle(40);
    expect(rows()).toHaveLength(99);
    expect(rowIds()[0]).toBe('r101');
    expect(document.querySelector('[data-testid="page-count"]')!.textContent).toBe('/ 2');
    expect(toastNow()).toMatchObject({ kind: 'success', message: 'Deleted 31 transcriptions' });
  }, SLOW);

  it('"Select page" is mixed when only some rows are selected', async () => {
    await show(3);
    await click(byLabel('Select r1.wav'));
    const header = byLabel<HTMLInputElement>('Select page');
    expect([header.checked, header.indeterminate]).toEqual([false, true]);
    await click(header);
    expect([header.checked, header.indeterminate]).toEqual([true, false]);
  });

  it('a search shows "Loading", then an earlier answer until the new one; an overtaken answer is dropped', async () => {
    const answers: Record<string, ReturnType<typeof deferred<unknown>>> = {};
    const { t } = await show(5, {
      search_history: (a) => (answers[a.query as string] = deferred<unknown>()).promise,
    });
    await search('r');
    expect(status()).toBe('Loading');
    await wait(199);
    expect(t.calls.filter((c) => c.cmd === 'search_history')).toEqual([]);
    await wait(1);
    answers.r.resolve(['r1', 'r2']);
    await settle();
    expect(rowIds()).toEqual(['r1', 'r2']);
    await search('r3');
    await wait(200);
    expect(rowIds()).toEqual(['r1', 'r2']); // the earlier answer stays meanwhile
    await search('r4');
    await wait(200);
    answers.r3.resolve(['r3']); // overtaken by r4
    await settle();
    expect(rowIds()).toEqual(['r1', 'r2']);
    answers.r4.resolve(['r4']);
    await settle();
    expect(rowIds()).toEqual(['r4']);
    await search('');
    expect(rows()).toHaveLength(5); // at once
  });

  it('a failed search shows no rows and a toast', async () => {
    await show(3, { search_history: () => { throw { code: '410900', message: 'db' }; } });
    await search('x');
    await wait(200);
    expect(rows()).toEqual([]);
    expect(status()).toBe('No matching records');
    expect(toastNow()?.kind).toBe('error');
  });

  it.each([
    ['the same name after trimming sends nothing', '  r1.wav ', null, 0],
    ['spaces only stay in the editor with a toast', '   ', 'File name cannot be empty', 0],
    ['a new name is stored', ' new name ', null, 1],
  ])('rename: %s', async (_, typed, message, calls) => {
    const { t } = await show(2, { rename_history_record: () => null });
    await click(rows()[0].querySelector('[aria-label="Rename"]')!);
    const field = byLabel<HTMLInputElement>('New name');
    await setInput(field, typed);
    await act(async () => field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    await settle();
    expect(t.calls.filter((c) => c.cmd === 'rename_history_record')).toHaveLength(calls);
    expect(toastNow()?.message ?? null).toBe(message);
    expect(document.querySelector('[aria-label="New name"]') !== null).toBe(message !== null);
    if (calls) expect(useTranscriptionStore.getState().history[0].file_name).toBe('new name');
  });

  it('three deletes with one refused: the partial toast with the reason; the failed one stays selected', async () => {
    await show(3, {
      delete_history_record: (a) => {
        if (a.taskId === 'r2') throw { code: '410900', message: 'locked' };
        return null;
      },
    });
    for (const id of ['r1', 'r2', 'r3']) await click(byLabel(`Select ${id}.wav`));
    await click(byLabel('Delete selected'));
    await settle(10);
    expect(rowIds()).toEqual(['r2']);
    expect(byLabel<HTMLInputElement>('Select r2.wav').checked).toBe(true);
    expect(toastNow()).toMatchObject({ kind: 'error', message: 'Deleted 2; 1 failed: History operation failed' });
  });

  it('one successful delete shows no toast', async () => {
    await show(2, { delete_history_record: () => null });
    await click(rows()[0].querySelector('[aria-label="Delete transcription"]')!);
    await settle();
    expect(rowIds()).toEqual(['r2']);
    expect(toastNow()).toBeNull();
  });

  it('page 3 and its scroll offset come back after a record was opened', async () => {
    const { router } = await show(230);
    await click(byLabel('Next page'));
    await click(byLabel('Next page'));
    const scroller = document.querySelector<HTMLElement>('[data-testid="history-scroller"]')!;
    scroller.scrollTop = 120;
    await click(rows()[3]);
    expect(router.state.location.pathname).toBe('/history/r204');
    expect(router.state.location.state).toEqual({ from: '/history' });
    await unmount();
    await renderAt(<HistoryPage />, '/history', 'history');
    expect(rowIds()[0]).toBe('r201');
    expect(document.querySelector<HTMLElement>('[data-testid="history-scroller"]')!.scrollTop).toBe(120);
    await unmount();
    await renderAt(<HistoryPage />, '/history', 'history');
    expect(rowIds()[0]).toBe('r1');
  }, SLOW);

  it.each([
    ['2', 1, 3, 2],
    ['9', 1, 3, 3],
    ['1', 1, 3, null],
    ['0', 1, 3, null],
    ['', 1, 3, null],
  ])('the pager text %j on page %d of %d goes to %s', (text, current, count, expected) => {
    expect(committedPage(text, current, count)).toBe(expected);
  });

  it('an empty history says so', async () => {
    await show(0);
    expect(document.querySelector('[data-testid="history-empty"]')!.textContent).toBe('No completed transcriptions');
  });
});
