import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { i18n } from '../../src/i18n';
import { MODEL_PRESENTATION } from '../../src/model/model_presentation';
import type { ModelInfo } from '../../src/model/model_types';
import { resetSettingsPage } from '../../src/settings/settings_state';
import { useToastStore } from '../../src/services/toast';
import { deferred, settle } from './render';
import { translationsIn } from './setup';
import { byTestId, callsOf, click, closeSettings, info, modelState, openSettings, progress, settingsHandlers, toastNow } from './settings_fixtures';

const card = (id: string) => document.querySelector(`[data-testid="model-card"][data-model-id="${id}"]`) as HTMLElement;
const inCard = (id: string, test: string) => card(id).querySelector(`[data-testid="${test}"]`) as HTMLButtonElement | null;
const downloads = () => [...document.querySelectorAll('[data-testid="model-download"]')] as HTMLButtonElement[];

// A default that is ready, a second ready model, one to download and one that cannot be.
const DEFAULT = 'sensevoice-small';
const SECOND = 'whisper-small-q5-1';
const MISSING = 'qwen3-asr-0.6b-q6-k';
const BLOCKED = 'whisper-large-v3-turbo-q5-0';
const models = (): ModelInfo[] => [
  info(DEFAULT, { ready: true, files_ready: true, is_default: true }),
  info(SECOND, { ready: true, files_ready: true }),
  info(MISSING),
  info(BLOCKED, { download_available: false }),
];

beforeEach(async () => {
  await translationsIn('en');
  resetSettingsPage();
  useToastStore.setState({ current: null });
});
afterEach(closeSettings);

