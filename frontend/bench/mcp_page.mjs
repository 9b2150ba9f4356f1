// The MCP page in Debian's Chromium over the loopback bridge to the core: the switch's click
// until "Running" is painted, against the `set_mcp_enabled` and `get_mcp_server_info` round
// trips alone from the same page (the server really starts and stops each time).
// Goal: within 1.2x (the page adds almost nothing to the two calls).
//   KV_BUILD_DIR=build node bench/mcp_page.mjs [runs]
import { med, startBench } from './harness.mjs';

const runs = Number(process.argv[2] ?? 20);
const { base, token, context, close } = await startBench();

try {
  const page = await context.newPage();
  await page.goto(`${base}/`);
  await page.waitForFunction(() => document.querySelector('[data-nav="/mcp"]') !== null);
  await page.click('[data-nav="/mcp"]');
  await page.waitForFunction(() => document.querySelector('[aria-label="Toggle MCP Server"]')?.disabled === false);
  const figures = await page.evaluate(async ([n, b, t]) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const until = async (check) => {
      const end = performance.now() + 60000;
      while (!check()) {
        if (performance.now() > end) throw new Error('the page did not reach the state');
        await new Promise((r) => setTimeout(r, 0));
      }
    };
    const call = async (cmd, args = {}) => {
      const res = await fetch(`${b}/bridge/invoke`, {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-KV-Token': t },
        body: JSON.stringify({ cmd, args }),
      });
      const reply = JSON.parse(await res.text());
      if (!reply.ok) throw new Error(`${cmd} failed: ${JSON.stringify(reply.error)}`);
      return reply.value;
    };
    const toggle = () => document.querySelector('[aria-label="Toggle MCP Server"]');
    const status = () => document.querySelector('[data-testid="mcp-status"]').textContent;
    const page = [];
    const shown = [];
    const alone = [];
    for (let i = 0; i < n; i += 1) {
      await frame();
      let t0 = performance.now();
      toggle().click();
      await until(() => status() === 'Running');
      shown.push(performance.now() - t0);
      await frame();
      page.push(performance.now() - t0);
      await until(() => !toggle().disabled);
      toggle().click();
      await until(() => status() === 'Not running' && !toggle().disabled);

      await frame();
      t0 = performance.now();
      await call('set_mcp_enabled', { enabled: true });
      const info = await call('get_mcp_server_info');
      alone.push(performance.now() - t0);
      if (!info.running) throw new Error('the server did not start');
      await call('set_mcp_enabled', { enabled: false });
    }
    return { page, shown, alone };
  }, [runs, base, token]);
  const p = med(figures.page);
  const a = med(figures.alone);
  const s = med(figures.shown);
  console.log(`MCP page: switch click to "Running" painted ${p.toFixed(1)} ms vs set_mcp_enabled + get_mcp_server_info alone ${a.toFixed(1)} ms = ${(p / a).toFixed(2)}x (medians of ${runs}; goal within 1.2x)`);
  console.log(`  the same click to "Running" in the page (before the frame that paints it): ${s.toFixed(1)} ms = ${(s / a).toFixed(2)}x`);
} finally {
  await close();
}
