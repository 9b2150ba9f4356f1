import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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

const WAIT_FOR_ONE = '1 transcription task is running. Wait for it to finish before updating.';

let media: string | null = null;

/** Puts a task in the core's table: a silent half-second WAV imported as the page would. */
async function importTask(h: Harness): Promise<string> {
  media ??= mkdtempSync(join(tmpdir(), 'kv-update-media-'));
  const file = join(media, 'silence.wav');
  const samples = 8000;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(16000, 24);
  wav.writeUInt32LE(32000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(samples * 2, 40);
  writeFileSync(file, wav);
  const r = await h.invoke('import_media', { paths: [file] });
  expect(r.ok).toBe(true);
  const ids = (r.value as { task_ids: string[] }).task_ids;
  expect(ids).toHaveLength(1);
  return ids[0];
}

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
    if (media) rmSync(media, { recursive: true, force: true });
  });

  it.each([
    { name: 'with a length', download: { contentLength: 1000, chunks: [400, 600], holdAfter: 1 }, text: '40%', width: '40%' },
    { name: 'without a length', download: { contentLength: null, chunks: [2048, 1024], holdAfter: 1 }, text: '2 KB', width: '10%' },
  ])('an update found at start installs without a click and restarts ($name)', async ({ download, text, width }) => {
    const { harness, page } = await start((h) => h.updater({ check: RELEASE, download }));
    await dialog(page).waitFor();
    await page.locator('[data-testid="update-progress-text"]', { hasText: text }).waitFor();
    expect(await page.getAttribute('[data-testid="update-progress-bar"]', 'style')).toContain(`width: ${width}`);
    expect(await page.locator('[data-testid="update-close"]').count()).toBe(0);
    expect(await calls(harness, 'plugin:process|restart')).toHaveLength(0);
    await harness.updater({ release: true });
    await page.locator('[data-testid="update-installed"]').waitFor();
    const restart = await waitForCall(harness, (c) => c.cmd === 'plugin:process|restart');
    expect(restart.ok).toBe(true);
    expect(await calls(harness, 'plugin:updater|download_and_install')).toHaveLength(1);
  });

  it('a task in the table blocks "Update now" until it is discarded', async () => {
    const { harness, page } = await start(async (h) => {
      await h.updater({ check: RELEASE });
      expect((await h.invoke('set_update_check_on_startup_enabled', { enabled: false })).ok).toBe(true);
    });
    const task = await importTask(harness);
    await page.click('[data-nav="/settings"]');
    await page.click('[data-testid="update-check"]');
    await dialog(page).waitFor();
    await page.click('[data-testid="update-install"]');
    await page.locator('[data-testid="update-error"]', { hasText: WAIT_FOR_ONE }).waitFor();
    expect(await calls(harness, 'plugin:updater|download_and_install')).toHaveLength(0);

    expect((await harness.invoke('discard_task', { taskId: task })).ok).toBe(true);
    await page.click('[data-testid="update-install"]');
    await page.locator('[data-testid="update-installed"]').waitFor();
    expect(await calls(harness, 'plugin:updater|download_and_install')).toHaveLength(1);
  });

  it('a task imported during the start-up download refuses the automatic restart; after it goes, "Restart to finish" restarts', async () => {
    const { harness, page } = await start((h) =>
      h.updater({ check: RELEASE, download: { contentLength: 1000, chunks: [500, 500], holdAfter: 1 } }),
    );
    await page.locator('[data-testid="update-progress-text"]', { hasText: '50%' }).waitFor();
    const task = await importTask(harness);
    await harness.updater({ release: true });
    await page.locator('[data-testid="update-installed"]').waitFor();
    await page.locator('[data-testid="update-error"]', { hasText: WAIT_FOR_ONE }).waitFor();
    await waitForCall(harness, (c) => c.cmd === 'plugin:log|log' && String(c.args.message).includes('update_relaunch_refused'));
    expect(await calls(harness, 'plugin:process|restart')).toHaveLength(0);

    expect((await harness.invoke('discard_task', { taskId: task })).ok).toBe(true);
    await page.click('[data-testid="update-restart"]');
    const restart = await waitForCall(harness, (c) => c.cmd === 'plugin:process|restart');
    expect(restart.ok).toBe(true);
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
