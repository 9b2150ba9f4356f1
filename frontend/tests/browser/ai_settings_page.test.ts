import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { Browser, browserTestsUnavailable, Harness, toastsShown, waitForCall } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED AI services page browser tests: ${unavailable}`);

describe.skipIf(unavailable !== null)('AI services page over the loopback bridge to the core and a fake provider', () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;

  beforeAll(async () => {
    browser = await Browser.launch();
    // testModels: the default model is ready, so no download to the real hub is started.
    harness = await Harness.start({ osLocale: 'en-US', fakeChat: true, testModels: true });
    page = await browser.open(harness);
    await waitForCall(harness, (c) => c.cmd === 'plugin:window|show');
  });
  afterAll(async () => {
    await page?.close();
    await harness?.stop();
    await browser?.close();
  });

  const byId = (id: string) => page.getByTestId(id);
  const toastTexts = async () => (await toastsShown(page)).map((t) => t.text);

  it('a built-in provider has no delete button; a new provider is tested, fetches models, saves; the key reaches only the commands', async () => {
    const { base, key } = await harness.chat();
    await page.locator('[data-nav="/settings"]').click();
    await byId('row-ai').click();
    await byId('provider-list').waitFor();
    // The official entry first, then the service's built-in providers.
    expect(await page.locator('[data-testid^="provider-card-"]').count()).toBeGreaterThanOrEqual(2);
    await page.locator('[data-preset="deepseek"]').getByTestId('provider-open').click();
    await byId('provider-form').waitFor();
    expect(await byId('provider-delete').count()).toBe(0);
    await byId('ai-settings-back').click();

    await byId('provider-add').click();
    await expect.poll(() => byId('ai-settings-title').innerText()).toBe('Custom API');
    await byId('provider-name').fill('Loopback');
    await byId('provider-url').fill(base);
    await byId('provider-key').fill(key);
    expect(await byId('provider-key').getAttribute('autocomplete')).toBe('off');
    expect(await byId('provider-key').getAttribute('spellcheck')).toBe('false');
    await byId('model-id').fill('fake-model');

    await byId('provider-test').click();
    await expect.poll(toastTexts).toContain('Connection test succeeded for fake-model');
    await byId('models-fetch').click();
    await expect.poll(toastTexts).toContain('Added 1 models. Save to apply.');
    expect(await byId('model-id').evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value))).toEqual([
      'fake-model',
      'fake-model-2',
    ]);

    await byId('provider-save').click();
    await expect.poll(toastTexts).toContain('AI service saved');
    // Now a stored custom provider: its own route, an empty key field with "Key saved".
    await byId('provider-delete').waitFor();
    expect(await byId('ai-settings-title').innerText()).toBe('Loopback');
    expect(await byId('provider-key').inputValue()).toBe('');
    expect(await byId('key-saved').innerText()).toBe('Key saved');

    const calls = await harness.calls();
    const saved = calls.find((c) => c.cmd === 'save_byok_provider' && c.ok);
    expect(saved).toBeDefined();
    const carrying = [...new Set(calls.filter((c) => JSON.stringify(c).includes(key)).map((c) => c.cmd))].sort();
    expect(carrying).toEqual(['list_byok_models', 'save_byok_provider', 'test_byok_connection']);
    expect(await page.content()).not.toContain(key);

    // Back on the list the new provider's card says its key is saved.
    await byId('ai-settings-back').click();
    const cards = page.locator('[data-testid^="provider-card-"]', { hasText: 'Loopback' });
    expect(await cards.getByTestId('provider-open').innerText()).toContain('API Key saved');
  }, 120000);

  it('the account dialog holds the page still under it while open and gives scrolling and focus back', async () => {
    // A window low enough for the provider list to scroll.
    await page.setViewportSize({ width: 1000, height: 320 });
    try {
      await page.locator('[data-nav="/settings"]').click();
      await byId('row-ai').click();
      await byId('provider-list').waitFor();
      const scroller = page.locator('main[data-page-scroller]');
      const top = () => scroller.evaluate((m) => m.scrollTop);
      const overflow = () => scroller.evaluate((m) => getComputedStyle(m).overflowY);
      expect(await scroller.evaluate((m) => m.scrollHeight > m.clientHeight)).toBe(true);
      await scroller.evaluate((m) => {
        m.scrollTop = 0;
        (window as unknown as { __wheels: number }).__wheels = 0;
        window.addEventListener('wheel', () => (window as unknown as { __wheels: number }).__wheels++, { capture: true });
      });
      const wheels = () => page.evaluate(() => (window as unknown as { __wheels: number }).__wheels);
      const frames = (n: number) =>
        page.evaluate((count) => new Promise<void>((done) => {
          const step = (left: number) => (left === 0 ? done() : requestAnimationFrame(() => step(left - 1)));
          step(count);
        }), n);

      await byId('account-button').click();
      await byId('account-dialog').waitFor();
      expect(await overflow()).toBe('hidden');
      // The wheel over the backdrop, above the page area (right of the navigation and
      // of the dialog's box), reaches the page and moves nothing.
      const backdrop = (await byId('modal-backdrop').boundingBox())!;
      const over = { x: backdrop.x + backdrop.width - 40, y: backdrop.y + backdrop.height - 20 };
      await page.mouse.move(over.x, over.y);
      await page.mouse.wheel(0, 400);
      await expect.poll(wheels).toBe(1);
      await frames(3);
      expect(await top()).toBe(0);

      await page.keyboard.press('Escape');
      await expect.poll(() => byId('account-dialog').count()).toBe(0);
      expect(await overflow()).toBe('auto');
      await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('account-button');
      // The same wheel moves the page once the dialog has gone.
      await page.mouse.move(over.x, over.y);
      await page.mouse.wheel(0, 400);
      await expect.poll(top).toBeGreaterThan(0);
    } finally {
      await page.setViewportSize({ width: 1000, height: 700 });
    }
  });
});
