import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { MockTransport } from '../../src/bridge/bridge';
import { useNavigationStatus } from '../../src/layout/layout_store';
import type { UpdateRecord } from '../../src/services/platform';
import { useToastStore } from '../../src/services/toast';
import { useTranscriptionStore } from '../../src/stores/transcription_store';
import AppUpdateGuard, { progressText, releaseDateText } from '../../src/update/AppUpdateGuard';
import UpdateSettings from '../../src/update/UpdateSettings';
import { noteLines, progressRecord, useUpdateStore } from '../../src/update/update_store';
import { deferred, renderAt, settle, unmount } from './render';
import { translationsIn, useMock } from './setup';
import { task } from './task_fixtures';

const initial = useUpdateStore.getState();

const release = (extra: Partial<UpdateRecord> = {}): UpdateRecord => ({
  currentVersion: '0.5.1',
  version: '0.6.0',
  date: '2025-03-01T08:00:00Z',
  body: 'Faster imports\n  - fixed the export  \n\n',
  rawJson: { version: '0.6.0' },
  rid: 7,
  ...extra,
});

let mock: MockTransport;

function logs(): string[] {
  return mock.calls.filter((c) => c.cmd === 'plugin:log|log').map((c) => String(c.args.message));
}
const calls = (cmd: string) => mock.calls.filter((c) => c.cmd === cmd);

/** Answers for a flow that succeeds unless a test replaces one. */
function installMock(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  mock = useMock({
    get_software_update_settings: () => ({ check_on_startup_enabled: true }),
    'plugin:updater|check': () => release(),
    'plugin:resources|close': () => null,
    list_active_tasks: () => [],
    'plugin:updater|download_and_install': (args) => {
      const channel = String(args.channel);
      mock.emit(channel, { event: 'Started', data: { contentLength: 1000 } });
      mock.emit(channel, { event: 'Progress', data: { chunkLength: 495 } });
      mock.emit(channel, { event: 'Progress', data: { chunkLength: 505 } });
      mock.emit(channel, { event: 'Finished' });
      return null;
    },
    'plugin:process|restart': () => null,
    ...extra,
  });
}

beforeAll(async () => {
  useMock();
  await translationsIn('en');
});

beforeEach(() => {
  useUpdateStore.setState(initial, true);
  useTranscriptionStore.setState({ activeTasks: [] });
  useNavigationStatus.setState({ recording: 'idle', activeTaskCount: 0 });
  useToastStore.setState({ current: null });
  installMock();
});

afterEach(async () => {
  await unmount();
});

describe('progress record', () => {
  it.each([
    [495, 1000, 50], // 49.5 % rounds up
    [0, 1000, 0],
    [1000, 1000, 100],
    [1500, 1000, 100], // never above 100
    [10, null, null], // no length
    [10, 0, null], // a length of 0 is no length
    [10, -5, null],
  ])('%d of %s gives %s', (bytes, length, percent) => {
    expect(progressRecord(bytes, length)).toEqual({ downloadedBytes: bytes, contentLength: length, percent });
  });

  it('shows the percentage, else the amount, else 0 %', () => {
    expect(progressText(progressRecord(495, 1000))).toBe('50%');
    expect(progressText(progressRecord(3.5 * 1024 * 1024, null))).toBe('3.5 MB');
    expect(progressText(null)).toBe('0%');
  });

  it('"Finished" sets the count to the length', async () => {
    installMock({
      'plugin:updater|download_and_install': (args) => {
        mock.emit(String(args.channel), { event: 'Started', data: { contentLength: 1000 } });
        mock.emit(String(args.channel), { event: 'Progress', data: { chunkLength: 300 } });
        mock.emit(String(args.channel), { event: 'Finished' });
        expect(useUpdateStore.getState().progress).toEqual({ downloadedBytes: 1000, contentLength: 1000, percent: 100 });
        return null;
      },
    });
    useUpdateStore.setState({ update: release(), phase: 'available' });
    await useUpdateStore.getState().downloadAndInstall();
    expect(useUpdateStore.getState().phase).toBe('ready');
    expect(useUpdateStore.getState().progress).toEqual({ downloadedBytes: 1000, contentLength: 1000, percent: 100 });
  });
});

