import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Browser, browserTestsUnavailable, Harness, toastsShown } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED AI document panel browser tests: ${unavailable}`);

const CONFIG = { max_output_tokens: null, output_token_parameter: 'max_tokens', reasoning_effort: 'default' };

describe.skipIf(unavailable !== null)('AI document panel over the loopback bridge to the core and a fake provider', () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;
  let providerId = '';

  beforeAll(async () => {
    browser = await Browser.launch();
    // testModels: the default model is ready, so no download to the real hub is started.
    harness = await Harness.start({ osLocale: 'en-US', fakeChat: true, testModels: true });
    const now = Date.now();
    await harness.seedHistory([
      {
        task_id: 'talk', file_path: '/nowhere/Meeting 3.mp4', file_name: 'Meeting 3.mp4', file_kind: 'video',
        created_at_ms: now - 60000, completed_at_ms: now,
        segments: [
          { id: 'a', start_ms: 0, end_ms: 2500, speaker: 1, text: 'Good morning everyone.' },
          { id: 'b', start_ms: 3000, end_ms: 5500, speaker: 2, text: 'Shall we begin with the budget?' },
        ],
      },
    ]);
    const { base, key } = await harness.chat();
    const saved = await harness.invoke('save_byok_provider', {
      input: { name: 'Loopback', api_base_url: base, api_key: key, models: [{ id: 'fake-model', name: 'Fake Model' }], config: CONFIG },
    });
    providerId = (saved.value as { id: string }).id;
    await harness.invoke('set_default_ai_model', { selection: { provider_id: providerId, model_id: 'fake-model' } });
    page = await browser.open(harness);
    await page.getByTestId('recent-item').first().click();
    await page.getByTestId('paragraph').nth(1).waitFor();
  });
  afterAll(async () => {
    await page?.close();
    await harness?.stop();
    await browser?.close();
  });

  const byId = (id: string) => page.getByTestId(id);
  const main = () => byId('ai-generate');
  const text = async (id: string) => ((await byId(id).count()) > 0 ? await byId(id).innerText() : null);

  it('a generation streams its status, reasoning and draft into the panel; the stored document replaces the draft', async () => {
    expect(await byId('ai-panel').count()).toBe(0);
    await expect.poll(() => main().getAttribute('title')).toBe('Organize with AI · Loopback / Fake Model');
    await harness.chatScript({
      replies: [
        { reasoning: ['Reading the agenda.\nThe budget comes first'], content: ['# Notes\n\n', 'Budget first. ', 'Then the rest.'], hold_after: 2 },
        { content: ['{"reason": "a meeting", "scene": "meeting"}'] },
      ],
    });
    await main().click();

    // Held after the first content delta: the panel shows the run without another click.
    await expect.poll(() => text('ai-draft')).toContain('Notes');
    expect(await text('ai-status')).toContain('Organizing…');
    expect(await text('ai-status')).toContain('Generation continues when you leave this page.');
    expect(await byId('ai-reasoning').locator('summary').innerText()).toContain('The budget comes first');
    expect(await main().getAttribute('aria-label')).toBe('Organizing…');
    expect(await main().isDisabled()).toBe(true);
    expect(await byId('ai-panel').getByRole('button', { name: 'Copy' }).isDisabled()).toBe(true);

    // Left and opened again while the run goes on: the page shows it again by itself.
    await page.locator('[data-nav="/"]').click();
    await byId('recent-item').first().click();
    await expect.poll(() => text('ai-draft')).toContain('Notes');
    expect(await text('ai-status')).toContain('Organizing…');

    await harness.chatScript({ release: true });
    await expect.poll(() => text('ai-document'), { timeout: 20000 }).toContain('Then the rest.');
    await expect.poll(() => byId('ai-status').count(), { timeout: 20000 }).toBe(0);
    expect(await byId('ai-draft').count()).toBe(0);
    expect(await byId('ai-reasoning').count()).toBe(0);
    expect(await text('ai-meta')).toMatch(/^Loopback · fake-model · \S/);
    // Classification found a meeting: the scene tab is offered.
    await page.getByRole('tab', { name: 'Meeting notes' }).waitFor();
    expect(await main().getAttribute('aria-label')).toBe('Regenerate');

    await byId('ai-panel').getByRole('button', { name: 'Copy' }).click();
    await expect.poll(async () => (await harness.shell()).clipboard).toEqual(['# Notes\n\nBudget first. Then the rest.']);
  }, 60000);

  it('exports the document as Markdown under the transcript name', async () => {
    await harness.dialog({ save: null });
    await byId('ai-panel').getByRole('button', { name: 'Export' }).click();
    await expect.poll(async () => (await harness.shell()).dialogs.filter((d) => d.kind === 'save').length).toBe(1);
    const dialog = (await harness.shell()).dialogs.find((d) => d.kind === 'save')!;
    expect(dialog.title).toBe('Export');
    expect(dialog.defaultPath).toBe('Meeting 3-AI-summary.md');
    expect(dialog.filters).toEqual([{ name: 'Markdown document', extensions: ['md'] }]);

    const scratch = mkdtempSync(join(tmpdir(), 'kv-ai-export-'));
    try {
      const target = join(scratch, 'notes.md');
      await harness.dialog({ save: target });
      await byId('ai-panel').getByRole('button', { name: 'Export' }).click();
      await expect.poll(async () => (await toastsShown(page)).map((t) => t.text)).toContain('Exported');
      // UTF-8 without a byte-order mark.
      expect(readFileSync(target).toString('hex')).toBe(Buffer.from('# Notes\n\nBudget first. Then the rest.', 'utf8').toString('hex'));
    } finally {
      rmSync(scratch, { recursive: true, force: true });
    }
  });

  it('the scene document is made from the organised one; regenerating the organised one marks it stale', async () => {
    await page.getByRole('tab', { name: 'Meeting notes' }).click();
    await expect.poll(() => text('ai-empty')).toBe('Not generated yet. Use the generate button to create it from the organized text.');
    expect(await main().getAttribute('aria-label')).toBe('Generate Meeting notes');
    await harness.chatScript({ replies: [{ content: ['## Meeting notes\n\n', 'Budget agreed.'] }] });
    await main().click();
    await expect.poll(() => text('ai-document'), { timeout: 20000 }).toContain('Budget agreed.');
    await expect.poll(() => main().getAttribute('aria-label')).toBe('Regenerate Meeting notes');
    expect(await byId('ai-notice').count()).toBe(0);

    await page.getByRole('tab', { name: 'Organized' }).click();
    await harness.chatScript({ replies: [{ content: ['# Notes\n\nSecond take.'] }, { content: ['{"scene": "meeting"}'] }] });
    await main().click();
    await expect.poll(() => text('ai-document'), { timeout: 20000 }).toContain('Second take.');
    await expect.poll(() => main().getAttribute('aria-label'), { timeout: 20000 }).toBe('Regenerate');
    await page.getByRole('tab', { name: 'Meeting notes' }).click();
    await expect.poll(() => text('ai-notice')).toBe('The organized text has changed since this was generated. You can generate it again.');
    expect(await text('ai-document')).toContain('Budget agreed.');
    await page.getByRole('tab', { name: 'Organized' }).click();
  }, 60000);

  it('a failed generation shows its text once and keeps the previous document', async () => {
    await harness.chatScript({ replies: [{ status: 401 }] });
    const before = (await toastsShown(page)).length;
    await main().click();
    await expect.poll(async () => (await toastsShown(page)).slice(before).map((t) => t.text), { timeout: 20000 }).toEqual([
      'The provider rejected the API key. Check the key.',
    ]);
    await expect.poll(() => main().isDisabled()).toBe(false);
    expect(await text('ai-document')).toContain('Second take.');
    expect((await toastsShown(page)).slice(before).map((t) => t.kind)).toEqual(['error']);
  }, 60000);

  it('a long document scrolls within its panel; the transcript beside it and both headers stay put', async () => {
    const long = Array.from({ length: 150 }, (_, i) => `Point ${i + 1} of the long notes.`).join('\n\n');
    await harness.chatScript({ replies: [{ content: ['# Long notes\n\n', long] }, { content: ['{"scene": "meeting"}'] }] });
    await main().click();
    await expect.poll(() => text('ai-document'), { timeout: 20000 }).toContain('Point 150 of the long notes.');
    await expect.poll(() => main().isDisabled(), { timeout: 20000 }).toBe(false);
    const where = () =>
      page.evaluate(() => {
        const top = (selector: string) => Math.round(document.querySelector(selector)!.getBoundingClientRect().top);
        const scrolled = (selector: string) => document.querySelector(selector)!.scrollTop;
        return {
          aiHeader: top('[data-testid="ai-panel"] > :first-child'),
          toolbar: top('[data-testid="transcript"] > :first-child'),
          list: scrolled('[data-testid="paragraph-list"]'),
          page: scrolled('main[data-page-scroller]'),
          document: scrolled('[data-testid="ai-panel"] [data-outline-scroll]'),
        };
      });
    const before = await where();
    expect(before.document).toBe(0);
    const box = (await byId('ai-document').boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, Math.min(box.y + box.height / 2, 600));
    await page.mouse.wheel(0, 2000);
    await expect.poll(async () => (await where()).document).toBeGreaterThan(0);
    expect({ ...(await where()), document: 0 }).toEqual(before);
  }, 60000);

  it('a default whose key was deleted opens the AI services page and starts nothing', async () => {
    await harness.invoke('delete_byok_api_key', { providerId });
    const starts = async () => (await harness.calls()).filter((c) => c.cmd === 'start_ai_generation').length;
    const before = await starts();
    await page.locator('[data-nav="/"]').click();
    await byId('recent-item').first().click();
    await expect.poll(() => main().getAttribute('title')).toBe('Regenerate · Select provider');
    await main().click();
    await byId('provider-list').waitFor();
    expect(await starts()).toBe(before);
  });
});
