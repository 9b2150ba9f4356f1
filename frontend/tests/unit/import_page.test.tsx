import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import ImportPage from '../../src/pages/ImportPage';
import { ImportController, SUPPORTED_EXTENSIONS } from '../../src/import/import_controller';
import { useToastStore } from '../../src/services/toast';
import { resetModelPreparation } from '../../src/stores/model_preparation_store';
import { useTranscriptionStore } from '../../src/stores/transcription_store';
import { deferred, renderAt, settle, unmount } from './render';
import { translationsIn, useMock } from './setup';
import { record } from './task_fixtures';

beforeAll(async () => {
  useMock();
  await translationsIn('en');
});
beforeEach(() => {
  useToastStore.setState({ current: null });
  useTranscriptionStore.setState({ activeTasks: [], history: [] });
  resetModelPreparation();
});
afterEach(unmount);

describe('import controller', () => {
  it('a cancelled dialog and an empty drop send nothing', async () => {
    let submitted = 0;
    const t = useMock({ 'plugin:dialog|open': () => null, import_media: () => ({ task_ids: [] }) });
    const c = new ImportController(() => submitted++);
    await c.pick();
    await c.start([]);
    expect(t.calls.filter((x) => x.cmd === 'import_media')).toEqual([]);
    expect(submitted).toBe(0);
  });

  it('opens the dialog with its title, one filter and the 30 extensions in order', async () => {
    const t = useMock({ 'plugin:dialog|open': () => ['/a.wav', '/b.mp3'], import_media: () => ({ task_ids: ['1', '2'] }) });
    let submitted = 0;
    await new ImportController(() => submitted++).pick();
    const open = t.calls.find((x) => x.cmd === 'plugin:dialog|open')!;
    expect(open.args).toEqual({
      options: {
        title: 'Select audio or video files to transcribe',
        multiple: true,
        directory: false,
        filters: [{ name: 'Audio and video files', extensions: [...SUPPORTED_EXTENSIONS] }],
      },
    });
    expect(SUPPORTED_EXTENSIONS).toHaveLength(30);
    expect(t.calls.find((x) => x.cmd === 'import_media')!.args).toEqual({ paths: ['/a.wav', '/b.mp3'] });
    expect(submitted).toBe(1);
  });

  it('a second submission during a pending one sends nothing', async () => {
    const answer = deferred<unknown>();
    const t = useMock({ import_media: () => answer.promise });
    const c = new ImportController(() => undefined);
    const first = c.start(['/a.wav']);
    await c.start(['/b.wav']);
    expect(c.isSubmitting).toBe(true);
    answer.resolve({ task_ids: ['1'] });
    await first;
    expect(t.calls.filter((x) => x.cmd === 'import_media').map((x) => x.args)).toEqual([{ paths: ['/a.wav'] }]);
    expect(c.isSubmitting).toBe(false);
  });

  it.each([
    ['408006', 'No more than 512 tasks can be queued'],
    ['408008', "This file format isn't supported"],
  ])('%s shows its text and stays', async (code, text) => {
    useMock({ import_media: () => { throw { code, message: 'x' }; } });
    let submitted = 0;
    await new ImportController(() => submitted++).start(['/a.wav']);
    expect(useToastStore.getState().current).toMatchObject({ kind: 'error', message: text });
    expect(submitted).toBe(0);
  });
});

