// The MCP page in Chromium over the loopback bridge to the real core, whose MCP server really
// binds a port: what the page shows is checked against the server itself.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { Browser, browserTestsUnavailable, Harness, waitForCall } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED MCP page browser tests: ${unavailable}`);

const GUIDE = 'https://kestrovale.example/docs/mcp-setup.md';
const TUTORIAL = 'https://kestrovale.example/docs/mcp';
const promptWith = (url: string) =>
  `Read the guide at ${GUIDE} and use the MCP URL ${url} to set up Kestrovale MCP for me by following its steps.`;

/** A JSON-RPC ping as an agent sends it (Node's fetch sends no Origin). */
const ping = (url: string) =>
  fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
  });

describe.skipIf(unavailable !== null)('MCP page over the loopback bridge to the core', () => {
  let browser: Browser;
  let harness: Harness;

  beforeAll(async () => {
    browser = await Browser.launch();
    harness = await Harness.start({ osLocale: 'en-US' });
  });
  afterAll(async () => {
    await harness?.invoke('set_mcp_enabled', { enabled: false });
    await harness?.stop();
    await browser?.close();
  });

  /** A new page on the MCP route, once both first answers are in. */
  async function openMcpPage(): Promise<Page> {
    const page = await browser.open(harness);
    await waitForCall(harness, (c) => c.cmd === 'plugin:window|show');
    await page.locator('[data-nav="/mcp"]').click();
    await expect.poll(() => page.getByRole('button', { name: 'Toggle MCP Server' }).isEnabled()).toBe(true);
    return page;
  }
  const view = async (page: Page) => ({
    pressed: await page.getByRole('button', { name: 'Toggle MCP Server' }).getAttribute('aria-pressed'),
    status: await page.getByTestId('mcp-status').innerText(),
    prompt: await page.getByTestId('mcp-prompt').innerText(),
    copy: await page.getByRole('button', { name: 'Copy', exact: true }).isEnabled(),
  });

  it('switching on serves MCP at the address the prompt names; reopened it stays on; off refuses it', async () => {
    let page = await openMcpPage();
    expect(await view(page)).toEqual({ pressed: 'false', status: 'Not running', prompt: promptWith('[MCP URL]'), copy: false });

    await page.getByRole('button', { name: 'Toggle MCP Server' }).click();
    await expect.poll(() => page.getByTestId('mcp-status').innerText()).toBe('Running');
    const info = (await harness.invoke('get_mcp_server_info')).value as { running: boolean; url: string };
    expect(info.running).toBe(true);
    const url = info.url;
    expect(url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
    expect(Number(new URL(url).port)).toBeGreaterThanOrEqual(36158);
    expect(await view(page)).toEqual({ pressed: 'true', status: 'Running', prompt: promptWith(url), copy: true });
    expect((await harness.settingsFile()).mcp.enabled).toBe(true);

    const answer = await ping(url);
    expect(answer.status).toBe(200);
    expect(await answer.json()).toEqual({ jsonrpc: '2.0', id: 1, result: {} });

    await page.getByRole('button', { name: 'Copy', exact: true }).click();
    await page.getByRole('button', { name: 'Tutorial' }).click();
    await waitForCall(harness, (c) => c.cmd === 'plugin:opener|open_url');
    const calls = await harness.calls();
    expect(calls.filter((c) => c.cmd === 'plugin:clipboard-manager|write_text').map((c) => c.args.text)).toEqual([promptWith(url)]);
    expect(calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url)).toEqual([TUTORIAL]);
    const shell = await harness.shell();
    expect(shell.clipboard).toEqual([promptWith(url)]);
    expect(shell.urls).toEqual([TUTORIAL]);

    await page.close();
    page = await openMcpPage();
    expect(await view(page)).toEqual({ pressed: 'true', status: 'Running', prompt: promptWith(url), copy: true });

    await page.getByRole('button', { name: 'Toggle MCP Server' }).click();
    await expect.poll(() => page.getByTestId('mcp-status').innerText()).toBe('Not running');
    await expect.poll(() => page.getByRole('button', { name: 'Toggle MCP Server' }).isEnabled()).toBe(true);
    expect(await view(page)).toEqual({ pressed: 'false', status: 'Not running', prompt: promptWith('[MCP URL]'), copy: false });
    expect((await harness.settingsFile()).mcp.enabled).toBe(false);
    const refused = await ping(url).then(
      () => null,
      (e: unknown) => ((e as { cause?: { code?: string } }).cause?.code ?? String(e)),
    );
    expect(refused).toBe('ECONNREFUSED');
    await page.close();
  });
});