describe('models page: cards', () => {
  it('the presentation table has the eight catalogue ids', () => {
    expect(Object.keys(MODEL_PRESENTATION)).toEqual([
      'paraformer-large-zh-cn',
      'paraformer-large-en',
      'paraformer-large-zh-cn-contextual',
      'sensevoice-small',
      'qwen3-asr-0.6b-q6-k',
      'qwen3-asr-1.7b-q5-k-m',
      'whisper-small-q5-1',
      'whisper-large-v3-turbo-q5-0',
    ]);
  });

  it.each([
    // id, language, name shown, tags, accuracy, speed, note
    ['paraformer-large-zh-cn', 'en', 'Paraformer Chinese', ['Chinese'], 4, 4.75, null],
    ['paraformer-large-en', 'zh-Hans', 'Paraformer 英文', ['英文'], 4, 4.75, null],
    ['paraformer-large-zh-cn-contextual', 'en', 'catalogue paraformer-large-zh-cn-contextual', ['Chinese'], 4, 4.75, null],
    ['sensevoice-small', 'en', 'SenseVoice', ['Chinese', 'English', 'Japanese', 'Korean', 'Cantonese'], 4, 4.75, null],
    ['qwen3-asr-0.6b-q6-k', 'zh-Hans', 'Qwen3-ASR 0.6B', ['中文', '英文', '方言', '日语', '多语言'], 4.25, 3, '配置要求低，适合大多数电脑'],
    ['qwen3-asr-1.7b-q5-k-m', 'en', 'Qwen3-ASR 1.7B', ['Chinese', 'English', 'Chinese dialects', 'Japanese', 'Multilingual'], 4.5, 2,
      'Needs a capable computer and may fail on lower-end hardware'],
    ['whisper-small-q5-1', 'en', 'Whisper Small', ['English', 'Multilingual'], 3.5, 4, null],
    ['whisper-large-v3-turbo-q5-0', 'en', 'Whisper Large-v3 Turbo', ['English', 'Multilingual'], 4.25, 3,
      'Low requirements, runs on most computers'],
    ['some-new-model', 'en', 'catalogue some-new-model', [], null, null, null],
  ])('%s in %s: name, tags, ratings and note', async (id, language, name, tags, accuracy, speed, note) => {
    await translationsIn(language as 'en' | 'zh-Hans');
    await openSettings('/settings/models', settingsHandlers({ get_model_state: () => modelState([info(id, { is_default: true })]) }));
    expect(inCard(id, 'model-name')!.textContent).toBe(name);
    expect([...card(id).querySelectorAll('[data-testid="model-tags"] li')].map((l) => l.textContent)).toEqual(tags);
    const meters = [...card(id).querySelectorAll('[role="meter"]')] as HTMLElement[];
    const rating = (v: number | null) => (v === null ? i18n.t('models.notRated', { ns: 'settings' }) : i18n.t('models.rating', { ns: 'settings', value: v }));
    expect(meters.map((m) => m.getAttribute('aria-valuetext'))).toEqual([rating(accuracy), rating(speed)]);
    expect(meters.map((m) => [m.getAttribute('aria-valuemin'), m.getAttribute('aria-valuemax')])).toEqual([['0', '5'], ['0', '5']]);
    expect(meters.map((m) => m.getAttribute('aria-valuenow'))).toEqual([accuracy, speed].map((v) => (v === null ? null : String(v))));
    expect(meters.map((m) => (m.firstElementChild as HTMLElement | null)?.style.width ?? null)).toEqual(
      [accuracy, speed].map((v) => (v === null ? null : `${v * 20}%`)),
    );
    expect(inCard(id, 'model-note')?.textContent ?? null).toBe(note);
    await closeSettings();
    await translationsIn('en');
  });

  it('the English rating text', () => {
    expect(i18n.t('models.rating', { ns: 'settings', value: 4.75 })).toBe('Reference rating 4.75 out of 5');
  });

  it('a spinner until the state is known, then the cards in the order of the list and the ratings note', async () => {
    const state = deferred<unknown>();
    await openSettings('/settings/models', settingsHandlers({ get_model_state: () => state.promise }));
    expect(byTestId('models-loading')!.querySelector('[role="status"]')!.getAttribute('aria-label')).toBe('Reading model status');
    expect(byTestId('ratings-note')).toBeNull();
    state.resolve(modelState(models()));
    await settle();
    expect([...document.querySelectorAll('[data-testid="model-card"]')].map((c) => c.getAttribute('data-model-id'))).toEqual([
      DEFAULT, SECOND, MISSING, BLOCKED,
    ]);
    expect(byTestId('ratings-note')!.textContent).toBe(
      'Bars are reference ratings, not measured percentages. Results depend on your device and audio.',
    );
  });

  it('actions: Download for a missing model, Unavailable for one that cannot be, Delete for a ready one, nothing for the ready default', async () => {
    await openSettings('/settings/models', settingsHandlers({ get_model_state: () => modelState(models()) }));
    expect(card(DEFAULT).querySelectorAll('[data-testid="model-download"], [data-testid="model-delete"]')).toHaveLength(0);
    expect(inCard(DEFAULT, 'model-default-badge')!.textContent).toBe('Default');
    expect(inCard(SECOND, 'model-delete')!.getAttribute('aria-label')).toBe('Delete Whisper Small');
    expect(inCard(MISSING, 'model-download')!.textContent).toBe('Download');
    expect(inCard(MISSING, 'model-download')!.disabled).toBe(false);
    expect(inCard(BLOCKED, 'model-download')!.textContent).toBe('Unavailable');
    expect(inCard(BLOCKED, 'model-download')!.disabled).toBe(true);
    expect(inCard(DEFAULT, 'model-select')!.getAttribute('aria-pressed')).toBe('true');
    expect(inCard(SECOND, 'model-select')!.getAttribute('aria-pressed')).toBe('false');
    expect(inCard(SECOND, 'model-select')!.getAttribute('aria-label')).toBe('Select Whisper Small; restart the app to apply');
    expect(inCard(MISSING, 'model-select')).toBeNull();
  });

  it('a ready model is chosen and deleted whatever its download flag says; the flag only matters while it is not ready', async () => {
    const list = [info(DEFAULT, { is_default: true, ready: true, files_ready: true }), info(MISSING, { download_available: false, ready: true, files_ready: true })];
    await openSettings('/settings/models', settingsHandlers({ get_model_state: () => modelState(list) }));
    expect(inCard(MISSING, 'model-select')!.disabled).toBe(false);
    expect(inCard(MISSING, 'model-download')).toBeNull();
    expect(inCard(MISSING, 'model-delete')!.disabled).toBe(false);
    expect(inCard(MISSING, 'model-problem')).toBeNull();
  });

  it.each([
    ['cannot be downloaded', { download_available: false, check_failed: true, files_ready: true }, 'This model is not supported on this platform'],
    ['check failed', { check_failed: true }, 'Model file check failed. Check the files and access permissions.'],
    ['own files present', { files_ready: true }, 'This model is incomplete or corrupted'],
    ['nothing downloaded', {}, null],
    ['ready', { ready: true, files_ready: true, check_failed: true }, null],
    ['ready, not downloadable', { download_available: false, ready: true, files_ready: true }, null],
  ])('under a card (%s)', async (_, flags, text) => {
    await openSettings('/settings/models', settingsHandlers({ get_model_state: () => modelState([info(DEFAULT, { is_default: true, ready: true }), info(MISSING, flags)]) }));
    expect(inCard(MISSING, 'model-problem')?.textContent ?? null).toBe(text);
  });

  it('notices in order: default not ready, then a failed download of a listed model that is not ready', async () => {
    const list = [info(DEFAULT, { is_default: true }), info(MISSING)];
    const { transport } = await openSettings('/settings/models', settingsHandlers({ get_model_state: () => modelState(list) }));
    const notices = () => [...document.querySelectorAll('[data-testid^="notice-"]')].map((n) => n.textContent);
    expect(notices()).toEqual(['The default model is not ready']);
    await act(async () => transport.emit('model://download-event', progress(MISSING, 30, 'failed')));
    await settle();
    expect(notices()).toEqual(['The default model is not ready', 'Model download failed']);
    await act(async () => transport.emit('model://download-event', progress('not-listed', 30, 'failed')));
    await settle();
    expect(notices()).toEqual(['The default model is not ready']);
  });

  it('while a download runs and the list is not known: the phase text and the percentage', async () => {
    const state = deferred<unknown>();
    const { transport } = await openSettings('/settings/models', settingsHandlers({ get_model_state: () => state.promise }));
    await act(async () => transport.emit('model://download-event', progress(MISSING, 37)));
    expect(byTestId('notice-progress')!.textContent).toBe('Downloading model files · 37%');
    state.resolve(modelState(models()));
    await settle();
    expect(byTestId('notice-progress')).toBeNull();
  });
});

