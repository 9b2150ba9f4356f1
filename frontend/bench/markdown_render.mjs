// Streaming-mode render time of a 30,000-character draft in Debian's Chromium, against
// react-markdown with remark-gfm alone on the same text (production React, both in one page).
//   node bench/markdown_render.mjs [runs]
import { createServer as createHttpServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { createServer } from 'vite';

process.env.NODE_ENV = 'production';
const runs = Number(process.argv[2] ?? 40);
const root = resolve(import.meta.dirname, '..');
const cacheDir = mkdtempSync(join(tmpdir(), 'kv-bench-vite-'));
const vite = await createServer({
  root, configFile: false, cacheDir, logLevel: 'error', mode: 'production', appType: 'mpa',
  server: { middlewareMode: true, hmr: false, watch: null },
  optimizeDeps: { noDiscovery: true, include: ['react', 'react/jsx-runtime', 'react-dom', 'react-dom/client', 'react-i18next', 'i18next', 'zustand', 'react-markdown', 'remark-gfm'] },
});
const server = createHttpServer((req, res) => vite.middlewares(req, res));
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const base = `http://127.0.0.1:${server.address().port}`;

// A draft of meeting notes: headings, speaker lines, lists, a table, code, links, maths source.
function draft(size) {
  const parts = [];
  for (let i = 0; parts.join('\n\n').length < size; i += 1) {
    parts.push(
      `## Topic ${i}: budget and schedule`,
      `**Speaker ${1 + (i % 2)}:** We reviewed item ${i} and agreed to move the *deadline* by two weeks; see [the plan](https://example.com/plan/${i}) and \\(x_${i} = ${i}\\).`,
      `- [x] Send the summary to the team\n- [ ] Check the numbers for quarter ${i % 4 + 1}\n- Keep **costs** under ${100 + i} k`,
      `| Item | Owner | Due |\n|---|---|---|\n| ${i}a | Ana | Mon |\n| ${i}b | Ben | Fri |`,
      i % 3 === 0 ? '```js\nconst total = items.reduce((s, x) => s + x.cost, 0);\n```' : `> Note ${i}: ~~old figure~~ replaced by the new one.`,
    );
  }
  return parts.join('\n\n').slice(0, size);
}
const text = draft(30000);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage();
await page.goto(`${base}/bench/markdown_render/index.html`);
await page.waitForFunction(() => typeof window.__bench === 'function', null, { timeout: 120000 });
const { ours, plain } = await page.evaluate(([t, n]) => window.__bench(t, n, 10), [text, runs]);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const m = median(ours), p = median(plain);
console.log(`draft: ${text.length} characters, ${runs} runs each (after 10 warm-up runs)`);
console.log(`streaming view:            median ${m.toFixed(2)} ms (min ${Math.min(...ours).toFixed(2)})`);
console.log(`react-markdown + remark-gfm: median ${p.toFixed(2)} ms (min ${Math.min(...plain).toFixed(2)})`);
console.log(`ratio ${(m / p).toFixed(3)} (goal at most 1.3); streaming view under 50 ms: ${m < 50 ? 'yes' : 'NO'}`);
await browser.close();
server.close();
await vite.close();
rmSync(cacheDir, { recursive: true, force: true });
