// The model management page in Debian's Chromium over the loopback bridge to the core:
// a route change from elsewhere to "/settings/models" until the last card is painted, against
// the `get_model_state` round trip alone from the same page on the same state.
// Goal: within 1.2x (the page adds almost nothing to the backend's check).
//   KV_BUILD_DIR=build node bench/models_page.mjs [runs] [harness options...]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const runs = Number(process.argv[2] ?? 20);
const build = process.env.KV_BUILD_DIR;
if (!build) throw new Error('set KV_BUILD_DIR to the CMake build folder');
const dist = resolve(import.meta.dirname, '../../dist');
const harness = spawn(join(build, 'tests/bridge_harness/kv_bridge_harness'), ['--dist', dist, ...process.argv.slice(3)], {
  stdio: ['pipe', 'pipe', 'ignore'],
});
const line = await new Promise((ok) => createInterface({ input: harness.stdout }).once('line', ok));
const [, port, token] = /port=(\d+) token=(\w+)/.exec(line);
const base = `http://127.0.0.1:${port}`;

const profile = mkdtempSync(join(tmpdir(), 'kv-bench-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1200, height: 800 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
await context.addInitScript(`window.__KV_LOOPBACK__ = ${JSON.stringify({ base, token })};`);
const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  const page = await context.newPage();
  await page.goto(`${base}/`);
  await page.waitForFunction(() => window.__KV_TEST_HOOKS__ !== undefined && document.querySelector('nav') !== null);
  const figures = await page.evaluate(async ([n, b, t]) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const until = async (check) => {
      const end = performance.now() + 60000;
      while (!check()) {
        if (performance.now() > end) throw new Error('the page did not reach the state');
        await new Promise((r) => setTimeout(r, 0));
      }
    };
    const roundTrip = async () => {
      const res = await fetch(`${b}/bridge/invoke`, {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-KV-Token': t },
        body: JSON.stringify({ cmd: 'get_model_state', args: {} }),
      });
      const reply = JSON.parse(await res.text());
      if (!reply.ok) throw new Error(`get_model_state failed: ${JSON.stringify(reply.error)}`);
      return reply.value.models.length;
    };
    const count = await roundTrip();
    const cards = () => document.querySelectorAll('[data-testid="model-card"]').length;
    const page = [];
    const shown = [];
    const alone = [];
    for (let i = 0; i < n; i += 1) {
      await window.__KV_TEST_HOOKS__.navigate('/history');
      await until(() => cards() === 0);
      await frame();
      let t0 = performance.now();
      window.__KV_TEST_HOOKS__.navigate('/settings/models');
      await until(() => cards() === count);
      shown.push(performance.now() - t0);
      await frame();
      page.push(performance.now() - t0);
      t0 = performance.now();
      await roundTrip();
      alone.push(performance.now() - t0);
    }
    return { page, shown, alone, count };
  }, [runs, base, token]);
  const p = med(figures.page);
  const a = med(figures.alone);
  const s = med(figures.shown);
  console.log(`models page, ${figures.count} cards: route change to the last card painted ${p.toFixed(1)} ms vs the get_model_state round trip alone ${a.toFixed(1)} ms = ${(p / a).toFixed(2)}x (medians of ${runs}; goal within 1.2x)`);
  console.log(`  the same route change to the last card in the page (before the frame that paints it): ${s.toFixed(1)} ms = ${(s / a).toFixed(2)}x`);
} finally {
  await context.close();
  harness.stdin.end();
  harness.kill('SIGTERM');
  rmSync(profile, { recursive: true, force: true });
}
