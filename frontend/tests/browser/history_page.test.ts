import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Browser, browserTestsUnavailable, Harness, type SeedResult, type SeedSegment, toastsShown } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED history page browser tests: ${unavailable}`);

const goldenDir = join(__dirname, '../unit/export_golden');
const fixtures = JSON.parse(readFileSync(join(goldenDir, 'fixtures.json'), 'utf8')) as Record<string, SeedSegment[]>;
const golden = (name: string) => readFileSync(join(goldenDir, name));
const sha256 = (path: string) => createHash('sha256').update(readFileSync(path)).digest('hex');

const BASE_MS = Date.UTC(2026, 10, 1, 9, 0, 0);
// The five newest records (the top of page 1) carry the export fixtures; "blank" has no content.
const EXPORTED = ['hundred_hours', 'line_ends', 'chinese', 'two_paragraphs', 'blank'];

// The emoji blocks: Debian installs no font for them unless asked, so the window draws each of
// their characters as an empty box.
const EMOJI = /[\u{1F000}-\u{1FAFF}]/u;
const emojiShown = (page: Page) =>
  page.locator('[data-page="history"]').evaluate((el, source) => [...(el.textContent ?? '')].filter((c) => new RegExp(source, 'u').test(c)), EMOJI.source);

function record(taskId: string, fileName: string, completedAtMs: number, segments: SeedSegment[]): SeedResult {
  return {
    task_id: taskId, file_path: `/media/${fileName}`, file_name: fileName, file_kind: 'audio', file_size: 4096,
    created_at_ms: completedAtMs - 60000, completed_at_ms: completedAtMs,
    // Segment ids are unique across the whole history.
    segments: segments.map((s) => ({ ...s, id: `${taskId}-${s.id}` })),
  };
}

function seeds(): SeedResult[] {
  const out: SeedResult[] = [];
  // 224 older records, one of them found only by a word in its transcript.
  for (let i = 0; i < 224; i++) {
    const text = i === 150 ? 'the zebra marmalade was served' : `filler words ${i}`;
    out.push(record(`r-${String(i).padStart(3, '0')}`, `Recording ${i}.wav`, BASE_MS + i * 1000, [
      { id: 1, start_ms: 0, end_ms: 1000, text },
    ]));
  }
  out.push(record('mixed', 'mixed.wav', BASE_MS + 300_000, fixtures.mixed));
  EXPORTED.forEach((name, i) => out.push(record(`x-${name}`, `${name}.mp3`, BASE_MS + 400_000 + i * 1000, fixtures[name])));
  return out;
}

describe.skipIf(unavailable !== null)('history page over the loopback bridge to the core, 230 stored records', () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;
  let scratch: string;
  // Every address the page asked for since it opened.
  const scripts: string[] = [];

  beforeAll(async () => {
    scratch = realpathSync(mkdtempSync(join(tmpdir(), 'kv-history-')));
    browser = await Browser.launch();
    harness = await Harness.start({ osLocale: 'en-US' });
    await harness.seedHistory(seeds());
    page = await browser.open(harness, { onRequest: (url) => scripts.push(new URL(url).pathname) });
    await page.locator('[data-nav="/history"]').click();
    await page.getByTestId('history-row').first().waitFor();
  });
  afterAll(async () => {
    await page?.close();
    await harness?.stop();
    await browser?.close();
    rmSync(scratch, { recursive: true, force: true });
  });

  const rows = () => page.getByTestId('history-row');
  const toastTexts = async () => (await toastsShown(page)).map((t) => t.text);
  const rowIds = () => page.getByTestId('history-row').evaluateAll((els) => els.map((e) => e.getAttribute('data-task-id')));

  it('the delete buttons (a row\'s and the selection\'s) are drawn with the window\'s icons, and no emoji is shown', async () => {
    const row = page.locator('[data-testid="history-row"][data-task-id="r-223"]');
    await row.hover();
    for (const name of ['Rename', 'Delete transcription']) {
      expect(await row.getByRole('button', { name, exact: true }).locator('svg').count()).toBe(1);
    }
    expect(await emojiShown(page)).toEqual([]);
    await page.getByLabel('Select Recording 223.wav').check();
    const batch = page.getByRole('button', { name: 'Delete selected', exact: true });
    expect(await batch.isEnabled()).toBe(true);
    expect(await batch.locator('svg').count()).toBe(1);
    expect(await emojiShown(page)).toEqual([]);
    await page.getByLabel('Select Recording 223.wav').uncheck();
    await expect.poll(() => page.getByTestId('selected-count').innerText()).toBe('');
  });

  it('pages of 100, 100 and 30, newest first', async () => {
    expect(await page.getByTestId('page-count').innerText()).toBe('/ 3');
    expect(await rows().count()).toBe(100);
    expect((await rowIds()).slice(0, 6)).toEqual(['x-blank', 'x-two_paragraphs', 'x-chinese', 'x-line_ends', 'x-hundred_hours', 'mixed']);
    await page.getByLabel('Next page').click();
    await expect.poll(() => rowIds().then((ids) => ids[0])).toBe('r-129');
    expect(await rows().count()).toBe(100);
    await page.getByLabel('Next page').click();
    await expect.poll(() => rows().count()).toBe(30);
    expect((await rowIds()).at(-1)).toBe('r-000');
    await page.getByLabel('Page number').fill('1');
    await page.getByLabel('Page number').press('Enter');
    await expect.poll(() => rowIds().then((ids) => ids[0])).toBe('x-blank');
  });

  it('a word of a transcript finds its record; clearing the search shows every record again', async () => {
    await page.getByLabel('Search titles or transcript text').fill('zebra marmalade');
    await expect.poll(rowIds).toEqual(['r-150']);
    await page.getByLabel('Search titles or transcript text').fill('');
    await expect.poll(() => rows().count()).toBe(100);
  });

  it('a rename to «a:b» shows why it is refused and keeps the editor open', async () => {
    const row = page.locator('[data-testid="history-row"][data-task-id="r-223"]');
    await row.getByLabel('Rename').click();
    const field = row.getByLabel('New name', { exact: true });
    await field.fill('a:b');
    await field.press('Enter');
    await expect.poll(toastTexts).toContain('File name contains unsupported characters');
    expect(await field.inputValue()).toBe('a:b');
    expect(await row.getByTestId('history-name').count()).toBe(0);
    await row.getByLabel('Cancel rename').click();
    expect(await row.getByTestId('history-name').innerText()).toBe('Recording 223.wav');
  });

  it('five records exported as TXT into a folder: four files equal their goldens, a rerun numbers new files', async () => {
    for (const name of EXPORTED) await page.getByLabel(`Select ${name}.mp3`).check();
    expect(await page.getByTestId('selected-count').innerText()).toBe('5 selected');
    const out = realpathSync(mkdtempSync(join(scratch, 'out-')));
    const exportTxt = async () => {
      await harness.dialog({ open: [out] });
      await page.getByLabel('Export selected').click();
      await page.locator('[role="menuitem"][data-format="txt"]').click();
    };
    await exportTxt();
    await expect.poll(toastTexts).toContain('Exported 4; 1 had no content, 0 failed');
    const written = EXPORTED.filter((n) => n !== 'blank');
    expect(readdirSync(out).sort()).toEqual(written.map((n) => `${n}.txt`).sort());
    for (const n of written) expect(readFileSync(join(out, `${n}.txt`))).toEqual(golden(`${n}.txt`));
    const first = Object.fromEntries(written.map((n) => [n, sha256(join(out, `${n}.txt`))]));

    // Exported records leave the selection; the one without content stays selected.
    await expect.poll(() => page.getByTestId('selected-count').innerText()).toBe('1 selected');
    expect(await page.getByLabel('Select blank.mp3').isChecked()).toBe(true);
    for (const name of written) await page.getByLabel(`Select ${name}.mp3`).check();
    const shown = (await toastsShown(page)).length;
    await exportTxt();
    await expect.poll(async () => (await toastsShown(page)).slice(shown).map((t) => t.text)).toContain(
      'Exported 4; 1 had no content, 0 failed',
    );
    expect(readdirSync(out).sort()).toEqual(written.flatMap((n) => [`${n}.txt`, `${n} (2).txt`]).sort());
    for (const n of written) {
      expect(sha256(join(out, `${n}.txt`))).toBe(first[n]);
      expect(readFileSync(join(out, `${n} (2).txt`))).toEqual(golden(`${n}.txt`));
    }
    const folderDialogs = (await harness.shell()).dialogs.filter((d) => d.kind === 'open');
    expect(folderDialogs.map((d) => [d.title, d.directory])).toEqual([
      ['Select export folder', true],
      ['Select export folder', true],
    ]);
  });

  it('single export from the result page in each format; the Word writer is fetched at the first Word export', async () => {
    expect(scripts.some((u) => /\/index-[^/]*\.js$/.test(u))).toBe(true);
    const wordChunk = () => scripts.filter((u) => /\/docx_writer-[^/]*\.js$/.test(u)).length;
    expect(wordChunk()).toBe(0);
    // With records selected a row click selects; with none it opens the result.
    await page.getByLabel('Select blank.mp3').uncheck();
    await page.locator('[data-testid="history-row"][data-task-id="mixed"]').getByTestId('history-name').click();
    await page.locator('[data-page="result"]').getByTestId('export-button').waitFor();
    // Written when the file holds the expected bytes (an older file at the path is replaced).
    const exportAs = async (format: 'srt' | 'txt' | 'docx', path: string) => {
      await harness.dialog({ save: path });
      await page.getByTestId('export-button').click();
      await page.locator(`[role="menuitem"][data-format="${format}"]`).click();
      const expected = golden(`mixed.${format}`);
      await expect.poll(() => existsSync(path) && readFileSync(path).equals(expected)).toBe(true);
    };
    const srt = join(scratch, 'mixed.srt');
    writeFileSync(srt, 'an older file in the way, longer than the export will be '.repeat(200));
    await exportAs('srt', srt);
    const txt = join(scratch, 'mixed.txt');
    await exportAs('txt', txt);
    expect(wordChunk()).toBe(0);
    // The Word golden was made at this clock.
    await page.clock.setFixedTime(new Date('2026-01-02T03:04:05Z'));
    const docx = join(scratch, 'mixed.docx');
    await exportAs('docx', docx);
    expect(wordChunk()).toBe(1);
    const saves = (await harness.shell()).dialogs.filter((d) => d.kind === 'save');
    expect(saves.map((d) => [d.title, d.defaultPath, (d.filters ?? []).map((f) => f.extensions)])).toEqual([
      ['Export', 'mixed.srt', [['srt']]],
      ['Export', 'mixed.txt', [['txt']]],
      ['Export', 'mixed.docx', [['docx']]],
    ]);
  });
});

describe.skipIf(unavailable !== null)('history page with no records', () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;

  beforeAll(async () => {
    browser = await Browser.launch();
    harness = await Harness.start({ osLocale: 'en-US' });
    page = await browser.open(harness);
    await page.locator('[data-nav="/history"]').click();
    await page.getByTestId('history-empty').waitFor();
  });
  afterAll(async () => {
    await page?.close();
    await harness?.stop();
    await browser?.close();
  });

  it('its picture is the window\'s history icon, not an emoji', async () => {
    expect(await page.getByTestId('history-empty').innerText()).toBe('No completed transcriptions');
    expect(await page.locator('[data-page="history"] svg').count()).toBe(1);
    expect(await emojiShown(page)).toEqual([]);
  });
});
