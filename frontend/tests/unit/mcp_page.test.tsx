import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { MockHandler } from '../../src/bridge/bridge';
import McpPage from '../../src/pages/McpPage';
import { useToastStore } from '../../src/services/toast';
import { deferred, renderAt, settle, unmount } from './render';
import { translationsIn, useMock } from './setup';

const URL = 'http://127.0.0.1:36158/mcp';
const RUNNING = { running: true, url: URL };
const STOPPED = { running: false, url: null };

const toggle = () => document.querySelector<HTMLButtonElement>('[aria-label="Toggle MCP Server"]')!;
const button = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label)!;
const status = () => document.querySelector('[data-testid="mcp-status"]')!.textContent;
const prompt = () => document.querySelector('[data-testid="mcp-prompt"]')!.textContent;
const toastNow = () => useToastStore.getState().current;

/** The page over a mock core whose answers default to a stopped server. */
async function open(handlers: Record<string, MockHandler> = {}) {
  const t = useMock({
    get_mcp_settings: () => ({ enabled: false }),
    get_mcp_server_info: () => STOPPED,
    ...handlers,
  });
  await renderAt(<McpPage />, '/mcp');
  await settle();
  return t;
}
const click = async (b: HTMLButtonElement) => {
  await act(async () => b.click());
};

beforeEach(async () => {
  await translationsIn('en');
  useToastStore.setState({ current: null });
});
afterEach(unmount);

describe('MCP page: loading', () => {
  it('shows the setting and the running server with its address in the prompt', async () => {
    const t = await open({ get_mcp_settings: () => ({ enabled: true }), get_mcp_server_info: () => RUNNING });
    expect(toggle().getAttribute('aria-pressed')).toBe('true');
    expect(toggle().disabled).toBe(false);
    expect(status()).toBe('Running');
    expect(prompt()).toBe(
      `Read the guide at https://kestrovale.example/docs/mcp-setup.md and use the MCP URL ${URL} to set up Kestrovale MCP for me by following its steps.`,
    );
    expect(button('Copy').disabled).toBe(false);
    expect(t.calls.map((c) => c.cmd).filter((c) => c.startsWith('get_mcp'))).toEqual(['get_mcp_settings', 'get_mcp_server_info']);
  });

  it('a stopped server: "[MCP URL]" in the prompt and Copy disabled', async () => {
    await open();
    expect(toggle().getAttribute('aria-pressed')).toBe('false');
    expect(status()).toBe('Not running');
    expect(prompt()).toContain('use the MCP URL [MCP URL] to set up');
    expect(button('Copy').disabled).toBe(true);
  });

  it('the switch waits for both answers', async () => {
    const settings = deferred<unknown>();
    await open({ get_mcp_settings: () => settings.promise });
    expect(toggle().disabled).toBe(true);
    settings.resolve({ enabled: true });
    await settle();
    expect(toggle().disabled).toBe(false);
    expect(toggle().getAttribute('aria-pressed')).toBe('true');
  });

  it.each([
    ['get_mcp_settings', { code: '499901', message: 'settings unreadable' }, 'settings unreadable'],
    ['get_mcp_server_info', { code: '414001', message: 'MCP 启动失败' }, 'Failed to start MCP'],
  ])('a failed %s shows its text and leaves the switch off and "Not running"', async (cmd, error, text) => {
    await open({
      get_mcp_settings: () => ({ enabled: true }),
      get_mcp_server_info: () => RUNNING,
      [cmd]: () => {
        throw error;
      },
    });
    expect(toastNow()).toMatchObject({ kind: 'error', message: text });
    expect(toggle().getAttribute('aria-pressed')).toBe('false');
    expect(toggle().disabled).toBe(false);
    expect(status()).toBe('Not running');
    expect(button('Copy').disabled).toBe(true);
  });

  it('the Chinese texts and prompt', async () => {
    await translationsIn('zh-Hans');
    await open({ get_mcp_settings: () => ({ enabled: true }), get_mcp_server_info: () => RUNNING });
    expect(document.querySelector('[aria-label="切换 MCP Server"]')).not.toBeNull();
    expect(status()).toBe('运行中');
    expect(prompt()).toBe(`请阅读 https://kestrovale.example/docs/mcp-setup.md 文档，使用 MCP URL ${URL} 按照步骤为我配置Kestrovale MCP。`);
    expect(document.querySelector('[data-testid="mcp-description"]')!.textContent).toBe(
      'Model Context Protocol（MCP）允许外部 AI Agent（如 Claude 等）调用本机的语音转录能力。',
    );
  });
});

