import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import TasksPage from '../../src/pages/TasksPage';
import { useToastStore } from '../../src/services/toast';
import { useTranscriptionStore } from '../../src/stores/transcription_store';
import { deferred, renderAt, settle, unmount } from './render';
import { translationsIn, useMock } from './setup';
import { task } from './task_fixtures';

beforeAll(async () => {
  useMock();
  await translationsIn('en');
});
beforeEach(() => useToastStore.setState({ current: null }));
afterEach(unmount);

const row = (id: string) => document.querySelector<HTMLElement>(`[data-task-id="${id}"]`);
const button = (id: string, label: string) => row(id)!.querySelector<HTMLButtonElement>(`[aria-label="${label}"]`)!;

describe('task page', () => {
  it('rows in store order with their status; failed rows offer Retry and Report', async () => {
    useMock();
    useTranscriptionStore.setState({
      activeTasks: [
        task('t1', { status: 'processing', progress: 40, stage: 'decoding' }),
        task('t2', { status: 'failed', error: { code: '409001', message: 'No speech was detected' } }),
        task('t3'),
      ],
    });
    await renderAt(<TasksPage />);
    expect([...document.querySelectorAll('[data-testid="task-status"]')].map((e) => e.textContent)).toEqual([
      'Decoding audio (40%)',
      expect.any(String),
      'Queued',
    ]);
    expect(row('t1')!.querySelector<HTMLElement>('[data-testid="task-progress"]')!.style.width).toBe('40%');
    expect(row('t2')!.querySelector('[aria-label="Retry task"]')).not.toBeNull();
    expect(row('t1')!.querySelector('[aria-label="Retry task"]')).toBeNull();
    await act(async () => button('t2', 'Report a problem').click());
    expect(document.querySelector('[role="dialog"]')!.textContent).toContain('Contact details');
  });

  it('Discard removes at once; a second action while one runs is ignored; a failure toasts', async () => {
    const answer = deferred<unknown>();
    const t = useMock({ discard_task: () => answer.promise, retry_task: () => { throw { code: '408004', message: 'x' }; } });
    useTranscriptionStore.setState({ activeTasks: [task('t1'), task('t2', { status: 'failed' })] });
    await renderAt(<TasksPage />);
    await act(async () => button('t1', 'Discard task').click());
    expect(button('t1', 'Discard task').disabled).toBe(true);
    await act(async () => button('t1', 'Discard task').click());
    expect(t.calls.filter((c) => c.cmd === 'discard_task')).toHaveLength(1);
    answer.resolve(null);
    await settle();
    expect(row('t1')).toBeNull();
    await act(async () => button('t2', 'Retry task').click());
    await settle();
    expect(useToastStore.getState().current?.kind).toBe('error');
    expect(row('t2')).not.toBeNull();
  });

  it('with no task it says so', async () => {
    useMock();
    useTranscriptionStore.setState({ activeTasks: [] });
    await renderAt(<TasksPage />);
    expect(document.querySelector('[data-testid="tasks-empty"] p')!.textContent).toBe('No tasks are currently in progress');
  });
});
