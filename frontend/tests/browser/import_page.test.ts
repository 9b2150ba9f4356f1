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

describe.skipIf(unavailable !== null)('import page while the default model downloads at a steady pace', () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;

  beforeAll(async () => {
    browser = await Browser.launch();
    harness = await Harness.start({ osLocale: 'en-US', modelHub: true });
    // Every file at one pace, so that the whole download takes about a minute: the
    // estimate needs 4 s of samples whose two halves run at rates within 1.5 of each other.
    const files = (await harness.hub()).files;
    const total = files.reduce((n, f) => n + f.size, 0);
    const rate = Math.max(20, Math.ceil(total / 60));
    await harness.hub({ script: files.map((f) => ({ repository: f.repository, file: f.file, steps: [{ bytes_per_second: rate }] })) });
    page = await browser.open(harness);
  });
  afterAll(async () => {
    await page?.close();
    await harness?.stop();
    await browser?.close();
  });

  it('adds the remaining time to the status line once the download has run for 4 s', async () => {
    await page.locator('[data-testid="preparation-panel"][data-state="downloading"]').waitFor();
    await expect
      .poll(() => page.getByTestId('preparation-status').innerText(), { timeout: 30000 })
      .toMatch(/^\S+ \S+ \/ \S+ \S+ · \d+% · (Less than a minute left|About \d+ minutes? left)$/);
    expect((await downloadCalls(harness)).length).toBe(1);

    // The navigation item shows the same percentage; collapsed, a ring of radius 7 in 18 px.
    const item = page.getByTestId('model-status');
    const percents = async () => [
      /(\d+)%/.exec((await item.getAttribute('aria-label')) ?? '')?.[1],
      /(\d+)%/.exec(await page.getByTestId('preparation-status').innerText())?.[1],
    ];
    await expect.poll(async () => { const [a, b] = await percents(); return a !== undefined && a === b; }).toBe(true);
    await page.getByRole('button', { name: 'Collapse navigation' }).click();
    const ring = item.getByTestId('model-ring');
    await ring.waitFor();
    expect([await ring.getAttribute('width'), await ring.getAttribute('height')]).toEqual(['18', '18']);
    expect(await ring.locator('circle').evaluateAll((cs) => cs.map((c) => c.getAttribute('r')))).toEqual(['7', '7']);
    expect(await item.getAttribute('title')).toMatch(/\d+%$/);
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

describe.skipIf(unavailable !== null)('import page on a first run offline', () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;

  beforeAll(async () => {
    browser = await Browser.launch();
    harness = await Harness.start({ osLocale: 'en-US', offlineHub: true });
    page = await browser.open(harness);
  });
  afterAll(async () => {
    await page?.close();
    await harness?.stop();
    await browser?.close();
  });

  it('the panel tells why: the download command\'s own error under the title', async () => {
    const failed = page.locator('[data-testid="preparation-panel"][data-state="failed"]');
    await failed.waitFor({ timeout: 30000 });
    await expect
      .poll(() => failed.locator('p').innerText())
      .toBe('Unable to reach the model server. Check your network or proxy and try again.');
    expect(await failed.getByRole('heading').innerText()).toBe('Model download failed');
    expect((await failed.innerText()).split('Model download failed')).toHaveLength(2);
    await expect.poll(async () => (await downloadCalls(harness)).map((c) => (c.error as { code?: string } | undefined)?.code)).toEqual(['411008']);
  });
});

// The task rows' status texts as the page drew them, per task, from when this is installed.
const RECORD_STATUSES = `(() => {
  const seen = {};
  window.__KV_STATUSES__ = seen;
  const take = () => {
    for (const row of document.querySelectorAll('[data-testid="task-row"]')) {
      const id = row.getAttribute('data-task-id');
      const text = row.querySelector('[data-testid="task-status"]')?.textContent ?? '';
      const list = (seen[id] ??= []);
      if (list[list.length - 1] !== text) list.push(text);
    }
  };
  new MutationObserver(take).observe(document, { subtree: true, childList: true, characterData: true });
})()`;

const STAGE_ORDER = ['Preparing', 'Decoding audio', 'Loading models', 'Detecting speech', 'Identifying speakers', 'Transcribing', 'Finalizing'];

// Each test here waits up to 120 s for real transcriptions: the default 30 s would end it first.
describe.skipIf(unavailable !== null)('import to transcript on the generated models', { timeout: 180000 }, () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;
  let scratch: string;

  beforeAll(async () => {
    scratch = realpathSync(mkdtempSync(join(tmpdir(), 'kv-import-run-')));
    browser = await Browser.launch();
    harness = await Harness.start({ osLocale: 'en-US', testModels: true });
    page = await browser.open(harness);
    await page.getByTestId('drop-area').waitFor();
  });
  afterAll(async () => {
    await page?.close();
    await harness?.stop();
    await browser?.close();
    rmSync(scratch, { recursive: true, force: true });
  });

  const storedNames = async () =>
    (((await harness.invoke('list_history')).value as { file_name: string }[] | undefined) ?? []).map((r) => r.file_name).sort();

  it('two dropped files with the window hidden: rising stage texts, both stored, one notice, the recent list', async () => {
    const folder = join(scratch, 'talks');
    mkdirSync(folder);
    speech(join(folder, 'first.wav'), 'Good morning. The meeting starts now.');
    speech(join(folder, 'second.wav'), 'Thank you. See you tomorrow.');
    // The page shows and focuses its window once after start-up, which may come after the drop
    // area: a window hidden before that would be shown again under the test.
    await waitForCall(harness, (c) => c.cmd === 'plugin:window|set_focus');
    await harness.window({ visible: false, focused: false });
    await page.evaluate(RECORD_STATUSES);
    await harness.emit('window://drag-drop', { paths: [folder], position: { x: 400, y: 300 } });
    await page.locator('[data-page="tasks"]').waitFor();
    await expect.poll(storedNames, { timeout: 120000 }).toEqual(['first.wav', 'second.wav']);
    await expect.poll(async () => (await harness.shell()).notifications, { timeout: 120000 }).toEqual([
      { title: 'Kestrovale', body: 'Finished transcribing 2 files' },
    ]);

    const seen = await page.evaluate(() => (window as unknown as { __KV_STATUSES__: Record<string, string[]> }).__KV_STATUSES__);
    expect(Object.keys(seen)).toHaveLength(2);
    const progress = /^(.+) \((\d+)%\)$/;
    let staged = 0;
    for (const texts of Object.values(seen)) {
      // Within a task the stages and percentages only move forward.
      const steps = texts.map((t) => progress.exec(t)).filter((m) => m !== null);
      staged += steps.length;
      for (const m of steps) expect(STAGE_ORDER).toContain(m[1]);
      const ranks = steps.map((m) => STAGE_ORDER.indexOf(m[1]));
      const percents = steps.map((m) => Number(m[2]));
      expect(ranks).toEqual([...ranks].sort((a, b) => a - b));
      expect(percents).toEqual([...percents].sort((a, b) => a - b));
      expect(texts).not.toContain('Transcription failed');
    }
    expect(staged).toBeGreaterThan(0);
    const stages = new Set(Object.values(seen).flat().map((t) => progress.exec(t)?.[1]).filter((s) => s !== undefined));
    expect(stages.size).toBeGreaterThan(1);

    await harness.window({ visible: true, focused: true });
    await page.locator('[data-nav="/"]').click();
    await expect
      .poll(() => page.getByTestId('recent-item').evaluateAll((els) => els.map((e) => e.querySelector('[title]')?.getAttribute('title')).sort()))
      .toEqual(['first.wav', 'second.wav']);
    // Each row previews its stored transcript and shows its length.
    const stored = (await harness.invoke('list_history')).value as { task_id: string; file_name: string }[];
    for (const record of stored) {
      const result = (await harness.invoke('get_transcription_result', { taskId: record.task_id })).value as {
        segments: { text: string; end_ms: number }[];
      };
      const text = result.segments.map((s) => s.text.trim()).filter((s) => s !== '').join(' ');
      const seconds = Math.floor(result.segments.at(-1)!.end_ms / 1000);
      const item = page.getByTestId('recent-item').filter({ has: page.locator(`[title="${record.file_name}"]`) });
      await expect.poll(() => item.getByTestId('recent-preview').innerText()).toBe(text || 'No transcription content to preview');
      expect(seconds).toBeGreaterThan(0);
      expect(await item.getByTestId('recent-duration').innerText()).toBe(
        `${String(Math.floor(seconds / 60)).padStart(2, '0')}:${String(seconds % 60).padStart(2, '0')}`,
      );
    }
  });

  it('a recording of two voices with speakers identified gives a result with two speakers', async () => {
    const turns = [
      ['en+m3', 'The quick brown fox jumps over the lazy dog while the farmer watches from the old wooden fence. After the storm passed the village gathered in the square to count the damage. Nobody expected the river to rise so quickly during the night.'],
      ['en+f4', 'She sells sea shells by the sea shore and the shells she sells are surely sea shells. The library opens at nine every morning and closes late on Thursdays. A gentle breeze carried the smell of fresh bread along the narrow street.'],
      ['en+m3', 'The engineers checked every bolt on the bridge before the trucks were allowed to cross. Our train leaves the station at half past seven and arrives before noon. He painted the kitchen a pale shade of green last summer.'],
    ];
    const parts = turns.map(([voice, text], i) => {
      const part = join(scratch, `turn-${i}.wav`);
      execFileSync('/usr/bin/espeak-ng', ['-v', voice, '-w', part, text]);
      return part;
    });
    const wav = join(scratch, 'two-voices.wav');
    execFileSync('/usr/bin/ffmpeg', ['-loglevel', 'error', ...parts.flatMap((p) => ['-i', p]),
      '-filter_complex', 'concat=n=3:v=0:a=1', '-ac', '1', '-ar', '16000', wav]);

    await page.locator('[data-nav="/"]').click();
    await page.getByRole('combobox', { name: 'Identify speakers' }).selectOption('true');
    await expect.poll(async () => (await harness.settingsFile()).general.speaker_diarization_enabled).toBe(true);
    await harness.dialog({ open: [wav] });
    await page.getByTestId('drop-area').click();
    await expect.poll(storedNames, { timeout: 120000 }).toContain('two-voices.wav');

    const stored = ((await harness.invoke('list_history')).value as { task_id: string; file_name: string }[]).find((r) => r.file_name === 'two-voices.wav')!;
    const result = (await harness.invoke('get_transcription_result', { taskId: stored.task_id })).value as { segments: { speaker: number | null }[] };
    const speakers = result.segments.map((s) => s.speaker);
    expect(new Set(speakers).size).toBe(2);
    // The first voice speaks again at the end.
    expect(speakers.at(-1)).toBe(speakers[0]);

    await page.locator('[data-nav="/"]').click();
    await page.getByTestId('recent-item').filter({ hasText: 'two-voices.wav' }).click();
    await page.getByTestId('speaker-label').first().waitFor();
    const labels = await page.getByTestId('speaker-label').allInnerTexts();
    expect([...new Set(labels)].sort()).toEqual(['Speaker 1', 'Speaker 2']);
    // A colour per speaker: the same label always the same colour, the two apart.
    const coloured = await page.getByTestId('speaker-label').evaluateAll((els) => els.map((e) => [e.textContent, getComputedStyle(e).color]));
    const colourOf = new Map(coloured.map(([label, colour]) => [label, colour]));
    for (const [label, colour] of coloured) expect(colour).toBe(colourOf.get(label));
    expect(colourOf.get('Speaker 1')).not.toBe(colourOf.get('Speaker 2'));
    await page.locator('[data-nav="/"]').click();
    await page.getByRole('combobox', { name: 'Identify speakers' }).selectOption('false');
  });

  it('a silent file fails with "No speech was detected"; Retry runs it again, Discard removes it', async () => {
    const silent = join(scratch, 'silence.wav');
    execFileSync('/usr/bin/ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'anullsrc=r=16000:cl=mono', '-t', '3', silent]);
    await page.locator('[data-nav="/"]').click();
    await harness.dialog({ open: [silent] });
    await page.getByTestId('drop-area').click();
    await page.locator('[data-page="tasks"]').waitFor();
    const row = page.locator('[data-testid="task-row"][data-status="failed"]');
    await row.waitFor({ timeout: 60000 });
    expect(await row.getByTestId('task-status').innerText()).toBe('No speech was detected');
    const [failed] = (await harness.invoke('list_active_tasks')).value as { id: string; error: { code: string } }[];
    expect(failed.error.code).toBe('409006');

    const mark = (await harness.calls()).length;
    await row.getByRole('button', { name: 'Retry task' }).click();
    await waitForCall(harness, (c) => c.seq >= mark && c.cmd === 'retry_task');
    await expect.poll(async () => (await harness.calls()).filter((c) => c.seq >= mark && c.cmd === 'retry_task').map((c) => c.ok)).toEqual([true]);
    // Run again, it fails again the same way.
    const failures = async () =>
      (await harness.events()).filter((e) => e.event === 'transcription://task-event' && (e.payload as { type: string }).type === 'failed').length;
    await expect.poll(failures, { timeout: 60000 }).toBe(2);
    expect(((await harness.invoke('list_active_tasks')).value as { status: string }[]).map((t) => t.status)).toEqual(['failed']);

    await page.locator('[data-testid="task-row"][data-status="failed"]').getByRole('button', { name: 'Discard task' }).click();
    await expect.poll(() => page.getByTestId('task-row').count()).toBe(0);
    expect((await harness.invoke('list_active_tasks')).value).toEqual([]);
    expect(await storedNames()).not.toContain('silence.wav');
  });
});
