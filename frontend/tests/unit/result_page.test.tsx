import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import ResultPage, { closeTarget } from '../../src/pages/ResultPage';
import { splitNameText } from '../../src/result/SpeakerPopover';
import { copyText } from '../../src/result/copy_text';
import { useToastStore } from '../../src/services/toast';
import { buildParagraphs } from '../../src/transcript/paragraphs';
import type { TranscriptionResult } from '../../src/transcript/types';
import { deferred, renderAt, settle, unmount } from './render';
import { translationsIn, useMock } from './setup';

const result = (): TranscriptionResult => ({
  task_id: 't1',
  file_path: '/media/a b#1.wav',
  file_name: 'a b#1.wav',
  file_kind: 'audio',
  file_size: 10,
  created_at_ms: 0,
  completed_at_ms: 1,
  segments: [
    { id: 1, start_ms: 0, end_ms: 1000, speaker: 1, speaker_name: null, text: 'hello' },
    { id: 2, start_ms: 1000, end_ms: 2000, speaker: 1, speaker_name: null, text: 'world' },
    { id: 3, start_ms: 9000, end_ms: 9500, speaker: 2, speaker_name: null, text: 'bye' },
  ],
});

function base(extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  return useMock({
    get_transcription_result: () => result(),
    allow_source_playback: () => '/media/a b#1.wav',
    check_default_model: () => ({ default_asr_model_id: 'other' }),
    list_history: () => [],
    track_event: () => null,
    ...extra,
  });
}

const open = async () => {
  await renderAt(<ResultPage />, '/history/t1', 'history/:taskId', { from: '/' });
  await settle(8);
};
const paragraph = (i: number) => document.querySelector<HTMLElement>(`[data-paragraph-index="${i}"]`)!;
const key = (el: HTMLElement, k: string, composing = false) =>
  act(async () => {
    el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, isComposing: composing }));
  });
const type = async (el: HTMLElement, text: string) => {
  await act(async () => el.focus());
  el.textContent = text;
};
const blur = async (el: HTMLElement) => {
  await act(async () => el.blur());
  await settle();
};

beforeAll(async () => {
  useMock();
  await translationsIn('en');
});
beforeEach(() => useToastStore.setState({ current: null }));
afterEach(unmount);

describe('result page: the model hint', () => {
  const hint = () => document.querySelector<HTMLElement>('[data-testid="model-hint"]');
  const hintCase = (defaultModel: string | Error, records: number | Error) =>
    base({
      check_default_model: () => {
        if (defaultModel instanceof Error) throw { code: '411001', message: defaultModel.message };
        return { default_asr_model_id: defaultModel };
      },
      list_history: () => {
        if (records instanceof Error) throw { code: '400900', message: records.message };
        return Array.from({ length: records }, (_, i) => ({ task_id: `r${i}` }));
      },
    });
  it.each([
    ['SenseVoice, no record yet', 'sensevoice-small', 0, true],
    ['SenseVoice, three records', 'sensevoice-small', 3, true],
    ['SenseVoice, four records', 'sensevoice-small', 4, false],
    ['Qwen3-ASR 0.6B already the default', 'qwen3-asr-0.6b-q6-k', 0, false],
    ['another default', 'whisper-small-q5-1', 0, false],
    ['the default check fails', new Error('unknown model'), 0, false],
    ['the history fails', 'sensevoice-small', new Error('internal'), false],
  ] as const)('%s', async (_, model, records, shown) => {
    const t = hintCase(model, records);
    await open();
    expect(hint() !== null).toBe(shown);
    // The two calls it needs, and nothing else of the model service.
    expect(t.calls.filter((c) => c.cmd === 'get_model_state')).toEqual([]);
  });

  it('suggests Qwen3-ASR 0.6B; "Switch model" opens the models page, the close button hides it', async () => {
    hintCase('sensevoice-small', 0);
    const { router } = await renderAt(<ResultPage />, '/history/t1', 'history/:taskId', { from: '/' });
    await settle(8);
    expect(hint()!.querySelector('span')!.textContent).toBe('Not accurate enough? Try Qwen3-ASR 0.6B: more accurate, but slower.');
    await act(async () => hint()!.querySelector<HTMLButtonElement>('[aria-label="Hide hint"]')!.click());
    expect(hint()).toBeNull();
    await unmount();

    hintCase('sensevoice-small', 0);
    const second = await renderAt(<ResultPage />, '/history/t1', 'history/:taskId', { from: '/' });
    await settle(8);
    const buttons = [...hint()!.querySelectorAll('button')];
    expect(buttons.map((b) => b.textContent)).toEqual(['Switch model', '✕']);
    await act(async () => buttons[0].click());
    expect(second.router.state.location.pathname).toBe('/settings/models');
    expect(router.state.location.pathname).toBe('/history/t1');
  });
});

