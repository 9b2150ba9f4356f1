import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { Browser, browserTestsUnavailable, Harness, toastsShown, waitForCall } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED settings page browser tests: ${unavailable}`);

const AUTOSTART_ENTRY = 'com.kestrovale.desktop.desktop';

describe.skipIf(unavailable !== null)('settings page over the loopback bridge to the core', () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;
  let scratch: string;

  beforeAll(async () => {
    browser = await Browser.launch();
  });
  afterAll(async () => {
    await browser?.close();
  });
  beforeEach(async () => {
    scratch = realpathSync(mkdtempSync(join(tmpdir(), 'kv-settings-')));
    harness = await Harness.start({ osLocale: 'en-US' });
    page = await browser.open(harness);
    await waitForCall(harness, (c) => c.cmd === 'plugin:window|show');
    await page.locator('[data-nav="/settings"]').click();
    await page.getByTestId('row-language').waitFor();
  });
  afterEach(async () => {
    await page?.close();
    await harness?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  const toastTexts = async () => (await toastsShown(page)).map((t) => t.text);
  // The toasts shown after `mark()` was taken. The page's start may show failures of commands
  // this core lacks, and one of them may land after the mark: tests look for their own toast.
  let marked = 0;
  const mark = async () => {
    marked = (await toastsShown(page)).length;
  };
  const newToasts = async () => (await toastsShown(page)).slice(marked).map((t) => `${t.kind}: ${t.text}`);
  const pathText = (box: string) => page.getByTestId(box).getByTestId('path-text').innerText();

  // The page area is one scroller shared by every page.
  const pageScrolled = () => page.locator('main[data-page-scroller]').evaluate((m) => m.scrollTop);
  const scrollPageToEnd = () => expect.poll(() => page.locator('main[data-page-scroller]').evaluate((m) => {
    m.scrollTop = m.scrollHeight;
    return m.scrollTop;
  })).toBeGreaterThan(0);
  // Wholly within the page area that is seen.
  const inSight = (testId: string) => page.getByTestId(testId).evaluate((el) => {
    const r = el.getBoundingClientRect();
    const box = el.closest('main')!.getBoundingClientRect();
    return r.top >= box.top && r.bottom <= box.bottom;
  });

  it.each([
    ['Settings, chosen in the sidebar with the Models page scrolled to its end', async () => {
      await page.getByTestId('row-models').click();
      await page.getByTestId('model-list').waitFor();
      await scrollPageToEnd();
      await page.locator('[data-nav="/settings"]').click();
      return 'row-language';
    }],
    ['the Models page, opened from Settings scrolled to its end', async () => {
      await scrollPageToEnd();
      await page.getByTestId('row-models').click();
      return 'model-list';
    }],
  ])('%s, starts at its top', async (_, openPage) => {
    // Small enough that both pages scroll.
    await page.setViewportSize({ width: 640, height: 420 });
    const top = await openPage();
    await page.getByTestId(top).waitFor();
    expect(await pageScrolled()).toBe(0);
    if (top === 'row-language') expect(await inSight('row-language')).toBe(true);
  });

  it('choosing 简体中文 switches the page, toasts in Chinese, relabels the tray and saves "zh-Hans"', async () => {
    await page.getByLabel('Select display language').selectOption('zh-Hans');
    await expect.poll(toastTexts).toContain('界面语言已更新');
    await expect.poll(() => page.locator('h1').innerText()).toBe('设置');
    expect(await page.getByTestId('row-language').innerText()).toContain('界面语言');
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('zh-Hans');
    const tray = (await harness.calls()).filter((c) => c.cmd === 'set_tray_menu_labels');
    expect(tray.at(-1)).toMatchObject({ args: { mainWindow: '主窗口', quit: '退出' }, ok: true });
    expect((await harness.settingsFile()).general.ui_locale).toBe('zh-Hans');
  });

  it('start at login writes the autostart entry in the config folder, and removes it again', async () => {
    const { config } = await harness.folders();
    const entry = join(config, 'autostart', AUTOSTART_ENTRY);
    const toggle = page.getByRole('button', { name: 'Toggle start at login' });
    await expect.poll(() => toggle.isEnabled()).toBe(true);
    expect(await toggle.getAttribute('aria-pressed')).toBe('false');
    expect(existsSync(entry)).toBe(false);

    await mark();
    await toggle.click();
    await expect.poll(newToasts).toContain('success: Start-at-login setting updated');
    expect(await toggle.getAttribute('aria-pressed')).toBe('true');
    expect(readFileSync(entry, 'utf8')).toMatch(/^\[Desktop Entry\]$/m);
    expect(readFileSync(entry, 'utf8')).toMatch(/^Exec=.*kv_bridge_harness/m);
    expect((await harness.settingsFile()).general.auto_start_enabled).toBe(true);

    await expect.poll(() => toggle.isEnabled()).toBe(true);
    await mark();
    await toggle.click();
    await expect.poll(newToasts).toContain('success: Start-at-login setting updated');
    expect(await toggle.getAttribute('aria-pressed')).toBe('false');
    expect(existsSync(entry)).toBe(false);
    expect((await harness.settingsFile()).general.auto_start_enabled).toBe(false);
  });

  it('a chosen folder becomes the recording folder in settings.json; the dialog starts at the old one', async () => {
    await expect.poll(() => pathText('recording-dir')).not.toBe('Loading recording location');
    const before = await pathText('recording-dir');
    await harness.dialog({ open: [scratch] });
    await mark();
    await page.getByTestId('recording-dir').getByRole('button', { name: 'Change' }).click();
    await expect.poll(() => pathText('recording-dir')).toBe(scratch);
    expect((await harness.settingsFile()).general.recording_dir).toBe(scratch);
    expect(await newToasts()).toContain('success: Recording location updated. New recordings will be saved here.');
    const dialog = (await harness.shell()).dialogs.at(-1)!;
    expect(dialog).toMatchObject({ kind: 'open', title: 'Choose recording location', directory: true, multiple: false, defaultPath: before });
  });

  it('Open folder on the recording card makes the shown folder and opens it through the opener', async () => {
    await expect.poll(() => pathText('recording-dir')).not.toBe('Loading recording location');
    const shown = await pathText('recording-dir');
    const open = page.getByTestId('recording-dir').getByRole('button', { name: 'Open folder' });
    await open.click();
    await expect.poll(async () => (await harness.shell()).opened).toEqual([shown]);
    expect(existsSync(shown)).toBe(true);
    // A chosen folder is the one opened from then on.
    await harness.dialog({ open: [scratch] });
    await page.getByTestId('recording-dir').getByRole('button', { name: 'Change' }).click();
    await expect.poll(() => pathText('recording-dir')).toBe(scratch);
    await open.click();
    await expect.poll(async () => (await harness.shell()).opened).toEqual([shown, scratch]);
  });

  it('the analytics switch reads the stored value, saves the opposite into settings.json without a toast', async () => {
    const analytics = page.getByTestId('row-analytics').getByRole('switch');
    await expect.poll(() => analytics.isEnabled()).toBe(true);
    expect(await analytics.getAttribute('aria-checked')).toBe('true');
    await mark();
    await analytics.click();
    await expect.poll(async () => (await harness.settingsFile()).analytics.enabled).toBe(false);
    await expect.poll(() => analytics.getAttribute('aria-checked')).toBe('false');
    await expect.poll(() => analytics.isEnabled()).toBe(true);
    // Read again from the core when the page comes back.
    await page.locator('[data-nav="/"]').click();
    await page.locator('[data-nav="/settings"]').click();
    const again = page.getByTestId('row-analytics').getByRole('switch');
    await expect.poll(() => again.isEnabled()).toBe(true);
    expect(await again.getAttribute('aria-checked')).toBe('false');
    await again.click();
    await expect.poll(async () => (await harness.settingsFile()).analytics.enabled).toBe(true);
    await expect.poll(() => again.getAttribute('aria-checked')).toBe('true');
    const writes = (await harness.calls()).filter((c) => c.cmd === 'set_analytics_enabled');
    expect(writes.map((c) => c.args)).toEqual([{ enabled: false }, { enabled: true }]);
    expect(await newToasts()).toEqual([]);
  });

  it('the log export writes the file at the scripted path', async () => {
    const target = join(scratch, 'exported logs.txt');
    await harness.dialog({ save: target });
    await mark();
    await page.getByTestId('row-export-logs').click();
    await expect.poll(newToasts).toContain('success: Logs exported');
    // The core's log file, with the page's own records among the core's.
    expect(readFileSync(target, 'utf8')).toMatch(/^===== Kestrovale\.log =====$/m);
    const dialog = (await harness.shell()).dialogs.at(-1)!;
    expect(dialog).toMatchObject({ kind: 'save', title: 'Export logs', filters: [{ name: 'TXT', extensions: ['txt'] }] });
    expect(String(dialog.defaultPath)).toMatch(/^kestrovale-logs-\d{8}-\d{4}\.txt$/);
  });

  it('the about links go to the system browser, and the version is the shell\'s', async () => {
    // The update card just above the links is a chunk of its own; on a busy machine it comes in
    // late and pushes the links down, between a link being found and the click landing where it
    // was. The page is whole first.
    await page.getByTestId('update-settings').waitFor();
    await expect.poll(() => page.getByTestId('app-version').innerText()).toBe('Kestrovale v0.5.1');
    const links: [string, string][] = [
      ['Website', 'https://kestrovale.example/'],
      ['Privacy policy', 'https://kestrovale.example/privacy'],
      ['Terms of use', 'https://kestrovale.example/terms'],
      ['Changelog', 'https://kestrovale.example/changelog'],
    ];
    for (const [i, [name]] of links.entries()) {
      await page.getByRole('link', { name }).click();
      await expect.poll(async () => (await harness.shell()).urls).toEqual(links.slice(0, i + 1).map(([, url]) => url));
    }
    expect(page.url()).toBe(`${harness.base}/`);
  });
});