describe('release notes and dates', () => {
  it.each([
    ['Faster imports\n  - fixed the export  \n\n\n   \nNew icon', ['Faster imports', '- fixed the export', 'New icon']],
    ['  one line only  ', ['one line only']],
    ['\r\nfirst\r\n second \r\n', ['first', 'second']],
    ['', []],
    [null, []],
  ])('%j gives %j', (body, lines) => {
    expect(noteLines(body)).toEqual(lines);
  });

  it('writes a date in the language form, and a text that is no date as it is', () => {
    expect(releaseDateText('2025-03-01T08:00:00Z', 'en')).toBe(new Intl.DateTimeFormat('en').format(new Date('2025-03-01T08:00:00Z')));
    expect(releaseDateText('next spring', 'en')).toBe('next spring');
  });
});

describe('checkOnStartup', () => {
  it('checks nothing when the setting is off', async () => {
    installMock({ get_software_update_settings: () => ({ check_on_startup_enabled: false }) });
    await useUpdateStore.getState().checkOnStartup();
    expect(calls('plugin:updater|check')).toHaveLength(0);
    expect(logs()).toContain('[app][ui] update_startup_check_skipped reason=setting_disabled');
    expect(useUpdateStore.getState().isChecking).toBe(false);
  });

  it('checks nothing when the setting cannot be read', async () => {
    installMock({
      get_software_update_settings: () => {
        throw { code: '412900', message: 'read failed' };
      },
    });
    await useUpdateStore.getState().checkOnStartup();
    expect(calls('plugin:updater|check')).toHaveLength(0);
    expect(logs().some((l) => l.startsWith('[app][ui] update_startup_setting_read_failed error='))).toBe(true);
    expect(useUpdateStore.getState().isChecking).toBe(false);
  });

  it('installs a found release at once and restarts, once per page load', async () => {
    await useUpdateStore.getState().checkOnStartup();
    const s = useUpdateStore.getState();
    expect(s.phase).toBe('ready');
    expect(s.isDialogOpen).toBe(true);
    expect(calls('plugin:process|restart')).toHaveLength(1);
    expect(logs()).toContain('[app][ui] update_available source=startup version=0.6.0');
    expect(logs()).toContain('[app][ui] update_installed version=0.6.0');
    await useUpdateStore.getState().checkOnStartup();
    expect(calls('get_software_update_settings')).toHaveLength(1);
    expect(calls('plugin:updater|check')).toHaveLength(1);
  });

  it('a second mount of the dialog checks nothing', async () => {
    installMock({ 'plugin:updater|check': () => null });
    await renderAt(<AppUpdateGuard />);
    await settle();
    await unmount();
    await renderAt(<AppUpdateGuard />);
    await settle();
    expect(calls('plugin:updater|check')).toHaveLength(1);
    expect(logs()).toContain('[app][ui] update_startup_check_no_update');
  });

  it('logs a failed check and shows nothing', async () => {
    installMock({
      'plugin:updater|check': () => {
        throw 'dns error: no such host';
      },
    });
    await useUpdateStore.getState().checkOnStartup();
    expect(useUpdateStore.getState().isDialogOpen).toBe(false);
    expect(logs()).toContain('[app][ui] update_startup_check_failed error=dns_error:_no_such_host');
    expect(useToastStore.getState().current).toBeNull();
  });
});

