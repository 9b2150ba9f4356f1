import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { i18n } from '../../src/i18n';
import { movedText, resetSettingsPage, useSettingsPageStore } from '../../src/settings/settings_state';
import { useToastStore } from '../../src/services/toast';
import { useThemeStore } from '../../src/theme/theme_store';
import { deferred, settle } from './render';
import { translationsIn } from './setup';
import {
  byTestId,
  callsOf,
  choose,
  click,
  closeSettings,
  info,
  modelState,
  openSettings,
  progress,
  settingsHandlers,
  toastNow,
} from './settings_fixtures';

const languageSelect = () => byTestId('row-language')!.querySelector('select') as HTMLSelectElement;
const autoStart = () => byTestId('row-auto-start')!.querySelector('button') as HTMLButtonElement;
const analytics = () => byTestId('row-analytics')!.querySelector('[role="switch"]') as HTMLButtonElement;
const pathText = (box: string) => byTestId(box)!.querySelector('[data-testid="path-text"]')!;
const changeButton = (box: string) => [...byTestId(box)!.querySelectorAll('button')].find((b) => b.textContent === 'Change')!;

beforeEach(async () => {
  await translationsIn('en');
  resetSettingsPage();
  useToastStore.setState({ current: null });
  useThemeStore.setState({ preference: 'system', resolvedTheme: 'light', ready: false, saving: false });
});
afterEach(closeSettings);

describe('settings page: start values', () => {
  it.each([['de'], [''], [42], [null], ['ZH-HANS']])('a get_ui_locale answer of %j keeps "Follow system"', async (answer) => {
    await openSettings('/settings', settingsHandlers({ get_ui_locale: () => answer }));
    expect(languageSelect().value).toBe('system');
    expect(languageSelect().selectedOptions[0].textContent).toBe('Follow system');
  });

  it('the options in order, the last five in their own language', async () => {
    await translationsIn('ja');
    await openSettings('/settings');
    expect([...languageSelect().options].map((o) => [o.value, o.textContent])).toEqual([
      ['system', 'システムに従う'],
      ['zh-Hans', '简体中文'],
      ['zh-Hant', '繁體中文'],
      ['en', 'English'],
      ['ja', '日本語'],
      ['ko', '한국어'],
    ]);
  });

  it('the version is "0.5.1" until the shell answers; the switches wait for their reads', async () => {
    const version = deferred<unknown>();
    const general = deferred<unknown>();
    const analyticsRead = deferred<unknown>();
    await openSettings(
      '/settings',
      settingsHandlers({
        'plugin:app|version': () => version.promise,
        get_general_settings: () => general.promise,
        get_analytics_enabled: () => analyticsRead.promise,
      }),
    );
    expect(byTestId('app-version')!.textContent).toBe('Kestrovale v0.5.1');
    expect(autoStart().disabled).toBe(true);
    expect(analytics().getAttribute('aria-checked')).toBe('true');
    expect(analytics().disabled).toBe(true);
    version.resolve('0.6.0');
    general.resolve({ auto_start_enabled: true });
    analyticsRead.resolve(false);
    await settle();
    expect(byTestId('app-version')!.textContent).toBe('Kestrovale v0.6.0');
    expect(autoStart().getAttribute('aria-pressed')).toBe('true');
    expect(autoStart().disabled).toBe(false);
    expect(analytics().getAttribute('aria-checked')).toBe('false');
    expect(analytics().disabled).toBe(false);
  });

  it('a failed start-at-login read clears the loading flag and shows the error text', async () => {
    await openSettings('/settings', settingsHandlers({ get_general_settings: () => { throw { code: '413001', message: 'x' }; } }));
    expect(autoStart().disabled).toBe(false);
    expect(autoStart().getAttribute('aria-pressed')).toBe('false');
    expect(toastNow()).toMatchObject({ kind: 'error', message: i18n.t('413001', { ns: 'errors' }) });
  });

  it('the cards in order, the paths and their placeholders', async () => {
    const dir = deferred<unknown>();
    const state = deferred<unknown>();
    const { host } = await openSettings(
      '/settings',
      settingsHandlers({ get_recording_dir: () => dir.promise, get_model_state: () => state.promise }),
    );
    const cards = [...host.querySelectorAll('[data-testid^="card-"]')].map((c) => c.getAttribute('data-testid'));
    expect(cards).toEqual(['card-general', 'card-models', 'card-ai', 'card-recording', 'card-about']);
    expect(pathText('model-root').textContent).toBe('Reading model location');
    expect(pathText('recording-dir').textContent).toBe('Loading recording location');
    const opens = () => [...host.querySelectorAll('button[aria-label="Open folder"]')] as HTMLButtonElement[];
    expect(opens().map((b) => b.disabled)).toEqual([true, true]);
    dir.resolve('/home/user/Documents/Kestrovale');
    state.resolve(modelState([info('sensevoice-small', { is_default: true, ready: true })], '/data/models'));
    await settle();
    expect(pathText('model-root').textContent).toBe('/data/models');
    expect(pathText('model-root').getAttribute('title')).toBe('/data/models');
    expect(pathText('recording-dir').textContent).toBe('/home/user/Documents/Kestrovale');
    expect(opens().map((b) => b.disabled)).toEqual([false, false]);
  });
});

