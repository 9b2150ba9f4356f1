import { execFileSync } from 'node:child_process';
import { mkdtempSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { Browser, browserTestsUnavailable, Harness, toastsShown, waitForCall } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED speech library models browser tests: ${unavailable}`);

// The speech library's models as the harness lays them out (--speech-models): generated files that
// answer a fixed text whatever they hear, run by the product library.
const MODELS = [
  { id: 'qwen3-asr-0.6b-q6-k', name: 'Qwen3-ASR 0.6B', line: 'hello world' },
  { id: 'whisper-small-q5-1', name: 'Whisper Small', line: 'kestrel vale hears you' },
];

const count = (text: string, part: string) => text.split(part).length - 1;

// Each case starts its own core: the model chosen applies to the first transcription of a run.
// A real model run on a busy machine may take a while: the budget is the import tests' one.
describe.skipIf(unavailable !== null)('a speech library model chosen on the Models page transcribes an import', { timeout: 180000 }, () => {
  it.each(MODELS)('$name: selected on the Models page, a WAV imported, its lines on the result page', async (model) => {
    const scratch = realpathSync(mkdtempSync(join(tmpdir(), 'kv-speech-library-')));
    const browser = await Browser.launch();
    const harness = await Harness.start({ osLocale: 'en-US', speechModels: true });
    try {
      const wav = join(scratch, 'talk.wav');
      execFileSync('/usr/bin/espeak-ng', ['-w', wav, 'Hello world, this is a short talk about the weather.']);
      const page = await browser.open(harness);
      await waitForCall(harness, (c) => c.cmd === 'plugin:window|show');

      await page.locator('[data-nav="/settings"]').click();
      await page.getByTestId('row-models').click();
      const card = page.locator(`[data-testid="model-card"][data-model-id="${model.id}"]`);
      await card.waitFor();
      expect(await card.getByTestId('model-name').innerText()).toBe(model.name);
      const select = card.getByRole('button', { name: `Select ${model.name}; restart the app to apply` });
      await select.click();
      await expect.poll(() => select.getAttribute('aria-pressed')).toBe('true');
      await expect.poll(async () => (await toastsShown(page)).map((t) => t.text)).toContain('Default model changed; restart the app to apply it');
      expect((await harness.settingsFile()).model.default_asr_model_id).toBe(model.id);

      await page.locator('[data-nav="/"]').click();
      await harness.dialog({ open: [wav] });
      await page.getByTestId('drop-area').click();
      await page.locator('[data-page="tasks"]').waitFor();
      const stored = async () => ((await harness.invoke('list_history')).value as { task_id: string; file_name: string }[] | undefined) ?? [];
      const failed = async () =>
        (await harness.events()).filter((e) => e.event === 'transcription://task-event' && (e.payload as { type: string }).type === 'failed');
      // Until the task is stored or has failed (a failure is reported at once, with its event).
      await expect
        .poll(async () => (await stored()).length + (await failed()).length, { timeout: 120000 })
        .toBeGreaterThan(0);
      expect(await failed()).toEqual([]);
      expect((await stored()).map((r) => r.file_name)).toEqual(['talk.wav']);
      const [record] = await stored();
      const result = (await harness.invoke('get_transcription_result', { taskId: record.task_id })).value as { segments: { text: string }[] };
      expect(result.segments.length).toBeGreaterThan(0);
      for (const s of result.segments) expect(s.text.trim()).toBe(model.line);

      await page.locator('[data-nav="/"]').click();
      await page.getByTestId('recent-item').filter({ hasText: 'talk.wav' }).click();
      await page.getByTestId('paragraph').first().waitFor();
      const shown = (await page.locator('[data-paragraph-index]').allInnerTexts()).join(' ');
      // Every line is the model's text, and nothing else is shown.
      expect(count(shown, model.line)).toBe(result.segments.length);
      expect(shown.split(model.line).join('').replace(/[\s.,;:!?]/g, '')).toBe('');
    } finally {
      await harness.stop();
      await browser.close();
      rmSync(scratch, { recursive: true, force: true });
    }
  });
});
