// First render time of the page in Debian's Chromium over the loopback bridge to the core:
// from navigation start to the first content in #root, and to the window-show call.
//   KV_BUILD_DIR=build node bench/first_render.mjs [runs]
import { startBench } from './harness.mjs';

const runs = Number(process.argv[2] ?? 10);
// Playwright's own default window size, as before the shared helper.
const { base, context, close } = await startBench({
  viewport: { width: 1280, height: 720 },
  initScript: `window.__KV_BENCH__ = {};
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
  };`,
});

const render = [];
const show = [];
const script = [];
for (let i = 0; i < runs + 1; i++) {
  const page = await context.newPage();
  await page.goto(`${base}/`);
  await page.waitForFunction(() => window.__KV_BENCH__.show !== undefined);
  const r = await page.evaluate(() => ({
    ...window.__KV_BENCH__,
    script: performance.getEntriesByType('resource').find((e) => /\/assets\/index-.*\.js$/.test(e.name))?.responseEnd,
  }));
  if (i > 0) { render.push(r.render); show.push(r.show); script.push(r.script); } // the first load warms the cache
  await page.close();
}
await close();

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, min ${s[0].toFixed(1)} ms, max ${s.at(-1).toFixed(1)} ms`;
};
console.log(`main chunk loaded (navigation start -> script response end), ${runs} runs: ${stats(script)}`);
console.log(`first render (navigation start -> content in #root), ${runs} runs: ${stats(render)}`);
console.log(`window shown (navigation start -> show call),        ${runs} runs: ${stats(show)}`);