describe('settings page: language and start at login', () => {
  afterEach(async () => {
    await closeSettings();
    await translationsIn('en');
  });

  it('choosing the current language sends nothing', async () => {
    const { transport } = await openSettings('/settings');
    await choose(languageSelect(), 'en');
    expect(callsOf(transport, 'set_ui_locale')).toEqual([]);
    expect(toastNow()).toBeNull();
  });

  it('a new language shows at once, is saved, switches the page and toasts in the new language', async () => {
    const saved = deferred<unknown>();
    const { transport } = await openSettings('/settings', settingsHandlers({ set_ui_locale: () => saved.promise }));
    await choose(languageSelect(), 'zh-Hans');
    expect(languageSelect().value).toBe('zh-Hans');
    expect(callsOf(transport, 'set_ui_locale')).toEqual([{ uiLocale: 'zh-Hans' }]);
    saved.resolve('zh-Hans');
    await settle(10);
    expect(toastNow()).toMatchObject({ kind: 'success', message: '界面语言已更新' });
    expect(byTestId('row-language')!.textContent).toContain('界面语言');
    expect(callsOf(transport, 'set_tray_menu_labels').at(-1)).toEqual({ mainWindow: '主窗口', quit: '退出' });
  });

  it.each([
    ['language', '412002'],
    ['start at login', '413002'],
  ])('a failed %s write shows the old value again with the error text', async (which, code) => {
    const fail = () => {
      throw { code, message: 'refused' };
    };
    const { transport } = await openSettings(
      '/settings',
      settingsHandlers({ set_ui_locale: fail, set_auto_start_enabled: fail }),
    );
    if (which === 'language') {
      await choose(languageSelect(), 'ko');
      expect(languageSelect().value).toBe('en');
      expect(callsOf(transport, 'set_tray_menu_labels')).toEqual([]);
    } else {
      await click(autoStart());
      expect(autoStart().getAttribute('aria-pressed')).toBe('false');
      expect(autoStart().disabled).toBe(false);
    }
    expect(toastNow()).toMatchObject({ kind: 'error', message: i18n.t(code, { ns: 'errors' }) });
  });

  it('start at login flips at once, drops clicks while saving, then shows what the answer holds', async () => {
    const answer = deferred<unknown>();
    const { transport } = await openSettings('/settings', settingsHandlers({ set_auto_start_enabled: () => answer.promise }));
    await click(autoStart());
    expect(autoStart().getAttribute('aria-pressed')).toBe('true');
    expect(autoStart().disabled).toBe(true);
    await click(autoStart());
    expect(callsOf(transport, 'set_auto_start_enabled')).toEqual([{ enabled: true }]);
    // The system kept the entry off: the answer holds false and that is what shows.
    answer.resolve({ auto_start_enabled: false });
    await settle();
    expect(autoStart().getAttribute('aria-pressed')).toBe('false');
    expect(toastNow()).toMatchObject({ kind: 'success', message: 'Start-at-login setting updated' });
  });

  it('appearance goes through the theme store and toasts', async () => {
    const { transport } = await openSettings(
      '/settings',
      settingsHandlers({
        set_ui_theme: (a) => a.uiTheme,
        'plugin:window|set_theme': () => null,
        'plugin:window|set_background_color': () => null,
      }),
    );
    const select = byTestId('row-appearance')!.querySelector('select') as HTMLSelectElement;
    expect(select.disabled).toBe(true);
    await act(async () => useThemeStore.setState({ ready: true }));
    await choose(select, 'system');
    expect(callsOf(transport, 'set_ui_theme')).toEqual([]);
    await choose(select, 'dark');
    expect(callsOf(transport, 'set_ui_theme')).toEqual([{ uiTheme: 'dark' }]);
    expect(useThemeStore.getState().preference).toBe('dark');
    expect(toastNow()).toMatchObject({ kind: 'success', message: 'Appearance updated' });
  });
});

