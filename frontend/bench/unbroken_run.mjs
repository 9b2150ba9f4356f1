// Opening time of an AI document made of one unbroken run (no break point in 256 KiB) in the
// AI document panel's layout, in Debian's Chromium, against a document of ordinary words of the
// same size (production React, the full mode, the page's own styles).
//   node bench/unbroken_run.mjs [KiB ...]      (default 256)
import { createServer as createHttpServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { createServer } from 'vite';
import tailwindcss from '@tailwindcss/vite';

process.env.NODE_ENV = 'production';
const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (sizes.length === 0) sizes.push(256);
const root = resolve(import.meta.dirname, '..');
const cacheDir = mkdtempSync(join(tmpdir(), 'kv-bench-vite-'));
const vite = await createServer({
  root, configFile: false, cacheDir, logLevel: 'error', mode: 'production', appType: 'mpa',
  plugins: [tailwindcss()],
  server: { middlewareMode: true, hmr: false, watch: null },
  optimizeDeps: {
    noDiscovery: true,
    include: ['react', 'react/jsx-runtime', 'react-dom', 'react-dom/client', 'react-i18next', 'i18next', 'zustand',
      'react-markdown', 'remark-gfm', 'remark-math', 'rehype-katex', 'katex'],
  },
});
const server = createHttpServer((req, res) => vite.middlewares(req, res));
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
await page.goto(`${base}/bench/unbroken_run/index.html`);
await page.waitForFunction(() => window.__ready === true, null, { timeout: 120000 });

// From the call to the first frame after it, layout included.
const open = (kind, bytes) =>
  page.evaluate(async ([kind, bytes]) => {
    const words = ['budget', 'review', 'team', 'quarter', 'schedule', 'plan', 'numbers', 'agreed'];
    let text = '';
    if (kind === 'run') text = 'x'.repeat(bytes);
    else for (let i = 0; text.length < bytes; i += 1) text += words[i % words.length] + (i % 40 === 39 ? '\n\n' : ' ');
    window.__show('# warm ' + Math.random());
    await new Promise((r) => setTimeout(r, 200));
    const t0 = performance.now();
    window.__show(text.slice(0, bytes));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    void document.body.offsetHeight;
    return performance.now() - t0;
  }, [kind, bytes]);

await open('words', 4096); // the full mode's chunk
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
for (const kib of sizes) {
  const runs = kib > 4096 ? 1 : 5;
  const words = [], run = [];
  for (let i = 0; i < runs; i += 1) {
    words.push(await open('words', kib * 1024));
    run.push(await open('run', kib * 1024));
  }
  const w = median(words), r = median(run);
  console.log(`${kib} KiB: ordinary words median ${w.toFixed(0)} ms, one unbroken run median ${r.toFixed(0)} ms (${runs} runs each)`);
  console.log(`ratio ${(r / w).toFixed(2)}; the unbroken run opens in under a second: ${r < 1000 ? 'yes' : 'NO'}`);
}
await browser.close();
server.close();
await vite.close();
rmSync(cacheDir, { recursive: true, force: true });
