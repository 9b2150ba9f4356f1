import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { Browser, browserTestsUnavailable, Harness, waitForCall, type RecordedCall } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED browser tests: ${unavailable}`);

const RELEASE = {
  version: '0.6.0',
  currentVersion: '0.5.1',
  date: '2025-03-01T08:00:00Z',
  body: 'Faster imports\n - fixed the export\n\nsmaller downloads',
};

let browser: Browser | null = null;
let harness: Harness | null = null;
let page: Page | null = null;

async function start(before?: (h: Harness) => Promise<void>) {
  harness = await Harness.start({ osLocale: 'en-US' });
  expect((await harness.invoke('set_ui_locale', { uiLocale: 'en' })).ok).toBe(true);
  await before?.(harness);
  page = await browser!.open(harness);
  await waitForCall(harness, (c) => c.cmd === 'plugin:window|show');
  return { harness, page };
}

const calls = async (h: Harness, cmd: string): Promise<RecordedCall[]> => (await h.calls()).filter((c) => c.cmd === cmd);

const dialog = (p: Page) => p.locator('[data-testid="update-dialog"]');

afterEach(async () => {
  await page?.close();
  await harness?.stop();
  page = null;
  harness = null;
});

describe.skipIf(unavailable !== null)('software update over the loopback bridge', () => {
  beforeAll(async () => {
    browser = await Browser.launch();
  });
  afterAll(async () => {
    await browser?.close();
  });

  it('with the start-up check switched off, no check is made', async () => {
    const { harness, page } = await start(async (h) => {
      await h.updater({ check: RELEASE });
      expect((await h.invoke('set_update_check_on_startup_enabled', { enabled: false })).ok).toBe(true);
    });
    await waitForCall(harness, (c) => c.cmd === 'plugin:log|log' && String(c.args.message).includes('update_startup_check_skipped'));
    expect(await calls(harness, 'plugin:updater|check')).toHaveLength(0);
    expect(await dialog(page).count()).toBe(0);
  });

  it('dismissing releases the handle; a manual check shows the same release, then "You\'re up to date"', async () => {
    const { harness, page } = await start(async (h) => {
      await h.updater({ check: RELEASE });
      expect((await h.invoke('set_update_check_on_startup_enabled', { enabled: false })).ok).toBe(true);
    });
    await page.click('[data-nav="/settings"]');
    await page.click('[data-testid="update-check"]');
    await dialog(page).waitFor();
    expect(await page.textContent('[data-testid="update-new-version"]')).toBe('New version 0.6.0 available');
    expect(await page.locator('[data-testid="update-notes"] li').allTextContents()).toEqual([
      '- fixed the export',
      'smaller downloads',
    ]);
    const first = (await waitForCall(harness, (c) => c.cmd === 'plugin:updater|check')).value as { rid: number };
    await page.click('[data-testid="update-later"]');
    await dialog(page).waitFor({ state: 'detached' });
    const close = await waitForCall(harness, (c) => c.cmd === 'plugin:resources|close');
    expect(close.args).toEqual({ rid: first.rid });
    expect(close.ok).toBe(true);

    await page.click('[data-testid="update-check"]');
    await dialog(page).waitFor();
    expect(await page.textContent('[data-testid="update-new-version"]')).toBe('New version 0.6.0 available');
    await page.click('[data-testid="update-close"]');
    await dialog(page).waitFor({ state: 'detached' });

    await harness.updater({ check: null });
    await page.click('[data-testid="update-check"]');
    await page.getByText("You're up to date").waitFor();
    expect(await dialog(page).count()).toBe(0);
  });
});