describe('settings page: folders, about and analytics', () => {
  it.each([
    [0, 'Model location updated'],
    [1, 'Moved 1 model folder'],
    [2, 'Moved 2 model folders'],
  ])('moved %i gives "%s"', async (n, text) => {
    expect(movedText(n)).toBe(text);
  });

  it('a model-folder move shows the overlay with the target, then the moved text, and reads the state again', async () => {
    const moved = deferred<unknown>();
    let root = '/data/models';
    const { transport } = await openSettings(
      '/settings',
      settingsHandlers({
        'plugin:dialog|open': () => '/mnt/big/models',
        change_model_root: () => moved.promise,
        get_model_state: () => modelState([info('sensevoice-small', { is_default: true, ready: true })], root),
      }),
    );
    await click(changeButton('model-root'));
    const dialog = callsOf(transport, 'plugin:dialog|open')[0] as { options: Record<string, unknown> };
    expect(dialog.options).toMatchObject({ title: 'Choose model storage location', directory: true, multiple: false });
    expect(byTestId('migration-overlay')!.textContent).toContain('Moving model folder');
    expect(byTestId('migration-overlay')!.textContent).toContain('Moving existing models to the new storage location.');
    expect(byTestId('migration-target')!.getAttribute('title')).toBe('/mnt/big/models');
    expect(callsOf(transport, 'change_model_root')).toEqual([{ newRoot: '/mnt/big/models' }]);
    root = '/mnt/big/models';
    const reads = callsOf(transport, 'get_model_state').length;
    moved.resolve({ model_root: root, moved_repositories: ['a', 'b'] });
    await settle();
    expect(byTestId('migration-overlay')).toBeNull();
    expect(callsOf(transport, 'get_model_state').length).toBe(reads + 1);
    expect(pathText('model-root').textContent).toBe('/mnt/big/models');
    expect(toastNow()).toMatchObject({ kind: 'success', message: 'Moved 2 model folders' });
  });

  it('a failed move shows the error text and clears the overlay; a cancelled dialog moves nothing', async () => {
    let answer: unknown = '/mnt/x';
    const { transport } = await openSettings(
      '/settings',
      settingsHandlers({
        'plugin:dialog|open': () => answer,
        change_model_root: () => {
          throw { code: '411900', message: 'nested' };
        },
      }),
    );
    await click(changeButton('model-root'));
    expect(byTestId('migration-overlay')).toBeNull();
    expect(toastNow()).toMatchObject({ kind: 'error', message: i18n.t('411900', { ns: 'errors' }) });
    answer = null;
    await click(changeButton('model-root'));
    expect(callsOf(transport, 'change_model_root')).toHaveLength(1);
  });

  it('Change of the model folder is disabled while a download runs', async () => {
    const { transport } = await openSettings('/settings');
    expect(changeButton('model-root').disabled).toBe(false);
    await act(async () => transport.emit('model://download-event', progress('whisper-small-q5-1', 5)));
    expect(changeButton('model-root').disabled).toBe(true);
    await act(async () => transport.emit('model://download-event', progress('whisper-small-q5-1', 100, 'completed')));
    await settle();
    expect(changeButton('model-root').disabled).toBe(false);
  });

  it('the recording folder: the dialog starts at the current path; the stored answer shows', async () => {
    let chosen: unknown = null;
    const { transport } = await openSettings(
      '/settings',
      settingsHandlers({ 'plugin:dialog|open': () => chosen, set_recording_dir: () => '/srv/rec', open_recording_dir: () => null }),
    );
    await click(changeButton('recording-dir'));
    expect(callsOf(transport, 'set_recording_dir')).toEqual([]);
    chosen = '/srv/rec/';
    await click(changeButton('recording-dir'));
    const dialogs = callsOf(transport, 'plugin:dialog|open') as { options: Record<string, unknown> }[];
    expect(dialogs[1].options).toEqual({
      title: 'Choose recording location',
      defaultPath: '/home/user/Documents/Kestrovale',
      directory: true,
      multiple: false,
    });
    expect(callsOf(transport, 'set_recording_dir')).toEqual([{ dir: '/srv/rec/' }]);
    expect(pathText('recording-dir').textContent).toBe('/srv/rec');
    expect(toastNow()).toMatchObject({ kind: 'success', message: 'Recording location updated. New recordings will be saved here.' });
    await click(byTestId('recording-dir')!.querySelector('button[aria-label="Open folder"]'));
    expect(callsOf(transport, 'open_recording_dir')).toEqual([{}]);
  });

  it('the analytics switch writes the opposite value, shows the answer and no toast; a failure toasts', async () => {
    let fail = false;
    const { transport } = await openSettings(
      '/settings',
      settingsHandlers({
        set_analytics_enabled: (a) => {
          if (fail) throw { code: '412002', message: 'x' };
          return a.enabled;
        },
      }),
    );
    await click(analytics());
    expect(callsOf(transport, 'set_analytics_enabled')).toEqual([{ enabled: false }]);
    expect(analytics().getAttribute('aria-checked')).toBe('false');
    expect(toastNow()).toBeNull();
    fail = true;
    await click(analytics());
    expect(analytics().getAttribute('aria-checked')).toBe('false');
    expect(toastNow()).toMatchObject({ kind: 'error', message: i18n.t('412002', { ns: 'errors' }) });
  });

  it('the four about links open the site addresses through the opener', async () => {
    const { transport } = await openSettings('/settings', settingsHandlers({ 'plugin:opener|open_url': () => null }));
    const links = [...byTestId('about-info')!.querySelectorAll('a')];
    expect(links.map((a) => a.textContent)).toEqual(['Website', 'Privacy policy', 'Terms of use', 'Changelog']);
    for (const a of links) await click(a);
    expect(callsOf(transport, 'plugin:opener|open_url')).toEqual([
      { url: 'https://kestrovale.example/' },
      { url: 'https://kestrovale.example/privacy' },
      { url: 'https://kestrovale.example/terms' },
      { url: 'https://kestrovale.example/changelog' },
    ]);
  });

  it('the about rows: the contact dialog opens, and the log export writes to the chosen path', async () => {
    const { transport } = await openSettings(
      '/settings',
      settingsHandlers({ 'plugin:dialog|save': () => '/tmp/logs.txt', export_logs: () => null }),
    );
    await click(byTestId('row-contact'));
    expect(document.querySelector('[role="dialog"]')!.textContent).toContain('Contact details');
    await click(document.querySelector('[role="dialog"] button[aria-label="Close contact dialog"]'));
    await click(byTestId('row-export-logs'));
    const save = callsOf(transport, 'plugin:dialog|save')[0] as { options: Record<string, unknown> };
    expect(save.options).toMatchObject({ title: 'Export logs', filters: [{ name: 'TXT', extensions: ['txt'] }] });
    expect(callsOf(transport, 'export_logs')).toEqual([{ path: '/tmp/logs.txt' }]);
    expect(toastNow()).toMatchObject({ kind: 'success', message: 'Logs exported' });
  });
});

