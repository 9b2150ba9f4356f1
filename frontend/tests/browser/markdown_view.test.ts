// The AI Markdown view in Chromium: maths, diagrams from the sealed frame, and hostile input.
// The view is served by Vite from the sources (tests/browser/markdown_view/), so it needs
// neither the core nor a page that embeds it.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer as createHttpServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { Page, Route } from 'playwright-core';
import { createServer, type ViteDevServer } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DIAGRAM_TIMEOUT_MS } from '../../src/ai/markdown/diagram_frame';
import { Browser, chromiumPath } from './harness';

const frontend = resolve(__dirname, '../..');
const skip = existsSync(chromiumPath) ? null : `no Chromium at ${chromiumPath}`;

let vite: ViteDevServer;
let server: Server;
let cacheDir: string;
let base: string;
let browser: Browser;

// The diagram script goes out as the file it is, as the built page ships it (Vite would
// otherwise transform it for every request).
const DIAGRAM_SCRIPT = '/node_modules/mermaid/dist/mermaid.min.js';

beforeAll(async () => {
  if (skip) return;
  cacheDir = mkdtempSync(join(tmpdir(), 'kv-vite-'));
  vite = await createServer({
    root: frontend,
    configFile: false,
    cacheDir,
    logLevel: 'error',
    appType: 'mpa',
    server: { middlewareMode: true, hmr: false, watch: null },
    // Everything the page imports is bundled once at start, so no late discovery reloads it.
    optimizeDeps: {
      noDiscovery: true,
      include: [
        'react', 'react/jsx-runtime', 'react/jsx-dev-runtime', 'react-dom/client', 'react-i18next', 'i18next',
        'zustand', 'react-markdown', 'remark-gfm', 'remark-math', 'rehype-katex', 'katex',
      ],
    },
  });
  const script = readFileSync(join(frontend, DIAGRAM_SCRIPT));
  server = createHttpServer((req, res) => {
    if (req.url === DIAGRAM_SCRIPT) {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(script);
    } else {
      vite.middlewares(req, res);
    }
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  browser = await Browser.launch();
});

afterAll(async () => {
  await browser?.close();
  await new Promise((ok) => (server ? server.close(ok) : ok(undefined)));
  await vite?.close();
  if (cacheDir) rmSync(cacheDir, { recursive: true, force: true });
});

async function openView(requests: string[] = [], on: Browser = browser): Promise<Page> {
  const page = await on.visit(`${base}/tests/browser/markdown_view/index.html`, (u) => requests.push(u));
  await page.waitForFunction(() => (window as unknown as { __ready?: boolean }).__ready === true, null, { timeout: 60000 });
  return page;
}

const show = (page: Page, markdown: string, streaming = false) =>
  page.evaluate(([md, s]) => (window as unknown as { __show: (m: string, s: boolean) => void }).__show(md, s), [markdown, streaming] as const);

const diagramState = (page: Page) =>
  page.evaluate(() => [...document.querySelectorAll('[data-diagram]')].map((e) => e.getAttribute('data-diagram')));

const frames = (page: Page) => page.evaluate(() => document.querySelectorAll('iframe').length);

// For tests that probe the diagram frame while its script is held on its way there. They run in
// a browser of their own: a renderer that still holds the script from an earlier page of the same
// browser hands it to the next page's frame without a request, past the hold (seen on busy
// machines). The view's own budget for a drawing (its one timer of that length) must not end the
// attempt meanwhile, which on two busy cores the probes alone may outlast; every other timer of
// the page runs as it is. `show` returns once the frame is there and its script is held.
async function withHeldDiagramScript(
  test: (page: Page, show: (markdown: string) => Promise<void>, release: () => void) => Promise<void>,
): Promise<void> {
  const own = await Browser.launch();
  try {
    const page = await openView([], own);
    await page.evaluate((budget) => {
      const original = window.setTimeout.bind(window);
      window.setTimeout = ((handler: TimerHandler, delay?: number, ...args: unknown[]) =>
        original(handler, delay === budget ? 2 ** 31 - 1 : delay, ...args)) as typeof window.setTimeout;
    }, DIAGRAM_TIMEOUT_MS);
    let release: () => void = () => undefined;
    const held = new Promise<void>((ok) => (release = ok));
    let reached = false;
    await page.route(`${base}${DIAGRAM_SCRIPT}`, async (route: Route) => {
      reached = true;
      await held;
      await route.continue();
    });
    const showHeld = async (markdown: string) => {
      await show(page, markdown);
      await expect.poll(() => frames(page), { timeout: SLOW }).toBe(1);
      await expect.poll(() => reached, { timeout: SLOW }).toBe(true);
    };
    await test(page, showHeld, () => release());
  } finally {
    await own.close();
  }
}

// States that need a chunk, the diagram script or a drawing may take a while on two busy cores.
const SLOW = 30000;

/**
 * Unbroken runs by what they are made of: a name, the run of n characters, and by how much (px)
 * two of its full lines may differ in width (a line ends before a letter that does not fit).
 */
const UNBROKEN_RUNS: [string, (n: number) => string, number][] = [
  ['"x"', (n) => 'x'.repeat(n), 12],
  ['"A"', (n) => 'A'.repeat(n), 12],
  ['"a"', (n) => 'a'.repeat(n), 12],
  ['a base64-like text', (n) => {
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    const out = new Array<string>(n);
    for (let i = 0, seed = 12345; i < n; i += 1) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      out[i] = alphabet[seed >>> 26];
    }
    return out.join('');
  }, 20],
];

const FLOWCHART = '```mermaid\nflowchart LR\n  A[Start] --> B{Check}\n  B -->|yes| C[Done]\n```';

// Each case loads the view's modules and the diagram script afresh: generous on two cores.
describe.skipIf(skip)('the AI Markdown view', { timeout: 90000 }, () => {
  it('renders every maths delimiter, a table, a task list and a diagram as an image, fetching nothing foreign', async () => {
    const requests: string[] = [];
    const page = await openView(requests);
    const doc = [
      '# Notes',
      'Inline \\(a^2+b^2=c^2\\) and $x_1$.',
      '$$\\int_0^1 x\\,dx$$',
      '\\[\n\\sum_{i=1}^n i\n\\]',
      '| k | v |\n|---|---|\n| 1 | 2 |',
      '- [x] done\n- [ ] open',
      '![remote](https://images.example.com/pic.png)',
      FLOWCHART,
    ].join('\n\n');
    await show(page, doc);
    await expect.poll(() => diagramState(page), { timeout: SLOW }).toEqual(['drawn']);
    const facts = await page.evaluate(() => {
      const view = document.querySelector('.ai-markdown')!;
      const img = view.querySelector('.ai-mermaid img') as HTMLImageElement;
      return {
        inline: view.querySelectorAll('.katex').length - view.querySelectorAll('.katex-display').length,
        display: view.querySelectorAll('.katex-display').length,
        table: view.querySelectorAll('.ai-table-scroll table td').length,
        boxes: [...view.querySelectorAll('input[type=checkbox]')].map((b) => (b as HTMLInputElement).checked),
        images: [...view.querySelectorAll('img')].map((i) => i.src.slice(0, 33)),
        alt: img.alt,
        drawnWidth: img.naturalWidth,
        svgText: decodeURIComponent(img.src.slice(img.src.indexOf(',') + 1)).includes('Start'),
      };
    });
    expect(facts).toMatchObject({
      inline: 2,
      display: 2,
      table: 2,
      boxes: [true, false],
      images: ['data:image/svg+xml;charset=utf-8,'],
      alt: 'Mermaid diagram',
      svgText: true,
    });
    await expect.poll(() => page.evaluate(() => document.fonts.check('16px KaTeX_Main')), { timeout: SLOW }).toBe(true);
    expect(facts.drawnWidth).toBeGreaterThan(0);
    expect(await frames(page)).toBe(0);
    // The fonts come from the page's own server; the Markdown image is never requested.
    expect(requests.some((u) => u.startsWith(base) && /KaTeX_[\w-]+\.woff2/.test(u))).toBe(true);
    expect(requests.filter((u) => !u.startsWith(`${base}/`) && !u.startsWith('data:'))).toEqual([]);
    await page.close();
  });

  it('ignores reports from another frame or with another token, then takes the real one', () =>
    // The script is held so the frame cannot report before the forgeries are sent.
    withHeldDiagramScript(async (page, showHeld, release) => {
      await showHeld(FLOWCHART);
      const forged = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><text>FORGED</text></svg>';
      const token = await page.evaluate(() => /nonce-([0-9a-f-]{36})/.exec(document.querySelector('iframe')!.srcdoc)![1]);
      expect(token).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      // Every message the page receives, so the test knows when all forgeries have arrived.
      await page.evaluate(() => {
        const seen: unknown[] = [];
        (window as unknown as { __seen: unknown[] }).__seen = seen;
        window.addEventListener('message', (e) => seen.push(e.data));
      });
      // From the page itself and from a frame of its own, with the right token.
      await page.evaluate(([t, svg]) => {
        window.postMessage({ type: 'ai-mermaid', token: t, result: svg }, '*');
        const other = document.createElement('iframe');
        other.srcdoc = `<script>parent.postMessage(${JSON.stringify({ type: 'ai-mermaid', token: t, result: svg })}, '*')</script>`;
        document.body.append(other);
      }, [token, forged] as const);
      // From the sealed frame, with a wrong token and with a wrong type.
      await page.waitForFunction(() => document.querySelectorAll('iframe').length === 2);
      for (const frame of page.frames()) {
        if (frame === page.mainFrame()) continue;
        await frame.evaluate(([t, svg]) => {
          parent.postMessage({ type: 'ai-mermaid', token: '00000000-0000-4000-8000-000000000000', result: svg }, '*');
          parent.postMessage({ type: 'other', token: t, result: svg }, '*');
        }, [token, forged] as const);
      }
      // The view's listener was added first, so it has seen each of the six forgeries too.
      await expect.poll(() => page.evaluate(() => (window as unknown as { __seen: unknown[] }).__seen.length), { timeout: SLOW }).toBe(6);
      expect(await diagramState(page)).toEqual(['pending']);
      release();
      await expect.poll(() => diagramState(page), { timeout: SLOW }).toEqual(['drawn']);
      const src = await page.evaluate(() => (document.querySelector('.ai-mermaid img') as HTMLImageElement).src);
      expect(decodeURIComponent(src)).not.toContain('FORGED');
    }));

  it('falls back to the source for an oversized source and an oversized drawing', async () => {
    const page = await openView();
    await show(page, '```mermaid\n' + 'x'.repeat(50_001) + '\n```');
    await expect.poll(() => diagramState(page), { timeout: SLOW }).toEqual(['fallback']);
    expect(await frames(page)).toBe(0);
    // A chart whose own settings ask for a 30,000 px wide drawing.
    await show(page, '```mermaid\n---\nconfig:\n  xyChart:\n    width: 30000\n---\nxychart-beta\n  x-axis [a, b]\n  bar [1, 2]\n```');
    await expect.poll(() => diagramState(page), { timeout: SLOW }).toEqual(['fallback']);
    expect(await page.textContent('.ai-mermaid-fallback')).toBe('Unable to render this diagram; showing its source.');
    await page.close();
  });

  it('redraws the diagram for a theme switch, keeping the old picture hidden meanwhile', async () => {
    const page = await openView();
    await show(page, FLOWCHART);
    await expect.poll(() => diagramState(page), { timeout: SLOW }).toEqual(['drawn']);
    const light = await page.getAttribute('.ai-mermaid img', 'src');
    await page.route(`${base}${DIAGRAM_SCRIPT}`, async (route: Route) => {
      await page.waitForFunction(() => document.querySelector('[data-diagram="redrawing"] img')?.getAttribute('style')?.includes('hidden'));
      await route.continue();
    });
    await page.evaluate(() => (window as unknown as { __theme: (t: string) => void }).__theme('dark'));
    await expect.poll(() => diagramState(page), { timeout: SLOW }).toEqual(['drawn']);
    const dark = await page.getAttribute('.ai-mermaid img', 'src');
    expect(dark).not.toBe(light);
    expect(decodeURIComponent(dark!)).toContain('rgb(30, 33, 36)');
    await page.close();
  });

  it('keeps hostile Markdown and diagrams from running script or reaching the page', () =>
    withHeldDiagramScript(async (page, showHeld, release) => {
      const hostile = [
        '<script>window.__pwned = 1</script>',
        '<img src="x" onerror="window.__pwned = 2">',
        '[click](javascript:window.__pwned=3)',
        '$\\href{javascript:window.__pwned=4}{x}$',
        '```mermaid\n%%{init: {"securityLevel": "loose", "htmlLabels": true, "flowchart": {"htmlLabels": true}}}%%\n' +
          'flowchart TD\n  A["<img src=x onerror=parent.__pwned=5>"] --> B\n  click A call parent.__pwned()\n```',
      ].join('\n\n');
      // The frame is kept to probe it: the diagram script waits until the probe is done.
      await showHeld(hostile);
      const sealed = page.frames().find((f) => f !== page.mainFrame())!;
      const reach = await sealed.evaluate(() => {
        try {
          return String((parent as unknown as { document: Document }).document.title);
        } catch {
          return 'blocked';
        }
      });
      expect(reach).toBe('blocked');
      release();
      await expect.poll(() => diagramState(page), { timeout: SLOW }).toEqual(['drawn']);
      const state = await page.evaluate(() => ({
        pwned: (window as unknown as { __pwned?: unknown }).__pwned ?? null,
        links: document.querySelectorAll('.ai-markdown [role="link"], .ai-markdown a').length,
        scripts: document.querySelectorAll('.ai-markdown script').length,
        svgInPage: document.querySelectorAll('.ai-markdown svg, .ai-markdown foreignObject').length,
        text: document.querySelector('.ai-markdown')!.textContent,
      }));
      expect(state).toMatchObject({ pwned: null, links: 0, scripts: 0, svgInPage: 0 });
      expect(state.text).toContain('click');
    }));

  // A run made of one letter that fonts kern with itself ("A"), of one they do not ("x"), and of
  // mixed letters, digits and signs.
  // How long each run took from the call to its laid-out view, by the row's name.
  const runTimes = new Map<string, number>();
  it.each(UNBROKEN_RUNS)('lays a run of 256 KiB of %s without a break point out in full lines within the view, like ordinary text', async (name, make, uneven) => {
    const page = await openView();
    await page.setViewportSize({ width: 700, height: 700 });
    // The full mode's code is loaded first, so that the time is the run's own.
    await show(page, 'Warm.');
    await page.locator('[data-full-mode]').waitFor({ timeout: SLOW });
    const run = make(256 * 1024);
    runTimes.set(name, await page.evaluate(async (markdown) => {
      const t0 = performance.now();
      (window as unknown as { __show: (m: string, s: boolean) => void }).__show(markdown, false);
      while ((document.querySelector('.ai-long-run')?.textContent?.length ?? 0) < 256 * 1024) await new Promise((r) => setTimeout(r, 0));
      void document.body.offsetHeight;
      return performance.now() - t0;
    }, `Before the run.\n\n${run}\n\nAfter it.`));
    const layout = await page.evaluate(() => {
      const view = document.querySelector('.ai-markdown') as HTMLElement;
      const span = view.querySelector('.ai-long-run') as HTMLElement;
      const rects = [...span.getClientRects()];
      const widths = rects.slice(0, -1).map((r) => Math.round(r.width));
      return {
        wordBreak: getComputedStyle(span).wordBreak,
        overflow: view.scrollWidth - view.clientWidth,
        lines: rects.length,
        // Every line but the last is as wide as the others: the lines are filled.
        spread: widths.length > 0 ? Math.max(...widths) - Math.min(...widths) : Infinity,
        withinView: rects.every((r) => r.right <= view.getBoundingClientRect().right + 1),
      };
    });
    expect(layout).toMatchObject({ wordBreak: 'break-all', overflow: 0, withinView: true });
    expect(layout.spread).toBeLessThanOrEqual(uneven);
    expect(layout.lines).toBeGreaterThan(1000);
    await page.close();
  });

  it('no run takes much longer than the run of "x" (one no font kerns) measured beside it', () => {
    expect(runTimes.size).toBe(UNBROKEN_RUNS.length);
    const ofX = runTimes.get('"x"')!;
    const [slowest, worst] = [...runTimes].reduce((a, b) => (b[1] > a[1] ? b : a));
    // Generous: a busy machine slows every row alike, a run that is shaped again line by line
    // took some seventy times as long.
    expect(worst, `the run of ${slowest}: ${Math.round(worst)} ms against ${Math.round(ofX)} ms`).toBeLessThanOrEqual(10 * Math.max(ofX, 200));
  });
});
