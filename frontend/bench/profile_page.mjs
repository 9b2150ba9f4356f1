// First render of the signed-in profile page in Debian's Chromium over the loopback bridge to
// the core, whose account module talks to the fake vendor (answering at once): a route change
// until the profile card is painted, against the same route change to the empty tasks page.
// Goal: at most 1.5x.
//   KV_BUILD_DIR=build node bench/profile_page.mjs [runs]
import { med, startBench } from './harness.mjs';

const runs = Number(process.argv[2] ?? 20);
const { base, token, context, invoke, close } = await startBench({ harnessArgs: ['--fake-vendor', '--keyring', '--test-models'] });

try {
  // The fake's profile carries the e-mail the card shows.
  const reply = await fetch(`${base}/harness/vendor/reply`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-KV-Token': token },
    body: JSON.stringify({
      method: 'GET', path: '/v1/users/info',
      body: JSON.stringify({ code: '000000', message: 'ok',
        data: { id: 'user-1', phone: null, userType: 'FREE', email: 'bench@example.com', nickname: 'Bench' } }),
    }),
  });
  if (!reply.ok) throw new Error(`/harness/vendor/reply answered ${reply.status}`);
  await invoke('email_login', { email: 'bench@example.com', code: '123456' });
  await invoke('sync_user_info');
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
    // A first render: nothing of the previous visit still running in the core (each visit's
    // profile refresh holds the account's lock for a while after the card is painted).
    const settled = async () => {
      const end = performance.now() + 60000;
      for (;;) {
        const calls = await (await fetch(`${b}/harness/calls`, { headers: { 'X-KV-Token': t } })).json();
        if (calls.every((c) => c.done_ms !== undefined)) return;
        if (performance.now() > end) throw new Error('commands of the previous visit did not end');
        await new Promise((r) => setTimeout(r, 5));
      }
    };
    const nav = window.__KV_TEST_HOOKS__.navigate;
    const time = async (path, painted) => {
      await nav('/history');
      await until(() => document.querySelector('[data-page="history"]') !== null);
      await settled();
      await frame();
      const t0 = performance.now();
      nav(path);
      await until(painted);
      await frame();
      return performance.now() - t0;
    };
    const card = () => document.querySelector('[data-testid="display-name"]')?.textContent === 'bench@example.com';
    // Every placeholder page has been replaced: the lightest page left is "/tasks" with no task.
    const emptyTasks = () => document.querySelector('[data-page="tasks"] [data-testid="tasks-empty"]') !== null;
    // Both lazy pages loaded once before measuring.
    await time('/profile', card);
    await time('/tasks', emptyTasks);
    const profile = [];
    const other = [];
    for (let i = 0; i < n; i += 1) {
      profile.push(await time('/profile', card));
      other.push(await time('/tasks', emptyTasks));
    }
    return { profile, other };
  }, [runs, base, token]);
  const p = med(figures.profile);
  const o = med(figures.other);
  console.log(`signed-in profile page: route change to the profile card painted ${p.toFixed(1)} ms vs "/tasks" (empty) ${o.toFixed(1)} ms = ${(p / o).toFixed(2)}x (medians of ${runs}; goal at most 1.5x)`);
} finally {
  await close();
}