describe('settings page state across its routes', () => {
  it('is read once for /settings and its sub-pages; the model row reads the model state again', async () => {
    const { router, transport } = await openSettings('/settings');
    await click(byTestId('row-models'));
    expect(router.state.location.pathname).toBe('/settings/models');
    expect(callsOf(transport, 'get_model_state')).toHaveLength(2);
    await act(async () => router.navigate('/settings/ai'));
    await act(async () => router.navigate('/settings'));
    await settle();
    expect(callsOf(transport, 'plugin:app|version')).toHaveLength(1);
    expect(callsOf(transport, 'get_general_settings')).toHaveLength(1);
    expect(callsOf(transport, 'get_model_download_progress')).toHaveLength(1);
  });

  it('a progress event that arrives before the polled answer wins over it', async () => {
    const polled = deferred<unknown>();
    const { transport } = await openSettings('/settings', settingsHandlers({ get_model_download_progress: () => polled.promise }));
    await act(async () => transport.emit('model://download-event', progress('whisper-small-q5-1', 40)));
    polled.resolve(progress('whisper-small-q5-1', 10));
    await settle();
    expect(useSettingsPageStore.getState().lastProgress?.progress).toBe(40);
  });

  it('the polled progress counts when no event came first', async () => {
    await openSettings('/settings', settingsHandlers({ get_model_download_progress: () => progress('whisper-small-q5-1', 10) }));
    expect(useSettingsPageStore.getState().lastProgress?.progress).toBe(10);
    expect(changeButton('model-root').disabled).toBe(true);
  });

  it('a completed or failed event reads the model state again', async () => {
    const { transport } = await openSettings('/settings');
    const reads = () => callsOf(transport, 'get_model_state').length;
    expect(reads()).toBe(1);
    await act(async () => transport.emit('model://download-event', progress('m', 50, 'verifying')));
    expect(reads()).toBe(1);
    await act(async () => transport.emit('model://download-event', progress('m', 50, 'failed')));
    await act(async () => transport.emit('model://download-event', progress('m', 100, 'completed')));
    await settle();
    expect(reads()).toBe(3);
  });

  it('after leaving the route, events and late answers are dropped; coming back starts afresh', async () => {
    const state = deferred<unknown>();
    let reads = 0;
    const { router, transport } = await openSettings(
      '/settings',
      settingsHandlers({ get_model_state: () => (++reads === 1 ? state.promise : modelState([])) }),
    );
    await act(async () => router.navigate('/history'));
    await act(async () => transport.emit('model://download-event', progress('whisper-small-q5-1', 30)));
    state.resolve(modelState([info('sensevoice-small', { is_default: true })], '/late'));
    await settle();
    expect(useSettingsPageStore.getState()).toMatchObject({ lastProgress: null, modelState: null });
    await act(async () => router.navigate('/settings/models'));
    await settle();
    expect(useSettingsPageStore.getState().lastProgress).toBeNull();
    expect(useSettingsPageStore.getState().modelState?.model_root).toBe('/data/models');
    expect(callsOf(transport, 'plugin:app|version')).toHaveLength(2);
  });
});
