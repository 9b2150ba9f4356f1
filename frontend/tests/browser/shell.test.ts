import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { Browser, browserTestsUnavailable, Harness, waitForCall } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED browser tests: ${unavailable}`);

type Probe = {
  firstRender: { lang: string; title: string; text: string } | null;
  shows: { theme: string | null; at: number }[];
  themeChanges: { theme: string | null; at: number }[];
};

const probe = (s: Session) => s.page.evaluate(() => (window as unknown as { __KV_PROBE__: Probe }).__KV_PROBE__);

type Session = { page: Page };
let browser: Browser | null = null;
let harness: Harness | null = null;
let session: Session | null = null;

async function start(options: { osLocale?: string | null; storedLocale?: string; storedTheme?: string; colorScheme?: 'light' | 'dark' }) {
  harness = await Harness.start({ osLocale: options.osLocale });
  if (options.storedLocale !== undefined) {
    expect((await harness.invoke('set_ui_locale', { uiLocale: options.storedLocale })).ok).toBe(true);
  }
  if (options.storedTheme !== undefined) {
    expect((await harness.invoke('set_ui_theme', { uiTheme: options.storedTheme })).ok).toBe(true);
  }
  session = { page: await browser!.open(harness, { colorScheme: options.colorScheme }) };
  await waitForCall(harness, (c) => c.cmd === 'plugin:window|show');
  return { harness, session };
}

afterEach(async () => {
  await session?.page.close();
  await harness?.stop();
  session = null;
  harness = null;
});

describe.skipIf(unavailable !== null)('page shell over the loopback bridge to the core', () => {
  beforeAll(async () => {
    browser = await Browser.launch();
  });
  afterAll(async () => {
    await browser?.close();
  });

  it.each([
    // stored, OS locale, language in use, a navigation text, tray labels
    ['ja', 'en-US', 'ja', '履歴', { mainWindow: 'メインウィンドウ', quit: '終了' }],
    ['system', 'zh-TW', 'zh-Hant', '歷史記錄', { mainWindow: '主視窗', quit: '結束' }],
    ['de', 'ko-KR', 'ko', '기록', { mainWindow: '메인 창', quit: '종료' }],
    ['system', null, 'en', 'History', { mainWindow: 'Main window', quit: 'Quit' }],
  ])(
    'stored %s with OS locale %s: first frame in %s, tray labels translated',
    async (stored, os, language, navText, tray) => {
      const { harness, session } = await start({ storedLocale: stored, osLocale: os });
      const p = await probe(session);
      expect(p.firstRender).not.toBeNull();
      expect(p.firstRender!.lang).toBe(language);
      expect(p.firstRender!.title).toBe('Kestrovale');
      expect(p.firstRender!.text).toContain(navText);
      const calls = await harness.calls();
      const trayCall = calls.find((c) => c.cmd === 'set_tray_menu_labels');
      expect(trayCall?.args).toEqual(tray);
      expect(trayCall?.ok).toBe(true);
      // The preference is read before anything is rendered or labelled.
      const localeRead = calls.find((c) => c.cmd === 'get_ui_locale')!;
      expect(localeRead.seq).toBeLessThan(trayCall!.seq);
    },
  );

  it('switching the language relabels the tray and the page', async () => {
    const { harness, session } = await start({ storedLocale: 'en', osLocale: 'en-US' });
    const now = await session.page.evaluate(() =>
      (window as unknown as { __KV_TEST_HOOKS__: { changeUiLanguage(p: string): Promise<string> } }).__KV_TEST_HOOKS__.changeUiLanguage('zh-Hant'),
    );
    expect(now).toBe('zh-Hant');
    await expect.poll(() => session.page.locator('nav').innerText()).toContain('歷史記錄');
    expect(await session.page.evaluate(() => document.documentElement.lang)).toBe('zh-Hant');
    const trayCalls = (await harness.calls()).filter((c) => c.cmd === 'set_tray_menu_labels');
    expect(trayCalls.map((c) => c.args)).toEqual([
      { mainWindow: 'Main window', quit: 'Quit' },
      { mainWindow: '主視窗', quit: '結束' },
    ]);
  });

  it('the record and account items are named alike in every language', async () => {
    const { session } = await start({ storedLocale: 'en', osLocale: 'en-US' });
    const page = session.page;
    const item = (to: string) => page.locator(`[data-nav="${to}"]`);
    const names = async () => ({
      record: [await item('/recording').getAttribute('aria-label'), await item('/recording').innerText()],
      account: [await item('/profile').getAttribute('aria-label'), await item('/profile').innerText()],
    });
    const rows: [string, string, string][] = [
      // language, "/recording", "/profile"
      ['en', 'Record', 'Account'],
      ['zh-Hans', '录音', '我的'],
      ['zh-Hant', '錄音', '我的'],
      ['ja', '録音', 'アカウント'],
      ['ko', '녹음', '계정'],
    ];
    for (const [language, record, account] of rows) {
      await page.evaluate(
        (l) => (window as unknown as { __KV_TEST_HOOKS__: { changeUiLanguage(p: string): Promise<string> } }).__KV_TEST_HOOKS__.changeUiLanguage(l),
        language,
      );
      await expect.poll(names, { message: language }).toEqual({ record: [record, record], account: [account, account] });
    }
  });

  it.each([
    // stored, OS at start, applied at show, window theme, background at show, then OS dark, then OS light
    ['system', 'light', 'light', null, [240, 242, 244, 255], 'dark', 'light'],
    ['system', 'dark', 'dark', null, [21, 23, 25, 255], 'dark', 'light'],
    ['light', 'dark', 'light', 'light', [240, 242, 244, 255], 'light', 'light'],
    ['dark', 'light', 'dark', 'dark', [21, 23, 25, 255], 'dark', 'dark'],
  ])(
    'stored theme %s, OS %s: shown once after %s is applied; OS changes followed only under system',
    async (stored, os, atShow, windowTheme, background, afterDark, afterLight) => {
      const { harness, session } = await start({ storedTheme: stored, colorScheme: os as 'light' | 'dark', osLocale: 'en-US' });
      const p = await probe(session);
      expect(p.shows).toHaveLength(1);
      expect(p.shows[0].theme).toBe(atShow);
      await waitForCall(harness, (c) => c.cmd === 'plugin:window|set_focus');
      const calls = await harness.calls();
      const index = (cmd: string) => calls.findIndex((c) => c.cmd === cmd);
      const show = calls[index('plugin:window|show')];
      expect(calls[index('get_ui_theme')].done_ms!).toBeLessThanOrEqual(show.at_ms);
      expect(calls[index('plugin:window|set_theme')].args.value).toBe(windowTheme);
      expect(calls[index('plugin:window|set_background_color')].args.value).toEqual(background);
      expect(index('plugin:window|set_theme')).toBeLessThan(index('plugin:window|show'));
      expect(index('plugin:window|set_background_color')).toBeLessThan(index('plugin:window|show'));
      expect(index('plugin:window|show')).toBeLessThan(index('plugin:window|set_focus'));
      expect(calls.filter((c) => c.cmd === 'plugin:window|show')).toHaveLength(1);

      const theme = () => session.page.evaluate(() => document.documentElement.dataset.theme);
      await session.page.emulateMedia({ colorScheme: 'dark' });
      await expect.poll(theme).toBe(afterDark);
      await session.page.emulateMedia({ colorScheme: 'light' });
      await expect.poll(theme).toBe(afterLight);
      // Under "system" the window background follows each change of the OS; otherwise it is set once.
      const expected = stored !== 'system' ? [background[0]] : os === 'light' ? [240, 21, 240] : [21, 240];
      const backgrounds = async () =>
        (await harness.calls())
          .filter((c) => c.cmd === 'plugin:window|set_background_color')
          .map((c) => (c.args.value as number[])[0]);
      await expect.poll(backgrounds).toEqual(expected);
    },
  );

  it('a theme chosen by the user is saved, applied and no longer follows the OS', async () => {
    const { harness, session } = await start({ storedTheme: 'system', colorScheme: 'light', osLocale: 'en-US' });
    await session.page.evaluate(() =>
      (window as unknown as { __KV_TEST_HOOKS__: { setThemePreference(p: string): Promise<void> } }).__KV_TEST_HOOKS__.setThemePreference('dark'),
    );
    expect(await session.page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    expect((await harness.invoke('get_ui_theme')).value).toBe('dark');
    await session.page.emulateMedia({ colorScheme: 'light' });
    expect(await session.page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    const save = (await harness.calls()).find((c) => c.cmd === 'set_ui_theme' && c.args.uiTheme === 'dark');
    expect(save?.ok).toBe(true);
  });

  it('a second toast replaces the first and keeps its own role', async () => {
    const { session } = await start({ storedLocale: 'en', osLocale: 'en-US' });
    const page = session.page;
    type Hooks = { __KV_TEST_HOOKS__: { toast: { error(t: string): number; success(t: string): number } } };
    await page.evaluate(() => (window as unknown as Hooks).__KV_TEST_HOOKS__.toast.error('first failure'));
    const toastBox = page.getByTestId('toast');
    await expect.poll(() => toastBox.count()).toBe(1);
    expect(await toastBox.getAttribute('role')).toBe('alert');
    expect(await toastBox.innerText()).toContain('first failure');
    const firstId = Number(await toastBox.getAttribute('data-toast-id'));
    await page.evaluate(() => (window as unknown as Hooks).__KV_TEST_HOOKS__.toast.success('second done'));
    await expect.poll(() => toastBox.innerText()).toContain('second done');
    expect(await toastBox.count()).toBe(1);
    expect(await toastBox.getAttribute('role')).toBe('status');
    expect(Number(await toastBox.getAttribute('data-toast-id'))).toBe(firstId + 1);
    await page.getByRole('button', { name: 'Close' }).last().click();
    await expect.poll(() => toastBox.count()).toBe(0);
  });

  it('title bar: window buttons reach the shell, resize events re-read the maximised state', async () => {
    const { harness, session } = await start({ storedLocale: 'en', osLocale: 'en-US' });
    const page = session.page;
    const corners = () => page.evaluate(() => document.documentElement.dataset.windowCorners);
    await expect.poll(corners).toBe('rounded');
    await page.getByRole('button', { name: 'Minimize' }).click();
    await waitForCall(harness, (c) => c.cmd === 'plugin:window|minimize');
    // The window is maximised from outside; the page learns it from the resize event.
    await harness.invoke('plugin:window|toggle_maximize', { label: 'main' });
    await harness.emit('window://resized');
    await expect.poll(() => page.getByRole('button', { name: 'Restore' }).count()).toBe(1);
    expect(await corners()).toBe('square');
    await page.getByRole('button', { name: 'Restore' }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Maximize' }).count()).toBe(1);
    await expect.poll(corners).toBe('rounded');
    await page.getByRole('button', { name: 'Collapse navigation' }).click();
    await expect.poll(() => page.locator('nav').evaluate((n) => (n as HTMLElement).style.width)).toBe('56px');
    expect(await page.getByRole('button', { name: 'Expand navigation' }).count()).toBe(1);
    await page.getByRole('button', { name: 'Close' }).first().click();
    await waitForCall(harness, (c) => c.cmd === 'plugin:window|close');
    const mainWindowOnly = (await harness.calls()).filter((c) => c.cmd.startsWith('plugin:window|'));
    expect(mainWindowOnly.every((c) => c.args.label === 'main')).toBe(true);
  });

  it('the page runs only its own scripts: markup that leaks into it runs nothing, and the page itself breaks no rule', async () => {
    const { harness, session } = await start({ storedLocale: 'en', osLocale: 'en-US' });
    const page = session.page;
    const policy = await page.evaluate(
      () => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content') ?? '',
    );
    expect(policy).toContain("script-src 'self'");
    expect(policy).toContain("object-src 'none'");
    // Start-up, a few pages and the settings' theme went by without a refusal.
    for (const nav of ['/history', '/settings', '/mcp', '/']) {
      await page.locator(`[data-nav="${nav}"]`).click();
    }
    const seen = await page.evaluate(() => (window as unknown as { __KV_PROBE__: { violations: string[] } }).__KV_PROBE__.violations);
    expect(seen).toEqual([]);
    // Markup from a leak: an inline script, an inline handler, a script from elsewhere.
    await page.evaluate(() => {
      const w = window as unknown as Record<string, unknown>;
      const box = document.createElement('div');
      box.innerHTML = '<img src="/no-such-image.png" onerror="window.__leaked = 1">';
      document.body.append(box);
      const inline = document.createElement('script');
      inline.textContent = 'window.__leaked = 2';
      document.body.append(inline);
      const foreign = document.createElement('script');
      foreign.src = 'http://127.0.0.2:9/x.js';
      document.body.append(foreign);
      w.__leakProbe = true;
    });
    const violations = () =>
      page.evaluate(() => (window as unknown as { __KV_PROBE__: { violations: string[] } }).__KV_PROBE__.violations);
    await expect.poll(async () => (await violations()).length).toBe(3);
    expect((await violations()).sort()).toEqual(['script-src-attr', 'script-src-elem', 'script-src-elem']);
    expect(await page.evaluate(() => (window as unknown as { __leaked?: number }).__leaked)).toBeUndefined();
    // The page's own code still reaches the bridge.
    const reads = async () => (await harness.calls()).filter((c) => c.cmd === 'get_recording_dir' && c.done_ms !== undefined).length;
    const before = await reads();
    await page.locator('[data-nav="/history"]').click();
    await page.locator('[data-nav="/settings"]').click();
    await expect.poll(reads).toBeGreaterThan(before);
  });
});
