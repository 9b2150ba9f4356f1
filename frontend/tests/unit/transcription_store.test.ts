import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { useNavigationStatus } from '../../src/layout/layout_store';
import { advanceBatch, batchNoticeText, resetBatchNotice, runBatchNotice } from '../../src/stores/batch_notice';
import { taskStatusText } from '../../src/stores/task_status';
import type { TaskEvent } from '../../src/stores/task_types';
import {
  handleTaskEvent,
  reloadActiveTasks,
  reloadHistory,
  startTranscriptionStore,
  useTranscriptionStore,
} from '../../src/stores/transcription_store';
import { useToastStore } from '../../src/services/toast';
import { deferred, settle } from './render';
import { translationsIn, useMock } from './setup';
import { record, task } from './task_fixtures';

const ids = () => useTranscriptionStore.getState().activeTasks.map((t) => `${t.id}:${t.status}`);

beforeAll(async () => {
  useMock();
  await translationsIn('en');
});
beforeEach(() => {
  useTranscriptionStore.setState({ activeTasks: [], history: [] });
  resetBatchNotice();
});

describe('transcription store', () => {
  it.each<[string, TaskEvent[], string[]]>([
    ['submitted adds, sorted by creation', [{ type: 'submitted', task: task('t2') }, { type: 'submitted', task: task('t1') }], ['t1:queued', 't2:queued']],
    ['progress replaces the row', [{ type: 'submitted', task: task('t1') }, { type: 'progress', task: task('t1', { status: 'processing', progress: 40 }) }], ['t1:processing']],
    ['failed stays', [{ type: 'failed', task: task('t1', { status: 'failed' }) }], ['t1:failed']],
    ['discarded removes', [{ type: 'submitted', task: task('t1') }, { type: 'discarded', task_id: 't1' }], []],
    ['completed removes', [{ type: 'submitted', task: task('t1') }, { type: 'completed', task_id: 't1' }], []],
  ])('%s', async (_, events, expected) => {
    const t = useMock({ list_history: () => [], 'plugin:window|is_visible': () => true, 'plugin:window|is_focused': () => true });
    for (const e of events) handleTaskEvent(e);
    await settle();
    expect(ids()).toEqual(expected);
    const reloads = t.calls.filter((c) => c.cmd === 'list_history').length;
    expect(reloads).toBe(events.some((e) => e.type === 'completed') ? 1 : 0);
  });

  it('"completed" of an unknown task only reloads the history', async () => {
    const t = useMock({ list_history: () => [record('x', 5)] });
    useTranscriptionStore.setState({ activeTasks: [task('t1', { status: 'processing' })] });
    handleTaskEvent({ type: 'completed', task_id: 'nope' });
    await settle();
    expect(ids()).toEqual(['t1:processing']);
    expect(useTranscriptionStore.getState().history.map((r) => r.task_id)).toEqual(['x']);
    expect(t.calls.filter((c) => c.cmd.startsWith('plugin:notification'))).toEqual([]);
  });

  it('events that arrive while the list answer is pending are applied on top of it (no ghost rows)', async () => {
    const answer = deferred<unknown>();
    useMock({ list_active_tasks: () => answer.promise, list_history: () => [] });
    const read = reloadActiveTasks();
    handleTaskEvent({ type: 'completed', task_id: 't1' });
    handleTaskEvent({ type: 'submitted', task: task('t3') });
    // The answer was taken before the events: it still shows t1 running and lacks t3.
    answer.resolve([task('t1', { status: 'processing' }), task('t2')]);
    await read;
    expect(ids()).toEqual(['t2:queued', 't3:queued']);
  });

  it('an overtaken history answer is dropped', async () => {
    const first = deferred<unknown>();
    let n = 0;
    useMock({ list_history: () => (++n === 1 ? first.promise : [record('new', 2)]) });
    const a = reloadHistory();
    await reloadHistory();
    first.resolve([record('old', 1)]);
    await a;
    expect(useTranscriptionStore.getState().history.map((r) => r.task_id)).toEqual(['new']);
  });

  it('start loads both lists, feeds the task count, and ends its subscriptions', async () => {
    const t = useMock({ list_active_tasks: () => [task('t1'), task('t2')], list_history: () => [record('r', 1)] });
    const stop = startTranscriptionStore();
    await settle();
    expect(useNavigationStatus.getState().activeTaskCount).toBe(2);
    expect(useTranscriptionStore.getState().history).toHaveLength(1);
    t.emit('transcription://task-event', { type: 'discarded', task_id: 't1' });
    expect(useNavigationStatus.getState().activeTaskCount).toBe(1);
    t.emit('transcription://gpu-fallback');
    expect(useToastStore.getState().current?.message).toBe(
      'Graphics driver problem detected. Transcription is using the CPU and will be slower. Try updating your graphics driver.',
    );
    stop();
    t.emit('transcription://task-event', { type: 'discarded', task_id: 't2' });
    expect(useNavigationStatus.getState().activeTaskCount).toBe(1);
  });
});