describe('checkManually', () => {
  it('is "disabled" while a check runs', async () => {
    const answer = deferred<UpdateRecord | null>();
    installMock({ 'plugin:updater|check': () => answer.promise });
    const first = useUpdateStore.getState().checkManually();
    expect(await useUpdateStore.getState().checkManually()).toBe('disabled');
    answer.resolve(null);
    expect(await first).toBe('none');
  });

  it('"available" opens the dialog; "none" releases the handle', async () => {
    expect(await useUpdateStore.getState().checkManually()).toBe('available');
    expect(useUpdateStore.getState()).toMatchObject({ phase: 'available', isDialogOpen: true });
    expect(logs()).toContain('[app][ui] update_available source=manual version=0.6.0');
    installMock({ 'plugin:updater|check': () => null });
    expect(await useUpdateStore.getState().checkManually()).toBe('none');
    await settle();
    expect(calls('plugin:resources|close').map((c) => c.args)).toEqual([{ rid: 7 }]);
    expect(useUpdateStore.getState()).toMatchObject({ update: null, phase: 'idle', isDialogOpen: false });
  });

  it.each([
    ['tls error: certificate verify failed', 'tls error: certificate verify failed'],
    ['   ', 'Failed to check for updates'],
    ['', 'Failed to check for updates'],
  ])('a failure %j fails with %j', async (thrown, text) => {
    installMock({
      'plugin:updater|check': () => {
        throw thrown;
      },
    });
    await expect(useUpdateStore.getState().checkManually()).rejects.toThrow(text);
    expect(logs()).toContain(`[app][ui] update_manual_check_failed error=${text.replace(/\s+/g, '_')}`);
    expect(useUpdateStore.getState().isChecking).toBe(false);
  });
});

describe('downloadAndInstall', () => {
  beforeEach(() => {
    useUpdateStore.setState({ update: release(), phase: 'available', isDialogOpen: true });
  });

  it.each(['recording', 'paused'] as const)('refuses while a recording is %s', async (state) => {
    useNavigationStatus.setState({ recording: state });
    await useUpdateStore.getState().downloadAndInstall();
    expect(useToastStore.getState().current).toMatchObject({ kind: 'error', message: 'Stop the recording before updating.' });
    expect(useUpdateStore.getState().phase).toBe('available');
    expect(calls('plugin:updater|download_and_install')).toHaveLength(0);
  });

  it.each([
    [0, 'Unable to confirm current transcription task status; try again shortly.'],
    [2, '2 transcription tasks are running. Wait for them to finish before updating.'],
  ])('a failed count with %d known tasks refuses', async (known, text) => {
    useTranscriptionStore.setState({ activeTasks: Array.from({ length: known }, (_, i) => task(`t${i}`)) });
    installMock({
      list_active_tasks: () => {
        throw { code: '400900', message: 'state missing' };
      },
    });
    await useUpdateStore.getState().downloadAndInstall();
    expect(useUpdateStore.getState()).toMatchObject({ phase: 'available', error: text });
    expect(logs().some((l) => l.startsWith('[app][ui] update_active_task_check_failed'))).toBe(true);
    expect(calls('plugin:updater|download_and_install')).toHaveLength(0);
  });

  it('one failed task counts', async () => {
    installMock({ list_active_tasks: () => [task('a', { status: 'failed' })] });
    await useUpdateStore.getState().downloadAndInstall();
    expect(useUpdateStore.getState()).toMatchObject({
      phase: 'available',
      error: '1 transcription task is running. Wait for it to finish before updating.',
    });
    expect(useTranscriptionStore.getState().activeTasks.map((t) => t.id)).toEqual(['a']);
  });

  it('shows the progress state while the tasks are counted', async () => {
    const answer = deferred<unknown[]>();
    installMock({ list_active_tasks: () => answer.promise });
    const run = useUpdateStore.getState().downloadAndInstall();
    expect(useUpdateStore.getState()).toMatchObject({
      phase: 'downloading',
      progress: { downloadedBytes: 0, percent: 0 },
    });
    await useUpdateStore.getState().downloadAndInstall(); // the phase keeps a second one out
    answer.resolve([]);
    await run;
    expect(calls('plugin:updater|download_and_install')).toHaveLength(1);
  });

  it.each([
    ['signature does not verify', 'signature does not verify'],
    [' ', 'Failed to download the update'],
  ])('a failure %j shows %j', async (thrown, text) => {
    installMock({
      'plugin:updater|download_and_install': () => {
        throw thrown;
      },
    });
    await useUpdateStore.getState().downloadAndInstall();
    expect(useUpdateStore.getState()).toMatchObject({ phase: 'available', error: text });
    expect(logs()).toContain(`[app][ui] update_install_failed version=0.6.0 error=${text.replace(/\s+/g, '_')}`);
  });
});

