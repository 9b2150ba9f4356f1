import { existsSync, mkdtempSync, readdirSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { Browser, browserTestsUnavailable, Harness, toastsShown, waitForCall } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED models page browser tests: ${unavailable}`);

// The harness lays the generated models out as the model root: SenseVoice (the default) and
// both Paraformer models are ready, the others are not downloaded.
const DEFAULT = 'sensevoice-small';
const SECOND = 'paraformer-large-zh-cn';
const MISSING = 'whisper-small-q5-1';
const WHISPER = ['whisper-small-q5-1', 'whisper-large-v3-turbo-q5-0'];
const QWEN = ['qwen3-asr-0.6b-q6-k', 'qwen3-asr-1.7b-q5-k-m'];

describe.skipIf(unavailable !== null)('models page over the loopback bridge to the core with the test models', () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;

  // One core and page for the file (the models are copied and verified once); the tests run
  // in order and the one that changes the default comes last.
  beforeAll(async () => {
    browser = await Browser.launch();
    harness = await Harness.start({ osLocale: 'en-US', testModels: true });
    page = await browser.open(harness);
    await waitForCall(harness, (c) => c.cmd === 'plugin:window|show');
    await page.locator('[data-nav="/settings"]').click();
    await page.getByTestId('row-models').click();
    await page.getByTestId('model-list').waitFor();
  });
  afterAll(async () => {
    await page?.close();
    await harness?.stop();
    await browser?.close();
  });

  const card = (id: string) => page.locator(`[data-testid="model-card"][data-model-id="${id}"]`);

  it('shows the verified models as ready: the default pressed without Delete, another with Delete, a missing one with Download', async () => {
    expect(await card(DEFAULT).getByTestId('model-select').getAttribute('aria-pressed')).toBe('true');
    expect(await card(DEFAULT).getByTestId('model-default-badge').innerText()).toBe('Default');
    expect(await card(DEFAULT).getByTestId('model-delete').count()).toBe(0);
    expect(await card(SECOND).getByTestId('model-select').getAttribute('aria-pressed')).toBe('false');
    expect(await card(SECOND).getByRole('button', { name: 'Delete Paraformer Chinese' }).isEnabled()).toBe(true);
    expect(await card(MISSING).getByTestId('model-download').innerText()).toBe('Download');
    expect(await page.getByTestId('notice-not-ready').count()).toBe(0);
  });

  it('the Qwen3-ASR and Whisper cards, not downloaded, offer Download', async () => {
    expect(await card(QWEN[0]).getByTestId('model-name').innerText()).toBe('Qwen3-ASR 0.6B');
    expect(await card(QWEN[1]).getByTestId('model-name').innerText()).toBe('Qwen3-ASR 1.7B');
    for (const id of [...QWEN, ...WHISPER]) {
      const button = card(id).getByTestId('model-download');
      expect(await button.innerText()).toBe('Download');
      expect(await button.isEnabled()).toBe(true);
      expect(await card(id).getByTestId('model-problem').count()).toBe(0);
    }
  });

  it('a download another part of the program started, seen through its events, disables every Download and Select', async () => {
    const progress = {
      model_id: MISSING, phase: 'downloading', file_path: 'ggml-small-q5_1.bin', downloaded_bytes: 1, total_bytes: 4,
      completed_files: 0, total_files: 2, progress: 25,
    };
    await harness.emit('model://download-event', progress);
    await expect.poll(() => card(MISSING).getByTestId('model-download-percent').innerText()).toBe('25%');
    const downloads = page.getByTestId('model-download');
    expect(await downloads.count()).toBeGreaterThan(1);
    for (const button of await downloads.all()) expect(await button.isDisabled()).toBe(true);
    for (const button of await page.getByTestId('model-select').all()) expect(await button.isDisabled()).toBe(true);

    await harness.emit('model://download-event', { ...progress, phase: 'failed' });
    await expect.poll(() => page.getByTestId('notice-download-failed').count()).toBe(1);
    await expect.poll(() => card(MISSING).getByTestId('model-download').isEnabled()).toBe(true);
  });

  it('selecting a second ready model makes it the default in settings.json and sends the state change', async () => {
    await card(SECOND).getByRole('button', { name: 'Select Paraformer Chinese; restart the app to apply' }).click();
    await expect.poll(async () => (await toastsShown(page)).map((t) => t.text)).toContain('Default model changed; restart the app to apply it');
    await expect.poll(() => card(SECOND).getByTestId('model-select').getAttribute('aria-pressed')).toBe('true');
    expect(await card(DEFAULT).getByTestId('model-select').getAttribute('aria-pressed')).toBe('false');
    // The former default is an ordinary ready model now: it may be deleted.
    expect(await card(DEFAULT).getByTestId('model-delete').count()).toBe(1);
    expect((await harness.settingsFile()).model.default_asr_model_id).toBe(SECOND);
    expect((await harness.events()).map((e) => e.event)).toContain('model://state-changed');
  });
});

const ENGLISH = 'paraformer-large-en';
const ENGLISH_REPO = 'speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx';

describe.skipIf(unavailable !== null)('models page downloading from the fake model hub', () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;
  const scratch: string[] = [];

  beforeAll(async () => {
    browser = await Browser.launch();
    harness = await Harness.start({ osLocale: 'en-US', testModels: true, modelHub: true, qwenPair: true });
    page = await browser.open(harness);
    await waitForCall(harness, (c) => c.cmd === 'plugin:window|show');
    await page.locator('[data-nav="/settings"]').click();
    await page.getByTestId('row-models').click();
    await page.getByTestId('model-list').waitFor();
  });
  afterAll(async () => {
    await page?.close();
    await harness?.stop();
    await browser?.close();
    for (const dir of scratch) rmSync(dir, { recursive: true, force: true });
  });

  const card = (id: string) => page.locator(`[data-testid="model-card"][data-model-id="${id}"]`);

  it('Delete (confirmed) removes the repository; Download shows the percentage, then "Model is ready" and Delete again', async () => {
    const root = String((await harness.settingsFile()).model.model_root);
    const repoDir = join(root, ENGLISH_REPO);
    expect(existsSync(repoDir)).toBe(true);
    await harness.dialog({ message: true });
    await card(ENGLISH).getByTestId('model-delete').click();
    await expect.poll(() => card(ENGLISH).getByTestId('model-download').count()).toBe(1);
    expect(existsSync(repoDir)).toBe(false);
    const asked = (await harness.shell()).dialogs.filter((d) => d.kind === 'message');
    expect(asked.map((d) => d.title)).toEqual(['Delete model']);

    // The largest file of the repository stops halfway until released: the download is seen running.
    const files = (await harness.hub()).files.filter((f) => f.repository === ENGLISH_REPO);
    const largest = files.reduce((a, b) => (b.size > a.size ? b : a));
    await harness.hub({
      script: [{ repository: ENGLISH_REPO, file: largest.file, steps: [{ cut_after: Math.floor(largest.size / 2), stall: true }, {}] }],
    });
    await card(ENGLISH).getByTestId('model-download').click();
    await expect.poll(() => card(ENGLISH).getByTestId('model-download-percent').count()).toBe(1);
    expect(await card(ENGLISH).getByTestId('model-download-percent').innerText()).toMatch(/^\d{1,3}%$/);
    expect(await card(ENGLISH).getByTestId('model-download-bar').count()).toBe(1);
    for (const button of await page.getByTestId('model-download').all()) expect(await button.isDisabled()).toBe(true);

    await harness.hub({ release: true });
    await expect.poll(async () => (await toastsShown(page)).map((t) => t.text), { timeout: 30000 }).toContain('Model is ready');
    await expect.poll(() => card(ENGLISH).getByTestId('model-delete').count()).toBe(1);
    expect(readdirSync(repoDir).filter((n) => !n.startsWith('.')).sort()).toEqual(files.map((f) => f.file).sort());
    const downloads = (await harness.calls()).filter((c) => c.cmd === 'download_model');
    expect(downloads.map((c) => c.args)).toEqual([{ modelId: ENGLISH, repair: true }]);
  });

  it('Download of Qwen3-ASR 0.6B brings both files of its pair into its folder; the card is then ready and chosen as default', async () => {
    const root = String((await harness.settingsFile()).model.model_root);
    const pair = (await harness.hub()).files.filter((f) => f.repository === QWEN[0]);
    expect(pair.map((f) => f.file)).toEqual(['Qwen3-ASR-0.6B-Q8_0.gguf', 'mmproj-Qwen3-ASR-0.6B-Q8_0.gguf']);
    const button = card(QWEN[0]).getByTestId('model-download');
    expect(await button.innerText()).toBe('Download');
    // The page's toasts so far include the earlier download's "Model is ready".
    const readyToasts = async () => (await toastsShown(page)).filter((t) => t.text === 'Model is ready').length;
    const before = await readyToasts();
    await button.click();
    await expect.poll(readyToasts, { timeout: 30000 }).toBe(before + 1);
    const select = card(QWEN[0]).getByRole('button', { name: 'Select Qwen3-ASR 0.6B; restart the app to apply' });
    await expect.poll(() => select.count()).toBe(1);
    expect(readdirSync(join(root, QWEN[0])).filter((n) => !n.startsWith('.')).sort()).toEqual(pair.map((f) => f.file).sort());
    const downloads = (await harness.calls()).filter((c) => c.cmd === 'download_model').map((c) => c.args);
    expect(downloads.at(-1)).toEqual({ modelId: QWEN[0], repair: true });
    await select.click();
    await expect.poll(() => select.getAttribute('aria-pressed')).toBe('true');
    expect((await harness.settingsFile()).model.default_asr_model_id).toBe(QWEN[0]);
    expect(await card(QWEN[0]).getByTestId('model-default-badge').innerText()).toBe('Default');
  });

  it('moving the root to an empty folder shows the overlay, then how many repository folders moved', async () => {
    const target = realpathSync(mkdtempSync(join(tmpdir(), 'kv-model-root-')));
    scratch.push(target);
    const before = readdirSync(String((await harness.settingsFile()).model.model_root));
    expect(before.length).toBeGreaterThan(1);
    await page.locator('[data-nav="/settings"]').click();
    await page.getByTestId('model-root').getByText('Change').waitFor();
    // The move is quick: the overlay is caught when it appears, whatever happens after.
    await page.evaluate(() => {
      const seen = ((window as unknown as { __overlay__: string[] }).__overlay__ = [] as string[]);
      new MutationObserver(() => {
        const target = document.querySelector('[data-testid="migration-target"]');
        if (target && seen.length === 0) seen.push(target.textContent ?? '');
      }).observe(document.body, { subtree: true, childList: true });
    });
    await harness.dialog({ open: [target] });
    await page.getByTestId('model-root').getByText('Change').click();
    await expect.poll(async () => (await toastsShown(page)).map((t) => t.text), { timeout: 30000 }).toContain(
      `Moved ${before.length} model folders`,
    );
    expect(await page.evaluate(() => (window as unknown as { __overlay__: string[] }).__overlay__)).toEqual([target]);
    expect(await page.getByTestId('migration-overlay').count()).toBe(0);
    expect(readdirSync(target).sort()).toEqual(before.sort());
    expect((await harness.settingsFile()).model.model_root).toBe(target);
    await expect.poll(() => page.getByTestId('model-root').getByTestId('path-text').innerText()).toBe(target);
  });
});
