import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { AiStateController, emptyAiState, type AiDocumentState } from '../../src/ai/ai_state_controller';
import { exportFileName, thinkingPreview } from '../../src/ai/document_rules';
import type { MockTransport } from '../../src/bridge/bridge';
import { toast, useToastStore } from '../../src/services/toast';
import { deferred, settle } from './render';
import { translationsIn, useMock } from './setup';

describe('export names and the reasoning preview', () => {
  it.each([
    ['Meeting 3.mp4', 'AI-summary', 'Meeting 3-AI-summary.md'],
    ['/home/a/Meeting 3.mp4', '会议纪要', 'Meeting 3-会议纪要.md'],
    ['C:\\rec\\talk.v2.wav', 'AI-summary', 'talk.v2-AI-summary.md'],
    ['.env', 'AI-summary', '.env-AI-summary.md'],
    ['', 'AI-summary', 'Transcription result-AI-summary.md'],
    ['/dir/', 'AI-summary', 'Transcription result-AI-summary.md'],
  ])('%j with %j gives %j', (file, suffix, expected) => {
    expect(exportFileName(file, suffix, 'Transcription result')).toBe(expected);
  });

  it.each([
    ['a 61-character last line', `first\n${'x'.repeat(60)}y`, `…${'x'.repeat(59)}y`],
    ['exactly 60 characters', 'z'.repeat(60), 'z'.repeat(60)],
    ['trailing whitespace dropped first', 'one\ntwo  \n\n', 'two'],
    ['characters, not UTF-16 units', `${'思'.repeat(61)}`, `…${'思'.repeat(60)}`],
  ])('%s', (_, text, expected) => {
    expect(thinkingPreview(text)).toBe(expected);
  });
});

type Result = { markdown: string };
const state = (fields: Partial<AiDocumentState<Result>>): AiDocumentState<Result> => ({ ...emptyAiState<Result>(), ...fields });
const SELECTION = { provider_id: 'kestrovale', model_id: 'deepseek-flash' };

describe('AI state controller', () => {
  let mock: MockTransport;
  let toasts: string[] = [];
  let stop = () => undefined as void;
  let answers: (() => unknown)[] = [];
  let controller: AiStateController<Result>;
  const reads = () => mock.calls.filter((c) => c.cmd === 'get_ai_content_state').length;

  beforeEach(async () => {
    await translationsIn('en');
    toast.dismiss();
    toasts = [];
    answers = [];
    stop = useToastStore.subscribe((s) => {
      if (s.current?.kind === 'error') toasts.push(s.current.message);
    });
    mock = useMock({
      get_ai_content_state: () => (answers.shift() ?? (() => state({})))(),
      start_ai_generation: () => state({ is_generating: true }),
    });
    controller = new AiStateController<Result>('task-1', {
      read: 'get_ai_content_state',
      start: 'start_ai_generation',
      startArgs: () => ({ speakerLabel: 'Speaker' }),
    });
  });
  afterEach(() => {
    controller.unmount();
    stop();
  });

  it('reads on mount and again on a change event for its own task only', async () => {
    await controller.mount();
    expect(controller.snapshot().loading).toBe(false);
    mock.emit('ai-content://changed', { task_id: 'other' });
    mock.emit('ai-content://changed', { task_id: 'task-1' });
    await settle();
    expect(reads()).toBe(2);
  });

  it('a late answer is dropped after a newer read', async () => {
    const slow = deferred<AiDocumentState<Result>>();
    answers = [() => state({ draft: 'fresh' }), () => slow.promise, () => state({ draft: 'newest' })];
    await controller.mount();
    const late = controller.refresh();
    await controller.refresh();
    slow.resolve(state({ draft: 'late' }));
    await late;
    expect(controller.snapshot().state.draft).toBe('newest');
  });

  it('an error is shown once, when a generation seen running ends with it', async () => {
    const failed = state({ error: { code: '416006', message: 'm' } });
    answers = [() => state({ is_generating: true }), () => failed, () => failed];
    await controller.mount();
    mock.emit('ai-content://changed', { task_id: 'task-1' });
    await settle();
    mock.emit('ai-content://changed', { task_id: 'task-1' });
    await settle();
    expect(toasts).toHaveLength(1);
  });

  it('an error stored while the page was away is not shown', async () => {
    answers = [() => state({ error: { code: '416006', message: 'm' } })];
    await controller.mount();
    expect(toasts).toEqual([]);
  });

  it('a second click while a start is in flight starts nothing; the start carries the speaker label', async () => {
    const start = deferred<unknown>();
    mock = useMock({ get_ai_content_state: () => state({}), start_ai_generation: () => start.promise });
    await controller.mount();
    const first = controller.generate(SELECTION);
    expect(controller.snapshot().generating).toBe(true);
    await controller.generate(SELECTION);
    start.resolve(null);
    await first;
    const starts = mock.calls.filter((c) => c.cmd === 'start_ai_generation');
    expect(starts.map((c) => c.args)).toEqual([{ taskId: 'task-1', selection: SELECTION, speakerLabel: 'Speaker' }]);
    expect(controller.snapshot().generating).toBe(false);
  });

  it('a failed start shows its text and reads again', async () => {
    mock = useMock({
      get_ai_content_state: () => state({}),
      start_ai_generation: () => {
        throw { code: '416006', message: 'm' };
      },
    });
    await controller.mount();
    await controller.generate(SELECTION);
    expect(toasts).toHaveLength(1);
    expect(mock.calls.filter((c) => c.cmd === 'get_ai_content_state')).toHaveLength(2);
  });

  it('a failed read keeps the previous state and reports the query error; retry reads again', async () => {
    answers = [
      () => state({ draft: 'kept' }),
      () => {
        throw { code: '416001', message: 'm' };
      },
    ];
    await controller.mount();
    await controller.refresh();
    expect(controller.snapshot().state.draft).toBe('kept');
    expect(controller.snapshot().queryError).not.toBeNull();
    await controller.retry();
    expect(controller.snapshot().queryError).toBeNull();
  });
});