describe('dismissDialog and relaunch', () => {
  it('releases at "available", does nothing while downloading', async () => {
    useUpdateStore.setState({ update: release(), phase: 'downloading', isDialogOpen: true });
    await useUpdateStore.getState().dismissDialog();
    expect(useUpdateStore.getState().isDialogOpen).toBe(true);
    expect(calls('plugin:resources|close')).toHaveLength(0);
    useUpdateStore.setState({ phase: 'available' });
    await useUpdateStore.getState().dismissDialog();
    expect(useUpdateStore.getState()).toMatchObject({ update: null, phase: 'idle', isDialogOpen: false });
    expect(calls('plugin:resources|close').map((c) => c.args)).toEqual([{ rid: 7 }]);
  });

  it('logs a failed release', async () => {
    installMock({
      'plugin:resources|close': () => {
        throw 'no resource with id 7';
      },
    });
    useUpdateStore.setState({ update: release(), phase: 'available', isDialogOpen: true });
    await useUpdateStore.getState().dismissDialog();
    expect(logs()).toContain('[app][ui] update_resource_close_failed error=no_resource_with_id_7');
  });

  it.each([
    ['exec failed', 'exec failed'],
    ['', 'Failed to restart the app'],
  ])('a restart failure %j shows %j and reopens the dialog', async (thrown, text) => {
    installMock({
      'plugin:process|restart': () => {
        throw thrown;
      },
    });
    useUpdateStore.setState({ update: release(), phase: 'ready', isDialogOpen: false });
    await useUpdateStore.getState().relaunch();
    expect(useUpdateStore.getState()).toMatchObject({ error: text, isDialogOpen: true });
  });

  it('never restarts while the task table holds tasks', async () => {
    installMock({ list_active_tasks: () => [task('late')] });
    useUpdateStore.setState({ update: release(), phase: 'ready', isDialogOpen: false });
    await useUpdateStore.getState().relaunch();
    expect(calls('plugin:process|restart')).toHaveLength(0);
    expect(useUpdateStore.getState()).toMatchObject({
      isDialogOpen: true,
      error: '1 transcription task is running. Wait for it to finish before updating.',
    });
    useNavigationStatus.setState({ recording: 'paused' });
    installMock();
    await useUpdateStore.getState().relaunch();
    expect(calls('plugin:process|restart')).toHaveLength(0);
    expect(useToastStore.getState().current?.message).toBe('Stop the recording before updating.');
  });
});