describe('result page', () => {
  it('shows paragraphs with labels, times and the player source for the whole path', async () => {
    base();
    await open();
    expect([...document.querySelectorAll('[data-testid="paragraph"] p')].map((p) => p.textContent)).toEqual(['hello world', 'bye']);
    expect([...document.querySelectorAll('[data-testid="speaker-label"]')].map((b) => b.textContent)).toEqual(['Speaker 1', 'Speaker 2']);
    expect(document.querySelector('audio')!.getAttribute('src')).toBe('asset://localhost/%2Fmedia%2Fa%20b%231.wav');
    expect(document.querySelector('audio')!.getAttribute('preload')).toBe('metadata');
  });

  it('keys during a composition do nothing; Enter after it saves', async () => {
    const t = base({ update_transcription_segment_texts: () => null });
    await open();
    const p = paragraph(0);
    await type(p, 'hello there');
    await key(p, 'Enter', true);
    expect(document.activeElement).toBe(p);
    await key(p, 'Escape', true);
    expect(document.activeElement).toBe(p);
    expect(t.calls.filter((c) => c.cmd === 'update_transcription_segment_texts')).toEqual([]);
    await key(p, 'Enter');
    await settle();
    expect(t.calls.find((c) => c.cmd === 'update_transcription_segment_texts')!.args).toEqual({
      taskId: 't1',
      edits: [{ id: 2, text: 'there' }],
    });
    expect(paragraph(0).textContent).toBe('hello there');
  });

  it('Escape discards the typing', async () => {
    const t = base({ update_transcription_segment_texts: () => null });
    await open();
    await type(paragraph(0), 'typed over');
    await key(paragraph(0), 'Escape');
    await settle();
    expect(paragraph(0).textContent).toBe('hello world');
    expect(t.calls.filter((c) => c.cmd === 'update_transcription_segment_texts')).toEqual([]);
  });

  it('a failed save keeps the typed text and shows the error', async () => {
    base({ update_transcription_segment_texts: () => { throw { code: '410004', message: 'gone' }; } });
    await open();
    await type(paragraph(1), 'bye now');
    await blur(paragraph(1));
    expect(paragraph(1).textContent).toBe('bye now');
    expect(useToastStore.getState().current).toMatchObject({ kind: 'error', message: 'Transcription result does not exist' });
  });

  it('a failed rename (410006) keeps the popover open; a success renames the run', async () => {
    let fail = true;
    const t = base({
      rename_transcription_speaker: (a) => {
        if (fail) throw { code: '410006', message: 'long' };
        return a.segmentIds;
      },
    });
    await open();
    await act(async () => document.querySelector<HTMLElement>('[data-testid="speaker-label"]')!.click());
    const popover = () => document.querySelector('[data-testid="speaker-popover"]');
    expect(popover()!.textContent).toContain('Rename all Speaker 1 to:');
    expect(popover()!.querySelector('strong')!.textContent).toBe('Speaker 1');
    const field = popover()!.querySelector<HTMLInputElement>('input[aria-label="Speaker name"]')!;
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    await act(async () => {
      setValue.call(field, ' Ann ');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await key(field, 'Enter');
    await settle();
    expect(popover()).not.toBeNull();
    expect(useToastStore.getState().current?.message).toBe('Speaker name must be 32 characters or fewer');
    fail = false;
    await key(field, 'Enter');
    await settle();
    expect(popover()).toBeNull();
    expect(t.calls.filter((c) => c.cmd === 'rename_transcription_speaker').at(-1)!.args).toEqual({
      taskId: 't1', segmentIds: [1, 2], name: 'Ann', applyToAll: true,
    });
    expect(document.querySelector('[data-testid="speaker-label"]')!.textContent).toBe('Ann');
  });

  it('a load answer for an earlier task id is dropped; a failure offers Retry', async () => {
    const slow = deferred<unknown>();
    let n = 0;
    base({
      get_transcription_result: () => {
        n += 1;
        if (n === 1) return slow.promise;
        throw { code: '410004', message: 'gone' };
      },
    });
    const { router } = await renderAt(<ResultPage />, '/history/t0', 'history/:taskId');
    await act(async () => router.navigate('/history/t1'));
    slow.resolve(result());
    await settle(8);
    expect(document.querySelector('[data-testid="result-error"]')!.textContent).toContain('Transcription result does not exist');
    expect(document.querySelector('[data-testid="paragraph"]')).toBeNull();
  });

  it('Replace steps past what it wrote («ab» → «xab»: match 3 becomes 4); Replace all is one call, the first match current', async () => {
    const t = base({
      get_transcription_result: () => ({
        ...result(),
        segments: [{ id: 1, start_ms: 0, end_ms: 1000, speaker: 1, speaker_name: null, text: 'ab ab ab ab' }],
      }),
      update_transcription_segment_texts: () => null,
    });
    await open();
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, bubbles: true, cancelable: true }));
    });
    const panel = () => document.querySelector('[data-testid="find-panel"]')!;
    const fill = async (label: string, text: string) => {
      const el = panel().querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(el, text);
        el.dispatchEvent(new Event('input', { bubbles: true }));
      });
    };
    const press = async (el: Element) => {
      await act(async () => (el as HTMLElement).click());
      await settle();
    };
    const button = (text: string) => [...panel().querySelectorAll('button:not([aria-pressed])')].find((b) => b.textContent === text)!;
    const counter = () => panel().querySelector('[data-testid="find-counter"]')!.textContent;
    const updates = () => t.calls.filter((c) => c.cmd === 'update_transcription_segment_texts').map((c) => c.args);

    await fill('Find', 'ab');
    expect(counter()).toBe('1/4');
    await press(panel().querySelector('[aria-label="Next match"]')!);
    await press(panel().querySelector('[aria-label="Next match"]')!);
    expect(counter()).toBe('3/4');
    await press(panel().querySelector('button[aria-pressed]')!);
    await fill('Replace with', 'xab');
    await press(button('Replace'));
    expect(updates()).toEqual([{ taskId: 't1', edits: [{ id: 1, text: 'ab ab xab ab' }] }]);
    expect(counter()).toBe('4/4');

    await fill('Find', 'a');
    await press(panel().querySelector('[aria-label="Next match"]')!);
    expect(counter()).toBe('2/4');
    await fill('Replace with', 'aa');
    await press(button('Replace all'));
    expect(updates()).toEqual([
      { taskId: 't1', edits: [{ id: 1, text: 'ab ab xab ab' }] },
      { taskId: 't1', edits: [{ id: 1, text: 'aab aab xaab aab' }] },
    ]);
    expect(paragraph(0).textContent).toBe('aab aab xaab aab');
    expect(counter()).toBe('1/8');
  });

  it.each([
    ['/', '/'],
    ['/history', '/history'],
    ['/settings', '/history'],
    [undefined, '/history'],
  ])('close from %s goes to %s', (from, to) => {
    expect(closeTarget(from)).toBe(to);
  });

  it('the copy text: start label, speaker, line feed, text; paragraphs apart by a blank line', () => {
    expect(copyText(buildParagraphs(result().segments))).toBe('[00:00] Speaker 1\nhello world\n\n[00:09] Speaker 2\nbye');
  });

  it('the bold name is split out of the text, never parsed', () => {
    expect(splitNameText('Rename all <name>\u2063</name> to:')).toEqual({ before: 'Rename all ', after: ' to:' });
  });
});
