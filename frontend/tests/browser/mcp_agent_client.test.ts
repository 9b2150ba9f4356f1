// An agent's session with the core's MCP server through the MCP SDK's own client over
// streamable HTTP: the server is switched on the way the page does it, over the bridge, and the
// core's worker transcribes on the generated models.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, realpathSync, rmSync } from 'node:fs';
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

// The server's instructions as agents are meant to read them (623 bytes).
const INSTRUCTIONS =
  'Kestrovale transcribes local audio and video files to text on this computer. Use transcribe_files to start transcriptions, ' +
  'get_transcript to wait for and read the text, save_transcript to write it to a .txt, .md or .srt file, and cancel_transcription ' +
  'to stop a task submitted by mistake. list_transcripts searches past transcripts, including ones made in the desktop app where ' +
  'the user may have renamed speakers or corrected the text; when the user refers to a file that may already have been transcribed, ' +
  'check it first. Whether to reuse a past transcript or transcribe again is your decision based on what the user asked.';

/** What went over the wire: each request's method and JSON-RPC message, and the status. */
type Exchange = { method: string; message: { id?: unknown; method?: string } | null; status: number };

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
  const wire: Exchange[] = [];
  const errors: unknown[] = [];

  beforeAll(async () => {
    scratch = realpathSync(mkdtempSync(join(tmpdir(), 'kv-mcp-client-')));
    harness = await Harness.start({ osLocale: 'en-US', testModels: true });
    await harness.seedHistory([SEED]);
    const on = await harness.invoke('set_mcp_enabled', { enabled: true });
    expect(on).toEqual({ ok: true, value: { enabled: true } });
    const info = (await harness.invoke('get_mcp_server_info')).value as { running: boolean; url: string };
    expect(info.running).toBe(true);
    const recording = async (input: string | URL, init?: RequestInit) => {
      const response = await fetch(input, init);
      const body = typeof init?.body === 'string' ? (JSON.parse(init.body) as Exchange['message']) : null;
      wire.push({ method: init?.method ?? 'GET', message: body, status: response.status });
      return response;
    };
    transport = new StreamableHTTPClientTransport(new URL(info.url), { fetch: recording });
    client = new Client({ name: 'kestrovale-tests', version: '1.0.0' });
    client.onerror = (e) => errors.push(e);
    await client.connect(transport);
  });
  afterAll(async () => {
    await client?.close();
    await harness?.invoke('set_mcp_enabled', { enabled: false });
    await harness?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  it('connects: initialize with id 0, the initialized notification accepted, the event stream refused quietly', async () => {
    // The client opens its event stream after the notification, without waiting for it.
    await expect.poll(() => wire.some((w) => w.method === 'GET')).toBe(true);
    expect(wire.slice(0, 3).map((w) => [w.method, w.message?.method ?? null, w.message?.id ?? null, w.status])).toEqual([
      ['POST', 'initialize', 0, 200],
      ['POST', 'notifications/initialized', null, 202],
      ['GET', null, null, 405],
    ]);
    expect(errors).toEqual([]);
  });

  it('initialize: the server names itself, gives its instructions and the latest protocol version', () => {
    expect(client.getServerVersion()).toEqual({ name: 'kestrovale', version: '0.5.1' });
    expect(INSTRUCTIONS.length).toBe(623);
    expect(client.getInstructions()).toBe(INSTRUCTIONS);
    expect(transport.protocolVersion).toBe('2025-11-25');
    expect(client.getServerCapabilities()?.tools).toBeDefined();
  });

  it('ping and the tool list as the client reads them', async () => {
    expect(await client.ping()).toEqual({});
    const { tools } = await client.listTools();
    expect(tools).toEqual(catalogue.tools);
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

  it('transcribes two spoken files, reads and saves them when done, pages the list and cancels a queued task', async () => {
    const spoken = (name: string, text: string) => {
      const path = join(scratch, `${name}.wav`);
      execFileSync('/usr/bin/espeak-ng', ['-w', path, text]);
      return path;
    };
    const first = spoken('first', 'hello there, this is the first file');
    const second = spoken('second', 'and this is the second one');
    const third = spoken('third', 'a third file that is cancelled');
    const submitted = await client.callTool({ name: 'transcribe_files', arguments: { file_paths: [first, second, third] } });
    expect(submitted.isError).toBeFalsy();
    const items = JSON.parse(textOf(submitted)) as { task_id: string; file_path: string }[];
    expect(items.map((i) => i.file_path)).toEqual([first, second, third]);

    // The worker takes one task at a time in order: the third is still queued behind the two.
    const cancelled = await client.callTool({ name: 'cancel_transcription', arguments: { task_id: items[2].task_id } });
    expect(cancelled.isError).toBeFalsy();
    expect(textOf(cancelled)).toBe(`Task ${items[2].task_id} cancelled`);

    for (const item of items.slice(0, 2)) {
      let text = '';
      // Each call waits up to 50 s for the worker; a loaded machine may need another.
      for (let i = 0; i < 6; i += 1) {
        const read = await client.callTool({ name: 'get_transcript', arguments: { task_id: item.task_id } }, undefined, { timeout: 70_000 });
        expect(read.isError).toBeFalsy();
        text = textOf(read);
        if (!text.startsWith('Task is not completed yet')) break;
      }
      const stored = (await harness.invoke('get_transcription_result', { taskId: item.task_id })).value as { segments: { text: string }[] };
      expect(stored.segments.length).toBeGreaterThan(0);
      expect(text).toBe(stored.segments.map((seg) => seg.text.trim()).filter((t) => t !== '').join('\n'));
    }

    const srt = join(scratch, 'first.srt');
    const saved = await client.callTool({ name: 'save_transcript', arguments: { task_id: items[0].task_id, output_path: srt } });
    expect(saved.isError).toBeFalsy();
    expect(readFileSync(srt, 'utf8')).toMatch(/^\uFEFF1\r\n\d{2}:\d{2}:\d{2},\d{3} --> \d{2}:\d{2}:\d{2},\d{3}\r\n/);

    // The seeded transcript and the two new ones, newest first, two to a page.
    const page = async (args: Record<string, unknown>) => {
      const listed = await client.callTool({ name: 'list_transcripts', arguments: args });
      expect(listed.isError).toBeFalsy();
      return JSON.parse(textOf(listed)) as { items: { task_id: string }[]; total: number; next_offset?: number };
    };
    const one = await page({ limit: 2 });
    expect(one.total).toBe(3);
    expect(one.items).toHaveLength(2);
    expect(one.next_offset).toBe(2);
    const two = await page({ limit: 2, offset: 2 });
    expect(two.items).toHaveLength(1);
    expect(two.next_offset).toBeUndefined();
    expect([...one.items, ...two.items].map((i) => i.task_id).sort()).toEqual([TASK, items[0].task_id, items[1].task_id].sort());
    const found = await page({ query: 'second' });
    expect(found.items.map((i) => i.task_id)).toEqual([items[1].task_id]);

    // The cancelled task left no trace, and its file stays where it was.
    const gone = await client.callTool({ name: 'get_transcript', arguments: { task_id: items[2].task_id, wait_seconds: 0 } });
    expect(gone.isError).toBe(true);
    expect(readFileSync(third).length).toBeGreaterThan(0);
  }, 120_000);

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