describe('the dialog and the settings card', () => {
  const text = (host: HTMLElement, id: string) => host.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;

  it('shows the release, its notes as text, and the footer by phase', async () => {
    installMock({ 'plugin:updater|check': () => null });
    useUpdateStore.setState({
      update: release({ body: '<b>bold?</b>\n <img src=x onerror=alert(1)> \n\nsecond' }),
      phase: 'available',
      isDialogOpen: true,
    });
    useTranscriptionStore.setState({ activeTasks: [task('a'), task('b')] });
    const { host } = await renderAt(<AppUpdateGuard />);
    await settle();
    expect(text(host, 'update-new-version')).toBe('New version 0.6.0 available');
    expect(text(host, 'update-current-version')).toBe(`Current version 0.5.1 · ${releaseDateText('2025-03-01T08:00:00Z', 'en')}`);
    const notes = host.querySelector('[data-testid="update-notes"]')!;
    expect(notes.querySelector('p.font-semibold')?.textContent).toBe('<b>bold?</b>');
    expect([...notes.querySelectorAll('li')].map((l) => l.textContent)).toEqual(['<img src=x onerror=alert(1)>', 'second']);
    expect(notes.querySelector('img, b')).toBeNull();
    expect(text(host, 'update-active-tasks')).toBe(
      '2 transcription tasks are running. Wait for them to finish before installing the update.',
    );
    expect(text(host, 'update-install')).toBe('Update now');
    expect(host.querySelector('[data-testid="update-close"]')).not.toBeNull();

    await act(async () => useUpdateStore.setState({ phase: 'downloading', progress: progressRecord(200, null) }));
    expect(host.querySelector('[data-testid="update-close"]')).toBeNull();
    expect((host.querySelector('[data-testid="update-later"]') as HTMLButtonElement).disabled).toBe(true);
    expect(text(host, 'update-install')).toBe('Updating');
    expect(text(host, 'update-progress-text')).toBe('200 B');
    expect((host.querySelector('[data-testid="update-progress-bar"]') as HTMLElement).style.width).toBe('10%');

    await act(async () =>
      useUpdateStore.setState({ phase: 'ready', progress: progressRecord(1000, 1000), update: release({ body: null }) }),
    );
    expect(text(host, 'update-installed')).toBe('The update is installed and will take effect after restart.');
    expect(host.querySelector('[data-testid="update-active-tasks"]')).toBeNull();
    expect(host.querySelector('[data-testid="update-ready-to-install"]')).toBeNull();
    expect(text(host, 'update-restart')).toBe('Restart to finish');
    expect(host.querySelector('[data-testid="update-icon"]')?.getAttribute('data-icon')).toBe('check');
  });

  it('shows "readyToInstall" without notes, and a date that is not one as written', async () => {
    installMock({ 'plugin:updater|check': () => null });
    useUpdateStore.setState({ update: release({ body: ' \n ', date: 'soon' }), phase: 'available', isDialogOpen: true });
    const { host } = await renderAt(<AppUpdateGuard />);
    await settle();
    expect(text(host, 'update-ready-to-install')).toBe('A new version is ready to download and install.');
    expect(text(host, 'update-current-version')).toBe('Current version 0.5.1 · soon');
  });

  it('labels its button by phase and toasts the outcome of a check', async () => {
    installMock({ 'plugin:updater|check': () => null });
    const { host } = await renderAt(<UpdateSettings />);
    const button = () => host.querySelector('[data-testid="update-check"]') as HTMLButtonElement;
    expect(button().textContent).toBe('Check for updates');
    const sw = host.querySelector('[data-testid="auto-update-switch"]') as HTMLButtonElement;
    expect(sw.getAttribute('aria-checked')).toBe('true');
    expect(sw.disabled).toBe(true);
    expect(sw.getAttribute('aria-label')).toBe('Toggle automatic updates');
    await act(async () => button().click());
    await settle();
    expect(useToastStore.getState().current).toMatchObject({ kind: 'success', message: "You're up to date" });

    installMock({
      'plugin:updater|check': () => {
        throw 'dns error: updates.kestrovale.app';
      },
    });
    await act(async () => button().click());
    await settle();
    expect(useToastStore.getState().current).toMatchObject({ kind: 'error', message: 'dns error: updates.kestrovale.app' });

    for (const [state, label, disabled] of [
      [{ isChecking: true }, 'Checking', true],
      [{ isChecking: false, phase: 'downloading' }, 'Updating', true],
      [{ phase: 'ready', update: release() }, 'Restart to finish', false],
    ] as const) {
      await act(async () => useUpdateStore.setState(state));
      expect(button().textContent).toBe(label);
      expect(button().disabled).toBe(disabled);
    }
    installMock();
    await act(async () => button().click());
    await settle();
    expect(calls('plugin:process|restart')).toHaveLength(1);
    expect(calls('set_update_check_on_startup_enabled')).toHaveLength(0);
  });
});
