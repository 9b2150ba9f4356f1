import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Browser, browserTestsUnavailable, Harness, type RecordedCall, waitForCall } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED import page browser tests: ${unavailable}`);

const DEFAULT_REPO = 'SenseVoiceSmall-onnx';

/** The largest file of the default model's own repository on the fake hub. */
async function largestDefaultFile(harness: Harness): Promise<{ file: string; size: number }> {
  const files = (await harness.hub()).files.filter((f) => f.repository === DEFAULT_REPO);
  return files.reduce((a, b) => (b.size > a.size ? b : a));
}

const downloadCalls = async (harness: Harness): Promise<RecordedCall[]> =>
  (await harness.calls()).filter((c) => c.cmd === 'download_model');

/**
 * The file names shown as task rows, plus those already stored as results (a task that has
 * finished leaves the list).
 */
async function tasksOrResults(harness: Harness, page: Page): Promise<string[]> {
  const rows = await page.getByTestId('task-row').evaluateAll((els) => els.map((e) => e.querySelector('[title]')?.getAttribute('title') ?? ''));
  const stored = ((await harness.invoke('list_history')).value as { file_name: string }[] | undefined) ?? [];
  return [...new Set([...rows, ...stored.map((r) => r.file_name)])].sort();
}

function speech(path: string, text: string): void {
  execFileSync('/usr/bin/espeak-ng', ['-w', path, text]);
}

describe.skipIf(unavailable !== null)('import page with an empty model root and the fake model hub', () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;
  let scratch: string;

  beforeAll(async () => {
    scratch = realpathSync(mkdtempSync(join(tmpdir(), 'kv-import-')));
    browser = await Browser.launch();
    harness = await Harness.start({ osLocale: 'en-US', modelHub: true });
    // The default model's largest file stops halfway until released.
    const largest = await largestDefaultFile(harness);
    await harness.hub({
      script: [{ repository: DEFAULT_REPO, file: largest.file, steps: [{ cut_after: Math.floor(largest.size / 2), stall: true }, {}] }],
    });
    page = await browser.open(harness);
  });
  afterAll(async () => {
    await page?.close();
    await harness?.stop();
    await browser?.close();
    rmSync(scratch, { recursive: true, force: true });
  });

  it('prepares the default model once: panel and navigation item while it downloads, a reload follows it, then the drop area', async () => {
    const panel = page.locator('[data-testid="preparation-panel"][data-state="downloading"]');
    await panel.waitFor();
    await expect.poll(() => page.getByTestId('preparation-status').innerText()).toMatch(/ \/ .* · \d+%/);
    expect(await page.getByTestId('model-status').count()).toBe(1);
    expect(await page.getByTestId('drop-area').count()).toBe(0);
    expect((await downloadCalls(harness)).map((c) => c.args)).toEqual([{ modelId: 'sensevoice-small', repair: false }]);

    // A new page finds the download running and follows it without starting another.
    const mark = (await harness.calls()).length;
    await page.reload();
    await panel.waitFor();
    await waitForCall(harness, (c) => c.seq >= mark && c.cmd === 'get_model_download_progress');
    await expect.poll(() => page.getByTestId('preparation-status').innerText()).toMatch(/ \/ .* · \d+%/);
    expect((await downloadCalls(harness)).length).toBe(1);

    await harness.hub({ release: true });
    await page.getByTestId('drop-area').waitFor({ timeout: 30000 });
    expect(await page.getByTestId('preparation-panel').count()).toBe(0);
    expect((await downloadCalls(harness)).length).toBe(1);
  });

  it('a file picked in the dialog becomes a task on "/tasks"; a dropped folder adds a task per file', async () => {
    const wav = join(scratch, 'hello.wav');
    speech(wav, 'Hello, this is a short test.');
    await harness.dialog({ open: [wav] });
    await page.getByTestId('drop-area').click();
    await page.locator('[data-page="tasks"]').waitFor();
    await expect.poll(() => tasksOrResults(harness, page)).toEqual(['hello.wav']);
    const [dialog] = (await harness.shell()).dialogs.filter((d) => d.kind === 'open');
    expect(dialog.title).toBe('Select audio or video files to transcribe');
    expect(dialog.filters?.map((f) => f.name)).toEqual(['Audio and video files']);
    expect(dialog.filters?.[0].extensions).toEqual(expect.arrayContaining(['wav', 'mp3', 'm4a', 'mp4', 'mkv']));
    expect(dialog.filters?.[0].extensions.length).toBe(30);

    const folder = join(scratch, 'folder');
    mkdirSync(folder);
    speech(join(folder, 'one.wav'), 'One.');
    speech(join(folder, 'two.wav'), 'Two.');
    await page.locator('[data-nav="/"]').click();
    await page.getByTestId('drop-area').waitFor();
    await harness.emit('window://drag-drop', { paths: [folder], position: { x: 400, y: 300 } });
    await page.locator('[data-page="tasks"]').waitFor();
    await expect.poll(() => tasksOrResults(harness, page)).toEqual(['hello.wav', 'one.wav', 'two.wav']);
    const imports = (await harness.calls()).filter((c) => c.cmd === 'import_media');
    expect(imports.map((c) => c.args)).toEqual([{ paths: [wav] }, { paths: [folder] }]);
    expect(imports.map((c) => (c.value as { task_ids: string[] }).task_ids.length)).toEqual([1, 2]);
  });
});

describe.skipIf(unavailable !== null)('import page when the model hub fails', () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;

  beforeAll(async () => {
    browser = await Browser.launch();
    harness = await Harness.start({ osLocale: 'en-US', modelHub: true });
    const largest = await largestDefaultFile(harness);
    await harness.hub({ script: [{ repository: DEFAULT_REPO, file: largest.file, steps: [{ status: 503 }] }] });
    page = await browser.open(harness);
  });
  afterAll(async () => {
    await page?.close();
    await harness?.stop();
    await browser?.close();
  });

  it('shows "Model download failed" with "Resume download", which downloads again', async () => {
    const failed = page.locator('[data-testid="preparation-panel"][data-state="failed"]');
    await failed.waitFor({ timeout: 30000 });
    expect(await failed.innerText()).toContain('Model download failed');
    expect((await downloadCalls(harness)).length).toBe(1);

    const largest = await largestDefaultFile(harness);
    await harness.hub({ script: [{ repository: DEFAULT_REPO, file: largest.file, steps: [{}] }] });
    await failed.getByRole('button', { name: 'Resume download' }).click();
    await page.getByTestId('drop-area').waitFor({ timeout: 30000 });
    expect((await downloadCalls(harness)).length).toBe(2);
  });
});