describe('MCP page: switching', () => {
  it('shows the new position at once, sends one command for two quick clicks, then reads the server again', async () => {
    const answer = deferred<unknown>();
    let infos = 0;
    const t = await open({
      set_mcp_enabled: () => answer.promise,
      get_mcp_server_info: () => (++infos === 1 ? STOPPED : RUNNING),
    });
    // Two clicks before the page draws again: the switch is still enabled for the second.
    await act(async () => {
      toggle().click();
      toggle().click();
    });
    expect(toggle().getAttribute('aria-pressed')).toBe('true');
    expect(toggle().disabled).toBe(true);
    await click(toggle());
    expect(t.calls.filter((c) => c.cmd === 'set_mcp_enabled')).toEqual([{ cmd: 'set_mcp_enabled', args: { enabled: true } }]);
    answer.resolve({ enabled: true });
    await settle();
    expect(status()).toBe('Running');
    expect(toggle().disabled).toBe(false);
    expect(toggle().getAttribute('aria-pressed')).toBe('true');
    expect(t.calls.filter((c) => c.cmd === 'get_mcp_server_info')).toHaveLength(2);
    expect(toastNow()).toBeNull();
  });

  it('the position comes from the answer', async () => {
    await open({ set_mcp_enabled: () => ({ enabled: false }) });
    await click(toggle());
    await settle();
    expect(toggle().getAttribute('aria-pressed')).toBe('false');
  });

  it.each([
    ['a start without a free port', false, { code: '414001', message: 'MCP 启动失败' }, 'Failed to start MCP'],
    ['a stop whose setting is not saved', true, { code: '412002', message: '设置写入失败' }, 'Failed to save settings'],
  ])('%s springs back and shows the error text; the server is not read again', async (_, on, error, text) => {
    let infos = 0;
    const t = await open({
      get_mcp_settings: () => ({ enabled: on }),
      get_mcp_server_info: () => {
        infos += 1;
        return on ? RUNNING : STOPPED;
      },
      set_mcp_enabled: () => {
        throw error;
      },
    });
    await click(toggle());
    await settle();
    expect(toggle().getAttribute('aria-pressed')).toBe(String(on));
    expect(toggle().disabled).toBe(false);
    expect(toastNow()).toMatchObject({ kind: 'error', message: text });
    expect(infos).toBe(1);
    expect(t.calls.filter((c) => c.cmd === 'set_mcp_enabled')).toHaveLength(1);
  });

  it('a failed read of the server after a successful switch shows its text and keeps the new position', async () => {
    let infos = 0;
    await open({
      set_mcp_enabled: () => ({ enabled: true }),
      get_mcp_server_info: () => {
        infos += 1;
        if (infos === 1) return STOPPED;
        throw { code: '499902', message: 'info unreadable' };
      },
    });
    await click(toggle());
    await settle();
    expect(toastNow()).toMatchObject({ kind: 'error', message: 'info unreadable' });
    expect(toggle().getAttribute('aria-pressed')).toBe('true');
    expect(status()).toBe('Not running');
    expect(toggle().disabled).toBe(false);
  });
});

describe('MCP page: prompt and tutorial', () => {
  it('Copy writes exactly the prompt with the address and says so', async () => {
    const t = await open({
      get_mcp_settings: () => ({ enabled: true }),
      get_mcp_server_info: () => RUNNING,
      'plugin:clipboard-manager|write_text': () => null,
    });
    await click(button('Copy'));
    await settle();
    expect(t.calls.filter((c) => c.cmd === 'plugin:clipboard-manager|write_text').map((c) => c.args.text)).toEqual([
      `Read the guide at https://kestrovale.example/docs/mcp-setup.md and use the MCP URL ${URL} to set up Kestrovale MCP for me by following its steps.`,
    ]);
    expect(toastNow()).toMatchObject({ kind: 'success', message: "Copied. Paste it into your agent's chat." });
  });

  it('a failed copy shows its text', async () => {
    await open({
      get_mcp_settings: () => ({ enabled: true }),
      get_mcp_server_info: () => RUNNING,
      'plugin:clipboard-manager|write_text': () => {
        throw { code: '499903', message: 'no clipboard owner' };
      },
    });
    await click(button('Copy'));
    await settle();
    expect(toastNow()).toMatchObject({ kind: 'error', message: 'no clipboard owner' });
  });

  const logLines = (t: { calls: { cmd: string; args: Record<string, unknown> }[] }) =>
    t.calls.filter((c) => c.cmd === 'plugin:log|log').map((c) => [c.args.level, c.args.message]);

  it('Tutorial opens the tutorial page, reads "Opening…" meanwhile and logs the opening', async () => {
    const opened = deferred<unknown>();
    const t = await open({ 'plugin:opener|open_url': () => opened.promise });
    await click(button('Tutorial'));
    expect(button('Opening…').disabled).toBe(true);
    await click(button('Opening…'));
    expect(t.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url)).toEqual([
      'https://kestrovale.example/docs/mcp',
    ]);
    opened.resolve(null);
    await settle();
    expect(button('Tutorial').disabled).toBe(false);
    expect(logLines(t)).toEqual([[3, '[mcp][ui] tutorial_opened']]);
    expect(toastNow()).toBeNull();
  });

  it('a failed opening logs a warning with the error and shows the notice', async () => {
    const t = await open({
      'plugin:opener|open_url': () => {
        throw 'no browser found';
      },
    });
    await click(button('Tutorial'));
    await settle();
    expect(logLines(t)).toEqual([[4, '[mcp][ui] tutorial_open_failed error=no_browser_found']]);
    expect(toastNow()).toMatchObject({ kind: 'error', message: 'Failed to open the tutorial' });
    expect(button('Tutorial').disabled).toBe(false);
  });
});