describe('status texts', () => {
  afterEach(async () => translationsIn('en'));

  it.each([
    [task('a'), 'Queued'],
    [task('a', { status: 'processing', progress: 40 }), 'Processing (40%)'],
    [task('a', { status: 'processing', progress: 62, stage: 'transcribing' }), 'Transcribing (62%)'],
    [task('a', { status: 'processing', progress: 5, stage: 'decoding' }), 'Decoding audio (5%)'],
    [task('a', { status: 'processing', progress: 1, stage: 'preparing' }), 'Preparing (1%)'],
    [task('a', { status: 'processing', progress: 9, stage: 'loading_model' }), 'Loading models (9%)'],
    [task('a', { status: 'processing', progress: 20, stage: 'detecting_speech' }), 'Detecting speech (20%)'],
    [task('a', { status: 'processing', progress: 30, stage: 'diarizing' }), 'Identifying speakers (30%)'],
    [task('a', { status: 'processing', progress: 99, stage: 'finalizing' }), 'Finalizing (99%)'],
    [task('a', { status: 'failed', error: { code: '408008', message: 'x' } }), "This file format isn't supported"],
    [task('a', { status: 'failed', error: { code: '999999', message: ' backend words ' } }), 'backend words'],
    [task('a', { status: 'failed' }), 'Transcription failed'],
  ])('%#: %s', (t, text) => {
    expect(taskStatusText(t, 'en')).toBe(text);
  });

  it('in Simplified Chinese', async () => {
    await translationsIn('zh-Hans');
    expect(taskStatusText(task('a', { status: 'processing', progress: 40 }), 'zh-Hans')).toBe('正在识别 (40%)');
    expect(taskStatusText(task('a'), 'zh-Hans')).toBe('排队中');
  });
});

describe('batch notice', () => {
  const done = (id: string): TaskEvent => ({ type: 'completed', task_id: id });
  const failed = (id: string): TaskEvent => ({ type: 'failed', task: task(id, { status: 'failed' }) });

  const started = (id: string): TaskEvent => ({ type: 'started', task: task(id, { status: 'processing' }) });
  const running = (id: string) => task(id, { status: 'processing' });
  const failedRow = (id: string) => task(id, { status: 'failed' });

  // Each step: the event, the task it concerns, the task list after it, the time.
  it.each([
    ['one file within 15 s: nothing', [[started('a'), task('a'), [running('a')], 0], [done('a'), task('a'), [], 14999]], null],
    ['one file after 15 s', [[started('a'), task('a'), [running('a')], 0], [done('a'), task('a'), [], 15000]], 'Finished transcribing "a.wav"'],
    ['one failed after 15 s', [[started('a'), task('a'), [running('a')], 0], [failed('a'), task('a'), [failedRow('a')], 20000]], 'Couldn\'t transcribe "a.wav"'],
    ['two files', [[done('a'), task('a'), [task('b')], 1000], [done('b'), task('b'), [], 2000]], 'Finished transcribing 2 files'],
    ['two failed', [[failed('a'), task('a'), [failedRow('a'), task('b')], 1], [failed('b'), task('b'), [failedRow('a'), failedRow('b')], 2]], "Couldn't transcribe 2 files"],
    ['a failure does not hold the batch open: mixed at the failure',
      [[done('a'), task('a'), [task('b')], 1000], [failed('b'), task('b'), [failedRow('b')], 2000]], 'Transcribed 1 file, 1 failed'],
    ['a retried failure loses its outcome',
      [[failed('a'), task('a'), [failedRow('a'), task('b')], 1], [{ type: 'retried', task: task('a') }, task('a'), [task('a'), task('b')], 2],
        [done('a'), task('a'), [task('b')], 3], [done('b'), task('b'), [], 4]], 'Finished transcribing 2 files'],
    ['mcp tasks never count', [[started('m'), task('m', { source: 'mcp' }), [], 0], [done('m'), task('m', { source: 'mcp' }), [], 20000]], null],
  ] as const)('%s', (_, steps, text) => {
    let closed: ReturnType<typeof advanceBatch> = null;
    for (const [e, t, list, now] of steps) closed = advanceBatch(e as TaskEvent, t, list as never, now);
    expect(closed === null ? null : batchNoticeText(closed)).toBe(text);
  });

  it('several ok, and mixed with several, in English and Simplified Chinese', async () => {
    const two = [{ fileName: 'a', ok: true }, { fileName: 'b', ok: true }];
    const mixed = [...two, { fileName: 'c', ok: false }];
    expect(batchNoticeText(mixed)).toBe('Transcribed 2 files, 1 failed');
    await translationsIn('zh-Hans');
    expect(batchNoticeText(two)).toBe('已转录完成 2 个文件');
    expect(batchNoticeText(mixed)).toBe('已转录完成 2 个文件，1 个失败');
    expect(batchNoticeText([{ fileName: 'a.wav', ok: true }])).toBe('「a.wav」已转录完成');
    await translationsIn('en');
  });

  it.each([
    [true, true, 0],
    [false, true, 1],
    [true, false, 1],
  ])('visible %s, focused %s: %d notifications titled with the app name', async (visible, focused, count) => {
    const t = useMock({
      'plugin:window|is_visible': () => visible,
      'plugin:window|is_focused': () => focused,
      'plugin:notification|notify': () => null,
    });
    await runBatchNotice({ type: 'completed', task_id: 'a' }, task('a'), [task('b')]);
    await runBatchNotice({ type: 'completed', task_id: 'b' }, task('b'), []);
    const sent = t.calls.filter((c) => c.cmd === 'plugin:notification|notify');
    expect(sent).toHaveLength(count);
    if (count) expect(sent[0].args).toEqual({ options: { title: 'Kestrovale', body: 'Finished transcribing 2 files' } });
  });
});
