// Page speed figures against plain-DOM references on the same data, in Debian's Chromium:
//   node bench/ui_bench.mjs [runs] [tasks|result|history|models|update|export ...] (default: all)
// tasks: 512 rows first render vs the same rows as plain text; one progress event to the
//        painted cell (p95) vs setting that cell's text directly (goals: within 3x; under 2 ms)
// result: a three-hour transcript (3,000 segments) answer to painted paragraphs vs plain
//        blocks (goal under 300 ms, within 3x); a find keystroke to painted marks (p95) vs a
//        bare case-folded scan (goal under 50 ms)
// history: 10,000 records: first page, page change, a 5,000-id search answer vs 100 plain rows
//        (goal within 3x, under 50 ms)
// models: one download event with the models page shown, to the changed card (p95) vs a bare
//        store write of the same payload (goal under 1 ms)
// update: a download's progress at 100 events a second, each event to the painted percentage
//        (p95) vs setting the bar's width directly (goal under 2 ms, within 5x)
// export: 3,000 segments: building and writing vs writing the same bytes (goals: SRT and TXT
//        add at most 10 %; DOCX under 200 ms once its chunk is loaded, the first load apart)
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { build } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { chromium } from 'playwright-core';

const runs = Number(process.argv[2] ?? 5);
const only = new Set(process.argv.slice(3));
const wanted = (section) => only.size === 0 || only.has(section);
const here = resolve(import.meta.dirname, 'ui');
const out = mkdtempSync(join(tmpdir(), 'kv-ui-bench-'));
await build({
  root: here, base: './', logLevel: 'warn', configFile: false, plugins: [react(), tailwindcss()],
  build: { outDir: out, emptyOutDir: true, target: 'es2022' },
});

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const server = createServer((req, res) => {
  const path = join(out, decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html');
  if (!path.startsWith(out) || !existsSync(path)) { res.statusCode = 404; res.end(); return; }
  res.setHeader('Content-Type', types[extname(path)] ?? 'application/octet-stream');
  res.end(readFileSync(path));
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const base = `http://127.0.0.1:${server.address().port}/`;

const profile = mkdtempSync(join(tmpdir(), 'kv-bench-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium', headless: true, viewport: { width: 1200, height: 800 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = await context.newPage();
page.on('pageerror', (e) => console.error('page error:', e.message));
await page.goto(base + 'index.html');
await page.waitForFunction(() => window.__benchReady === true);
const call = (name, n) => page.evaluate(([f, r]) => window.__bench[f](r), [name, n]);

const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;
const ratio = (a, b) => `${(a / b).toFixed(2)}x`;

try {
  if (wanted('tasks')) {
    const t = await call('benchTasks', runs);
    console.log(`tasks, 512 rows: first render ${ms(med(t.render))} vs plain text ${ms(med(t.plainRender))} = ${ratio(med(t.render), med(t.plainRender))} (goal within 3x)`);
    console.log(`tasks, one progress event to painted cell: p95 ${ms(t.eventP95)} vs setting the text directly ${ms(t.directP95)}; event to changed cell (before the frame) p95 ${ms(t.commitP95)} (goal under 2 ms)`);
  }
  if (wanted('result')) {
    const r = await call('benchResult', runs);
    console.log(`result, 3,000 segments (${r.paragraphCount} paragraphs): answer to painted ${ms(med(r.render))} vs plain blocks ${ms(med(r.plainRender))} = ${ratio(med(r.render), med(r.plainRender))} (goal under 300 ms, within 3x)`);
    console.log(`result, find keystroke (${r.marks} marks): p95 ${ms(r.findP95)} vs bare scan ${ms(r.scanP95)} (goal under 50 ms)`);
  }
  if (wanted('history')) {
    const h = await call('benchHistory', runs);
    for (const [k, label] of [['first', 'first page'], ['change', 'page change'], ['search', '5,000-id search answer']]) {
      console.log(`history, 10,000 records, ${label}: ${ms(med(h[k]))} vs 100 plain rows ${ms(med(h.plain))} = ${ratio(med(h[k]), med(h.plain))} (goal within 3x, under 50 ms)`);
  }

  }
  if (wanted('models')) {
    const m = await call('benchModels', runs);
    console.log(`models, one download event with 7 cards shown: applied to the card p95 ${m.appliedP95.toFixed(3)} ms, painted p95 ${ms(m.paintedP95)}; bare store write p95 ${m.bareP95.toFixed(4)} ms (${m.events} events; goal: applied under 1 ms)`);
  }
  if (wanted('update')) {
    const u = await call('benchUpdate', runs);
    console.log(`update, ${u.events} progress events at 100 a second: event to painted percentage p95 ${ms(u.eventP95)} vs setting the bar directly ${ms(u.directP95)} = ${ratio(u.eventP95, u.directP95)} (goal within 5x); event to changed percentage (before the frame) p95 ${ms(u.commitP95)} (goal under 2 ms)`);
  }
  if (wanted('export')) {
    const e = await call('benchExport', runs);
    console.log(`export: first Word chunk load and first document ${ms(e.firstDocxLoad)}`);
    for (const [f, x] of Object.entries(e.formats)) {
      const added = (med(x.both) - med(x.write)) / med(x.write);
      console.log(`export ${f}, 3,000 segments: build ${ms(med(x.build))}, write ${ms(med(x.write))}, build and write ${ms(med(x.both))}; building adds ${(added * 100).toFixed(0)} % (goal: srt/txt at most 10 %, docx under 200 ms)`);
  }
  }
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
  rmSync(out, { recursive: true, force: true });
}
