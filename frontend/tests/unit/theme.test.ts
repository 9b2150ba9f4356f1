import { beforeEach, describe, expect, it } from 'vitest';
import { resolveTheme, setThemePreference, startTheme, useThemeStore } from '../../src/theme/theme_store';
import { AppCommandError } from '../../src/services/command';
import { useMock } from './setup';

describe('resolveTheme', () => {
  it.each([
    ['system', false, 'light'],
    ['system', true, 'dark'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
  ] as const)('%s with OS dark=%s is %s', (pref, dark, expected) => {
    expect(resolveTheme(pref, dark)).toBe(expected);
  });
});

describe('setThemePreference', () => {
  beforeEach(() => {
    useThemeStore.setState({ preference: 'system', resolvedTheme: 'light', ready: false, saving: false });
  });

  it('does nothing before the theme is ready or while a save runs', async () => {
    const mock = useMock({ set_ui_theme: (a) => a.uiTheme });
    await setThemePreference('dark');
    useThemeStore.setState({ ready: true, saving: true });
    await setThemePreference('dark');
    expect(mock.calls.filter((c) => c.cmd === 'set_ui_theme')).toEqual([]);
    expect(useThemeStore.getState().preference).toBe('system');
  });

  it('saves, takes the stored answer and applies it', async () => {
    const mock = useMock({
      get_ui_theme: () => 'light',
      set_ui_theme: () => 'dark',
      'plugin:window|set_theme': () => null,
      'plugin:window|set_background_color': () => null,
    });
    await startTheme();
    expect(useThemeStore.getState()).toMatchObject({ ready: true, preference: 'light' });
    await setThemePreference('dark');
    expect(useThemeStore.getState()).toMatchObject({ preference: 'dark', resolvedTheme: 'dark', saving: false });
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(mock.calls.find((c) => c.cmd === 'set_ui_theme')?.args).toEqual({ uiTheme: 'dark' });
    expect(mock.calls.filter((c) => c.cmd === 'plugin:window|set_background_color').at(-1)?.args.value).toEqual([21, 23, 25, 255]);
  });

  it('a failed save reaches the caller, keeps the preference and clears saving', async () => {
    useMock({ set_ui_theme: () => { throw { code: '412002', message: '设置写入失败' }; } });
    useThemeStore.setState({ ready: true, preference: 'light' });
    const err = await setThemePreference('dark').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(AppCommandError);
    expect((err as AppCommandError).code).toBe('412002');
    expect(useThemeStore.getState()).toMatchObject({ preference: 'light', saving: false });
  });

  it('a failed read at start keeps "system" and logs', async () => {
    const mock = useMock({
      get_ui_theme: () => { throw 'state not managed'; },
      'plugin:window|set_theme': () => { throw 'denied'; },
      'plugin:window|set_background_color': () => null,
    });
    await startTheme();
    await new Promise((r) => setTimeout(r, 0));
    expect(useThemeStore.getState()).toMatchObject({ ready: true, preference: 'system' });
    const logs = mock.calls.filter((c) => c.cmd === 'plugin:log|log').map((c) => c.args.message);
    expect(logs).toEqual([
      '[settings][ui] ui_theme_read_failed error=state_not_managed',
      '[app][ui] window_theme_sync_failed error=denied',
    ]);
  });
});
