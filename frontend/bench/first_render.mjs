// First render time of the page in Debian's Chromium over the loopback bridge to the core:
// from navigation start to the first content in #root, and to the window-show call.
//   KV_BUILD_DIR=build node bench/first_render.mjs [runs]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const runs = Number(process.argv[2] ?? 10);
const build = process.env.KV_BUILD_DIR;
if (!build) throw new Error('set KV_BUILD_DIR to the CMake build folder');
const dist = resolve(import.meta.dirname, '../../dist');
const harness = spawn(join(build, 'tests/bridge_harness/kv_bridge_harness'), ['--dist', dist], { stdio: ['pipe', 'pipe', 'ignore'] });
const line = await new Promise((ok) => createInterface({ input: harness.stdout }).once('line', ok));
const [, port, token] = /port=(\d+) token=(\w+)/.exec(line);
const base = `http://127.0.0.1:${port}`;

const profile = mkdtempSync(join(tmpdir(), 'kv-bench-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
await context.addInitScript(`window.__KV_LOOPBACK__ = ${JSON.stringify({ base, token })};
  window.__KV_BENCH__ = {};
  new MutationObserver((_, o) => {
    const root = document.getElementById('root');
    if (root && root.childElementCount > 0 && window.__KV_BENCH__.render === undefined) {
      window.__KV_BENCH__.render = performance.now(); o.disconnect();
    }
  }).observe(document, { subtree: true, childList: true });
  const f = window.fetch.bind(window);
  window.fetch = (i, init) => {
    if (init && typeof init.body === 'string' && init.body.includes('"plugin:window|show"')) window.__KV_BENCH__.show = performance.now();
    return f(i, init);
  };`);

const render = [];
const show = [];
for (let i = 0; i < runs + 1; i++) {
  const page = await context.newPage();
  await page.goto(`${base}/`);
  await page.waitForFunction(() => window.__KV_BENCH__.show !== undefined);
  const r = await page.evaluate(() => window.__KV_BENCH__);
  if (i > 0) { render.push(r.render); show.push(r.show); } // the first load warms the cache
  await page.close();
}
await context.close();
rmSync(profile, { recursive: true, force: true });
harness.stdin.end();
harness.kill('SIGTERM');

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, min ${s[0].toFixed(1)} ms, max ${s.at(-1).toFixed(1)} ms`;
};
console.log(`first render (navigation start -> content in #root), ${runs} runs: ${stats(render)}`);
console.log(`window shown (navigation start -> show call),        ${runs} runs: ${stats(show)}`);
