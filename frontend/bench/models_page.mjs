// The model management page in Debian's Chromium over the loopback bridge to the core:
// a route change from elsewhere to "/settings/models" until the last card is painted, against
// the `get_model_state` round trip alone from the same page on the same state.
// Goal: within 1.2x (the page adds almost nothing to the backend's check).
//   KV_BUILD_DIR=build node bench/models_page.mjs [runs] [harness options...]
import { med, startBench } from './harness.mjs';

const runs = Number(process.argv[2] ?? 20);
const { base, token, context, close } = await startBench({ harnessArgs: process.argv.slice(3) });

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
  await close();
}
