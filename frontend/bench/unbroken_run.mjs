// Opening time of an AI document made of one unbroken run (no break point in 256 KiB) in the
// AI document panel's layout, in Debian's Chromium, against a document of ordinary words of the
// same size (production React, the full mode, the page's own styles). The run is one row per
// letter: `x`, `A`, `a` and a base64-like run of mixed letters, digits, "+" and "/" (fonts kern,
// join and shape these differently); the worst row is the figure.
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

// The unbroken runs, by the letters they are made of.
const RUNS = ['x', 'A', 'a', 'base64'];

// From the call to the first frame after it, layout included.
const open = (kind, bytes) =>
  page.evaluate(async ([kind, bytes]) => {
    const words = ['budget', 'review', 'team', 'quarter', 'schedule', 'plan', 'numbers', 'agreed'];
    let text = '';
    if (kind === 'base64') {
      const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
      const out = new Array(bytes);
      for (let i = 0, seed = 12345; i < bytes; i += 1) {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        out[i] = alphabet[seed >>> 26];
      }
      text = out.join('');
    } else if (kind !== 'words') text = kind.repeat(bytes);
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
  const times = new Map([['words', []], ...RUNS.map((k) => [k, []])]);
  for (let i = 0; i < runs; i += 1) for (const [kind, list] of times) list.push(await open(kind, kib * 1024));
  const w = median(times.get('words'));
  console.log(`${kib} KiB: ordinary words median ${w.toFixed(0)} ms (${runs} runs each)`);
  let worst = 0;
  for (const kind of RUNS) {
    const r = median(times.get(kind));
    worst = Math.max(worst, r);
    console.log(`  one unbroken run of ${kind === 'base64' ? 'a base64-like text' : `"${kind}"`}: median ${r.toFixed(0)} ms, ratio ${(r / w).toFixed(2)}`);
  }
  console.log(`worst unbroken run ${worst.toFixed(0)} ms, ratio ${(worst / w).toFixed(2)}; every unbroken run opens in under a second: ${worst < 1000 ? 'yes' : 'NO'}`);
}
await browser.close();
server.close();
await vite.close();
rmSync(cacheDir, { recursive: true, force: true });
