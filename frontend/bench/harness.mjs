// What the page benchmarks share: the loopback bridge harness over the built dist/, Debian's
// Chromium pointed at it, and the summaries they print.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];

/**
 * Starts the harness (with `harnessArgs`) and a Chromium context whose pages reach it.
 * `initScript` runs in every page after the loopback address is set. Call `close()` at the end.
 */
export async function startBench({ harnessArgs = [], viewport = { width: 1200, height: 800 }, initScript = '' } = {}) {
  const build = process.env.KV_BUILD_DIR;
  if (!build) throw new Error('set KV_BUILD_DIR to the CMake build folder');
  const dist = resolve(import.meta.dirname, '../../dist');
  const harness = spawn(join(build, 'tests/bridge_harness/kv_bridge_harness'), ['--dist', dist, ...harnessArgs], {
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const line = await new Promise((ok) => createInterface({ input: harness.stdout }).once('line', ok));
  const [, port, token] = /port=(\d+) token=(\w+)/.exec(line);
  const base = `http://127.0.0.1:${port}`;

  const profile = mkdtempSync(join(tmpdir(), 'kv-bench-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  await context.addInitScript(`window.__KV_LOOPBACK__ = ${JSON.stringify({ base, token })};\n${initScript}`);

  /** A command through the bridge from Node, as the page sends it. */
  const invoke = async (cmd, args = {}) => {
    const res = await fetch(`${base}/bridge/invoke`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-KV-Token': token },
      body: JSON.stringify({ cmd, args }),
    });
    const reply = await res.json();
    if (!reply.ok) throw new Error(`${cmd} failed: ${JSON.stringify(reply.error)}`);
    return reply.value;
  };
  const close = async () => {
    await context.close();
    harness.stdin.end();
    harness.kill('SIGTERM');
    rmSync(profile, { recursive: true, force: true });
  };
  return { base, token, context, invoke, close };
}