describe('import page', () => {
  const handlers = (extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) => ({
    get_speaker_diarization_enabled: () => false,
    get_transcription_language: () => 'en',
    get_default_model_languages: () => ['auto', 'zh', 'en', 'yue', 'ja', 'ko'],
    set_transcription_language: (a: Record<string, unknown>) => a.language,
    set_speaker_diarization_enabled: (a: Record<string, unknown>) => a.enabled,
    ...extra,
  });
  const selects = () => [...document.querySelectorAll('select')] as HTMLSelectElement[];
  const change = async (el: HTMLSelectElement, value: string) => {
    await act(async () => {
      el.value = value;
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
  };

  it('settings are not ready until read; a write takes the setter answer', async () => {
    const read = deferred<unknown>();
    const t = useMock(handlers({ get_speaker_diarization_enabled: () => read.promise }));
    await renderAt(<ImportPage />);
    await settle();
    expect(selects().every((s) => s.disabled)).toBe(true);
    expect(document.querySelector('[data-testid="drop-area"]')!.getAttribute('aria-disabled')).toBe('true');
    read.resolve(true);
    await settle();
    const [language, speakers] = selects();
    expect(language.value).toBe('en');
    expect(speakers.value).toBe('true');
    expect(selects().some((s) => s.disabled)).toBe(false);
    await change(language, 'ja');
    expect(t.calls.find((c) => c.cmd === 'set_transcription_language')!.args).toEqual({ language: 'ja' });
    expect(selects()[0].value).toBe('ja');
  });

  it('a failed write keeps the value and toasts', async () => {
    useMock(handlers({ set_speaker_diarization_enabled: () => { throw { code: '412002', message: 'disk' }; } }));
    await renderAt(<ImportPage />);
    await settle();
    await change(selects()[1], 'true');
    expect(selects()[1].value).toBe('false');
    expect(useToastStore.getState().current?.kind).toBe('error');
  });

  it('an empty language list shows no language select', async () => {
    useMock(handlers({ get_default_model_languages: () => [] }));
    await renderAt(<ImportPage />);
    await settle();
    expect(selects()).toHaveLength(1);
    expect(selects()[0].getAttribute('aria-label')).toBe('Identify speakers');
  });

  it('a stored language the model lacks shows "Auto detect" and writes nothing; the list is read again on a model change', async () => {
    let list = ['auto', 'zh', 'en'];
    const t = useMock(handlers({ get_transcription_language: () => 'ja', get_default_model_languages: () => list }));
    await renderAt(<ImportPage />);
    await settle();
    const language = selects()[0];
    expect(language.value).toBe('auto');
    expect(language.selectedOptions[0].textContent).toBe('Auto detect');
    expect(t.calls.filter((c) => c.cmd === 'set_transcription_language')).toEqual([]);
    list = ['auto', 'ja'];
    await act(async () => t.emit('model://state-changed'));
    await settle();
    expect(selects()[0].value).toBe('ja');
    expect([...selects()[0].options].map((o) => o.textContent)).toEqual(['Auto detect', 'Japanese']);
  });

  it('the 31 language names', async () => {
    const all = ['auto', 'zh', 'en', 'yue', 'ja', 'ko', 'ar', 'de', 'fr', 'es', 'pt', 'id', 'it', 'ru', 'th', 'vi', 'tr', 'hi', 'ms', 'nl', 'sv', 'da', 'fi', 'pl', 'cs', 'fil', 'fa', 'el', 'ro', 'hu', 'mk'];
    useMock(handlers({ get_default_model_languages: () => all }));
    await renderAt(<ImportPage />);
    await settle();
    const names = [...selects()[0].options].map((o) => o.textContent);
    expect(names).toHaveLength(31);
    expect(names.slice(0, 4)).toEqual(['Auto detect', 'Chinese', 'English', 'Cantonese']);
    expect(names.at(-1)).toBe('Macedonian');
  });

  it('the two most recent results: preview, duration and {from: "/"}', async () => {
    useMock(
      handlers({
        get_transcription_result: (a) => {
          if (a.taskId === 'b') throw { code: '410004', message: 'gone' };
          return {
            task_id: a.taskId,
            segments: a.taskId === 'c'
              ? [{ id: 1, start_ms: 0, end_ms: 1000, speaker: null, speaker_name: null, text: ' hi ' }, { id: 2, start_ms: 0, end_ms: 4_500_000, speaker: null, speaker_name: null, text: ' there' }]
              : [],
          };
        },
      }),
    );
    useTranscriptionStore.setState({ history: [record('a', 1), record('c', 3), record('b', 2)] });
    const { router } = await renderAt(<ImportPage />);
    await settle(8);
    const items = [...document.querySelectorAll('[data-testid="recent-item"]')];
    expect(items).toHaveLength(2);
    expect(items.map((i) => i.querySelector('[data-testid="recent-preview"]')!.textContent)).toEqual([
      'hi there',
      'Failed to load transcription content',
    ]);
    expect(items.map((i) => i.querySelector('[data-testid="recent-duration"]')!.textContent)).toEqual(['75:00', '--:--']);
    await act(async () => (items[0] as HTMLElement).click());
    expect(router.state.location.pathname).toBe('/history/c');
    expect(router.state.location.state).toEqual({ from: '/' });
  });

  it('an empty history says so', async () => {
    useMock(handlers());
    await renderAt(<ImportPage />);
    await settle();
    expect(document.querySelector('[data-testid="recent"]')!.textContent).toContain('No recent transcriptions');
  });
});