describe('models page: actions', () => {
  it('the default card and a card that is not ready send nothing on select; another ready card becomes the default', async () => {
    const after = models().map((m) => ({ ...m, is_default: m.id === SECOND }));
    const { transport } = await openSettings(
      '/settings/models',
      settingsHandlers({ get_model_state: () => modelState(models()), select_default_model: () => modelState(after) }),
    );
    await click(inCard(DEFAULT, 'model-select'));
    await click(card(MISSING));
    expect(callsOf(transport, 'select_default_model')).toEqual([]);
    await click(inCard(SECOND, 'model-select'));
    expect(callsOf(transport, 'select_default_model')).toEqual([{ modelId: SECOND }]);
    expect(inCard(SECOND, 'model-select')!.getAttribute('aria-pressed')).toBe('true');
    expect(inCard(SECOND, 'model-delete')).toBeNull();
    expect(inCard(DEFAULT, 'model-delete')).not.toBeNull();
    expect(toastNow()).toMatchObject({ kind: 'success', message: 'Default model changed; restart the app to apply it' });
  });

  it('a model under download shows its percentage and bar, and disables every other Download, Delete and Select', async () => {
    const { transport } = await openSettings(
      '/settings/models',
      settingsHandlers({ get_model_state: () => modelState([...models(), info('paraformer-large-en')]) }),
    );
    await act(async () => transport.emit('model://download-event', progress(MISSING, 42)));
    expect(inCard(MISSING, 'model-download-percent')!.textContent).toBe('42%');
    expect(inCard(MISSING, 'model-download')!.querySelector('.animate-spin')).not.toBeNull();
    expect((inCard(MISSING, 'model-download-bar')!.firstElementChild as HTMLElement).style.width).toBe('42%');
    expect(downloads().every((b) => b.disabled)).toBe(true);
    expect(inCard(SECOND, 'model-delete')!.disabled).toBe(true);
    expect(inCard(SECOND, 'model-select')!.disabled).toBe(true);
    await click(inCard('paraformer-large-en', 'model-download'));
    expect(callsOf(transport, 'download_model')).toEqual([]);
    // A download of a ready model (the first-run preparation repairing it) shows on that card.
    await act(async () => transport.emit('model://download-event', progress(SECOND, 7)));
    expect(inCard(SECOND, 'model-download-percent')!.textContent).toBe('7%');
    expect(inCard(SECOND, 'model-delete')).toBeNull();
  });

  it('Download sends repair true, shows the percentage from the events, then reads the state and says the model is ready', async () => {
    const done = deferred<unknown>();
    let list = models();
    const { transport } = await openSettings(
      '/settings/models',
      settingsHandlers({ get_model_state: () => modelState(list), download_model: () => done.promise }),
    );
    await click(inCard(MISSING, 'model-download'));
    expect(callsOf(transport, 'download_model')).toEqual([{ modelId: MISSING, repair: true }]);
    expect(inCard(MISSING, 'model-download-percent')!.textContent).toBe('0%');
    expect(downloads().every((b) => b.disabled)).toBe(true);
    await act(async () => transport.emit('model://download-event', progress(MISSING, 64)));
    expect(inCard(MISSING, 'model-download-percent')!.textContent).toBe('64%');
    list = list.map((m) => (m.id === MISSING ? { ...m, ready: true, files_ready: true } : m));
    await act(async () => transport.emit('model://download-event', progress(MISSING, 100, 'completed')));
    done.resolve(null);
    await settle();
    expect(toastNow()).toMatchObject({ kind: 'success', message: 'Model is ready' });
    expect(inCard(MISSING, 'model-delete')).not.toBeNull();
    expect(inCard(MISSING, 'model-download-bar')).toBeNull();
    expect(downloads().filter((b) => !b.disabled)).toHaveLength(0);
  });

  it('a failed download shows the error text, reads the state again and frees Download', async () => {
    const { transport } = await openSettings(
      '/settings/models',
      settingsHandlers({
        get_model_state: () => modelState(models()),
        download_model: () => {
          throw { code: '411008', message: 'offline' };
        },
      }),
    );
    const reads = callsOf(transport, 'get_model_state').length;
    await click(inCard(MISSING, 'model-download'));
    expect(toastNow()).toMatchObject({ kind: 'error', message: i18n.t('411008', { ns: 'errors' }) });
    expect(callsOf(transport, 'get_model_state').length).toBe(reads + 1);
    expect(inCard(MISSING, 'model-download')!.disabled).toBe(false);
  });

  it('Delete asks first; Cancel sends nothing, OK deletes and takes the answered state', async () => {
    let confirm = false;
    const after = models().filter((m) => m.id !== SECOND).concat(info(SECOND));
    const { transport } = await openSettings(
      '/settings/models',
      settingsHandlers({
        get_model_state: () => modelState(models()),
        'plugin:dialog|message': () => confirm,
        delete_model: () => modelState(after),
      }),
    );
    await click(inCard(SECOND, 'model-delete'));
    expect(callsOf(transport, 'plugin:dialog|message')[0]).toEqual({
      message: 'Delete Whisper Small?',
      title: 'Delete model',
      kind: 'warning',
      okButtonLabel: 'Delete model',
      cancelButtonLabel: 'Cancel',
      buttons: undefined,
    });
    expect(callsOf(transport, 'delete_model')).toEqual([]);
    confirm = true;
    await click(inCard(SECOND, 'model-delete'));
    expect(callsOf(transport, 'delete_model')).toEqual([{ modelId: SECOND }]);
    expect(inCard(SECOND, 'model-download')!.textContent).toBe('Download');
    expect(toastNow()).toMatchObject({ kind: 'success', message: 'Model deleted' });
  });

  it('an older model-state answer never replaces a newer one', async () => {
    const slow = deferred<unknown>();
    let reads = 0;
    const after = models().map((m) => ({ ...m, is_default: m.id === SECOND }));
    const { router } = await openSettings(
      '/settings',
      settingsHandlers({
        get_model_state: () => (++reads === 2 ? slow.promise : modelState(models())),
        select_default_model: () => modelState(after),
      }),
    );
    await click(byTestId('row-models'));
    expect(router.state.location.pathname).toBe('/settings/models');
    await click(inCard(SECOND, 'model-select'));
    slow.resolve(modelState(models()));
    await settle();
    expect(inCard(SECOND, 'model-select')!.getAttribute('aria-pressed')).toBe('true');
  });

  it('Back returns to the settings page', async () => {
    const { router } = await openSettings('/settings/models');
    await click(byTestId('models-back'));
    expect(router.state.location.pathname).toBe('/settings');
    expect(byTestId('models-back')).toBeNull();
  });
});
