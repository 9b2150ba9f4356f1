// The live recording page in Debian's Chromium over the loopback bridge to the core:
// - first render: a route change to "/recording" until its header is painted, against the same
//   route change to the lightest page left ("/tasks" with no task: a title and an empty state;
//   every placeholder page has been replaced). Goal: at most 1.5x.
// - event to paint: segment events sent through the core's event channel, each from its arrival
//   in the page to its row painted (the end of the next animation frame), p95 over the first
//   rows and over the rows near the 1,000th of a 1,000-event stream. Goal: under 16 ms at 1,000
//   rows and within 2x of the first rows (no re-render of every row per event).
//   Frames come at the display's 60 Hz, so that figure includes the wait for the next frame (up
//   to 16.7 ms); the page's own work (arrival to the row in the page, plus that frame's style,
//   layout and paint) is printed beside it.
//   KV_BUILD_DIR=build node bench/recording_page.mjs [runs] [streams]
import { med, p95, startBench } from './harness.mjs';

const [runs = 20, streams = 5] = process.argv.slice(2).map(Number);
const ROWS = 1000;
const WINDOW = 20; // rows measured at each end of the stream

const { base, token, context, close } = await startBench({
  // The time each recording event reaches the page, by its seq, before the page's handler runs.
  initScript: `window.__KV_ARRIVED__ = new Map();
  const Source = window.EventSource;
  window.EventSource = class extends Source {
    set onmessage(handler) {
      super.onmessage = (m) => {
        const at = performance.now();
        if (m.data.includes('"recording://event"')) window.__KV_ARRIVED__.set(JSON.parse(m.data).payload.seq, at);
        handler(m);
      };
    }
    get onmessage() { return super.onmessage; }
  };`,
});

try {
  const page = await context.newPage();
  await page.goto(`${base}/`);
  await page.waitForFunction(() => window.__KV_TEST_HOOKS__ !== undefined && document.querySelector('nav') !== null);
  const figures = await page.evaluate(async ([n, streamCount, rowCount, b, t]) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const until = async (check) => {
      const end = performance.now() + 60000;
      while (!check()) {
        if (performance.now() > end) throw new Error('the page did not reach the state');
        await new Promise((r) => setTimeout(r, 0));
      }
    };
    const nav = window.__KV_TEST_HOOKS__.navigate;
    const shown = (selector) => () => document.querySelector(selector) !== null;
    const time = async (path, painted) => {
      await nav('/');
      await until(shown('[data-page="import"]'));
      await frame();
      const t0 = performance.now();
      nav(path);
      await until(painted);
      await frame();
      return performance.now() - t0;
    };
    const header = shown('[data-page="recording"] [data-testid="recording-header"]');
    const tasks = shown('[data-page="tasks"] [data-testid="tasks-empty"]');
    const cold = await time('/recording', header); // loads the page's chunk
    await time('/tasks', tasks);
    const recording = [];
    const reference = [];
    for (let i = 0; i < n; i += 1) {
      recording.push(await time('/recording', header));
      reference.push(await time('/tasks', tasks));
    }

    // Events go through the core's own event channel, as the live recording module sends them.
    let seq = 1_000_000;
    const emit = async (payload) => {
      seq += 1;
      const res = await fetch(`${b}/harness/emit`, {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-KV-Token': t },
        body: JSON.stringify({ event: 'recording://event', payload: { seq, ...payload } }),
      });
      if (!res.ok) throw new Error(`/harness/emit answered ${res.status}`);
      return seq;
    };
    const rows = () => document.querySelectorAll('[data-testid="recording-row"]').length;
    const list = () => document.querySelector('[data-testid="recording-list"]');
    const arrived = window.__KV_ARRIVED__;
    const streamsOut = [];
    await nav('/recording');
    // The first, short stream only warms the page up; it is not counted.
    for (let s = 0; s <= streamCount; s += 1) {
      const count = s === 0 ? 100 : rowCount;
      await emit({ type: 'finished', resultId: null });
      await until(shown('[data-testid="recording-empty"]'));
      await emit({ type: 'status', status: 'recording', recordedMs: 0 });
      await until(() => list() !== null);
      await frame();
      const painted = [];
      const inPage = [];
      const work = [];
      for (let i = 0; i < count; i += 1) {
        // The row is in the page when the list's children change; painted after the next frame.
        const seen = new Promise((ok) => {
          const o = new MutationObserver(() => {
            if (rows() <= i) return;
            o.disconnect();
            ok(performance.now());
          });
          o.observe(list(), { subtree: true, childList: true });
        });
        const startMs = i * 3000;
        const id = await emit({
          type: 'segment', pendingSegments: 0,
          segment: { startMs, endMs: startMs + 2500, text: `Row ${i + 1}: a sentence of about the length speech gives.` },
        });
        const rowAt = await seen;
        // The frame's own work: from its animation callbacks to the task after its paint.
        const [frameAt, end] = await new Promise((ok) =>
          requestAnimationFrame(() => {
            const f = performance.now();
            setTimeout(() => ok([f, performance.now()]), 0);
          }));
        const at = arrived.get(id);
        if (at === undefined) throw new Error(`event ${id} was not seen arriving`);
        inPage.push(rowAt - at);
        painted.push(end - at);
        work.push(rowAt - at + (end - frameAt));
      }
      if (rows() !== count) throw new Error(`${rows()} rows shown`);
      if (s > 0) streamsOut.push({ painted, inPage, work });
    }
    await emit({ type: 'finished', resultId: null });
    return { cold, recording, reference, streams: streamsOut };
  }, [runs, streams, ROWS, base, token]);

  const r = med(figures.recording);
  const o = med(figures.reference);
  console.log(`recording page first render: route change to the header painted ${r.toFixed(1)} ms vs "/tasks" (empty) ${o.toFixed(1)} ms = ${(r / o).toFixed(2)}x (medians of ${runs}; goal at most 1.5x); first visit with the chunk load ${figures.cold.toFixed(1)} ms`);
  const pick = (key, from, to) => figures.streams.flatMap((st) => st[key].slice(from, to));
  const ends = (key) => [p95(pick(key, 0, WINDOW)), p95(pick(key, ROWS - WINDOW, ROWS))];
  const line = (label, [first, last]) =>
    `${label}: p95 rows 1-${WINDOW} ${first.toFixed(2)} ms, rows ${ROWS - WINDOW + 1}-${ROWS} ${last.toFixed(2)} ms = ${(last / first).toFixed(2)}x`;
  console.log(`${line('segment event to row painted', ends('painted'))} (${streams} streams of ${ROWS} events; goal under 16 ms at 1,000 rows, within 2x)`);
  console.log(`  ${line("the page's work (row in the page + its frame's style, layout, paint)", ends('work'))}`);
  console.log(`  ${line('event to row in the page (before its frame)', ends('inPage'))}`);
} finally {
  await close();
}
