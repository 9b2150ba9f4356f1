// An agent's session with the core's MCP server through the MCP SDK's own client over
// streamable HTTP: the server is switched on the way the page does it, over the bridge.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { browserTestsUnavailable, Harness } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED MCP client tests: ${unavailable}`);

// The tool catalogue the server's own tests hold it to.
const catalogue = JSON.parse(readFileSync(resolve(__dirname, '../../../tests/mcp/fixtures/tools_list.json'), 'utf8')) as {
  tools: { name: string; description: string; inputSchema: unknown }[];
};

const TASK = 'seeded-task-1';
const SEED = {
  task_id: TASK,
  file_path: '/recordings/standup.wav',
  file_name: 'standup.wav',
  file_size: 4096,
  created_at_ms: 1_765_000_000_000,
  completed_at_ms: 1_765_000_060_000,
  segments: [
    { id: 1, start_ms: 0, end_ms: 1500, speaker: 1, text: 'Good morning, everyone.' },
    { id: 2, start_ms: 1500, end_ms: 2600, speaker: 1, text: 'Let us begin.' },
    { id: 3, start_ms: 2600, end_ms: 4000, speaker: 2, text: 'The build is green.' },
  ],
};

type ToolAnswer = { content: { type: string; text: string }[]; isError?: boolean };
const textOf = (answer: unknown) => {
  const a = answer as ToolAnswer;
  expect(a.content).toHaveLength(1);
  expect(a.content[0].type).toBe('text');
  return a.content[0].text;
};

describe.skipIf(unavailable !== null)('an MCP client session with the core', () => {
  let harness: Harness;
  let client: Client;
  let transport: StreamableHTTPClientTransport;
  let scratch: string;

  beforeAll(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'kv-mcp-client-'));
    harness = await Harness.start({ osLocale: 'en-US' });
    await harness.seedHistory([SEED]);
    const on = await harness.invoke('set_mcp_enabled', { enabled: true });
    expect(on).toEqual({ ok: true, value: { enabled: true } });
    const info = (await harness.invoke('get_mcp_server_info')).value as { running: boolean; url: string };
    expect(info.running).toBe(true);
    transport = new StreamableHTTPClientTransport(new URL(info.url));
    client = new Client({ name: 'kestrovale-tests', version: '1.0.0' });
    await client.connect(transport);
  });
  afterAll(async () => {
    await client?.close();
    await harness?.invoke('set_mcp_enabled', { enabled: false });
    await harness?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  it('initialize: the server names itself, gives its instructions and the latest protocol version', () => {
    expect(client.getServerVersion()).toEqual({ name: 'kestrovale', version: '0.5.1' });
    expect(client.getInstructions()).toMatch(/transcri/i);
    expect(transport.protocolVersion).toBe('2025-11-25');
    expect(client.getServerCapabilities()?.tools).toBeDefined();
  });

  it('ping and the tool list as the client reads them', async () => {
    expect(await client.ping()).toEqual({});
    const { tools } = await client.listTools();
    expect(tools.map((t) => t.name)).toEqual(catalogue.tools.map((t) => t.name));
    for (const tool of catalogue.tools) {
      expect(tools.find((t) => t.name === tool.name)).toMatchObject({ description: tool.description, inputSchema: tool.inputSchema });
    }
  });

  it('lists the stored transcript, reads it whole and saves it as text', async () => {
    const listed = await client.callTool({ name: 'list_transcripts', arguments: { query: 'standup' } });
    expect(listed.isError).toBeFalsy();
    const list = textOf(listed);
    expect(list).toContain(TASK);
    expect(list).toContain('standup.wav');

    const read = await client.callTool({ name: 'get_transcript', arguments: { task_id: TASK, wait_seconds: 0 } });
    expect(read.isError).toBeFalsy();
    const transcript = 'Speaker 1:\nGood morning, everyone.\nLet us begin.\n\nSpeaker 2:\nThe build is green.';
    expect(textOf(read)).toBe(transcript);

    const target = join(scratch, 'standup.txt');
    const saved = await client.callTool({ name: 'save_transcript', arguments: { task_id: TASK, output_path: target } });
    expect(saved.isError).toBeFalsy();
    expect(textOf(saved)).toContain(target);
    expect(readFileSync(target, 'utf8')).toBe(`${transcript}\n`);

    // Never over an existing file.
    const again = await client.callTool({ name: 'save_transcript', arguments: { task_id: TASK, output_path: target } });
    expect(again.isError).toBe(true);
    expect(textOf(again)).toContain('file already exists');
    expect(readFileSync(target, 'utf8')).toBe(`${transcript}\n`);
  });

  it('a tool refusal is a tool error the agent can read, and the session goes on', async () => {
    const refused = await client.callTool({ name: 'transcribe_files', arguments: { file_paths: ['relative/talk.wav'] } });
    expect(refused.isError).toBe(true);
    expect(textOf(refused)).toContain('relative/talk.wav');
    const unknown = await client.callTool({ name: 'get_transcript', arguments: { task_id: 'no-such-task', wait_seconds: 0 } });
    expect(unknown.isError).toBe(true);
    expect(textOf(unknown)).toContain('no-such-task');
    expect(await client.ping()).toEqual({});
  });
});
