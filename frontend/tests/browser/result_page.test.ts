import { execFileSync } from 'node:child_process';
import { mkdtempSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Browser, browserTestsUnavailable, closeOnAbort, Harness, type SeedResult, type SeedSegment, toastsShown, waitForCall } from './harness';

const unavailable = browserTestsUnavailable();
if (unavailable) console.warn(`SKIPPED result page browser tests: ${unavailable}`);

const TALK: SeedSegment[] = [
  { id: 'a', start_ms: 0, end_ms: 2500, speaker: 1, text: 'Good morning everyone.' },
  { id: 'b', start_ms: 3000, end_ms: 5500, speaker: 2, text: 'Morning, shall we begin?' },
  { id: 'c', start_ms: 12000, end_ms: 14500, speaker: 1, text: 'Yes, the agenda is short.' },
];

// A long transcript: one paragraph per point (the pauses are too long to join them), more than
// the list shows at once.
const LONG: SeedSegment[] = Array.from({ length: 120 }, (_, i) => ({
  id: `l${i}`, start_ms: i * 10000, end_ms: i * 10000 + 2000, speaker: 1, text: `Point ${i + 1} of the budget review.`,
}));

// Many paragraphs: 3,000 segments, the speakers taking turns (so each is a paragraph of its own),
// 100 ms apart, so that the player's position reaches paragraph FAR (200 s) within a short source.
const MANY: SeedSegment[] = Array.from({ length: 3000 }, (_, i) => ({
  id: `m${i}`, start_ms: i * 100, end_ms: i * 100 + 80, speaker: (i % 2) + 1, text: `Line ${i + 1} of the long talk.`,
}));
const FAR = 2000;

// Several paragraphs: 300, far more than any window shows at once, a list that scrolls a long way.
const SEVERAL: SeedSegment[] = Array.from({ length: 300 }, (_, i) => ({
  id: `s${i}`, start_ms: i * 100, end_ms: i * 100 + 80, speaker: (i % 2) + 1, text: `Line ${i + 1} of the shorter talk.`,
}));

// From the moment the player's source is granted until it has loaded its metadata or
// failed, the page's other work waits, as on a busy main thread where the audio
// element's own tasks come first: the bridge's other answers, its events and timers are
// held; once the element exists, React's scheduler yields after each of its tasks and
// its next turn (a message it posts to itself) is held too. So whatever React defers past
// the commit that made the element runs only after the source's first events.
// __KV_HELD__ counts the pieces of work held.
const HOLD_OTHER_WORK_WHILE_LOADING = `(() => {
  let granted = false;
  let settled = false;
  const made = [];
  const quiet = () => granted && !settled;
  const loading = () => quiet() && made.some((a) => a.hasAttribute('src'));
  const waiting = [];
  window.__KV_HELD__ = 0;
  const hold = (busy, run) => {
    if (!busy()) return run();
    waiting.push(run);
    window.__KV_HELD__ += 1;
  };
  const settle = () => {
    if (!granted || settled) return;
    settled = true;
    for (const run of waiting.splice(0)) run();
  };
  const create = Document.prototype.createElement;
  Document.prototype.createElement = function (...args) {
    const el = create.apply(this, args);
    if (el instanceof HTMLMediaElement) {
      made.push(el);
      el.addEventListener('loadedmetadata', settle);
      el.addEventListener('error', settle);
    }
    return el;
  };
  const commandOf = new WeakMap();
  const fetchFn = window.fetch;
  window.fetch = function (url, init) {
    let cmd = null;
    try {
      cmd = JSON.parse(init && typeof init.body === 'string' ? init.body : 'null')?.cmd ?? null;
    } catch {}
    return fetchFn.call(this, url, init).then((res) => {
      commandOf.set(res, cmd);
      return res;
    });
  };
  const text = Response.prototype.text;
  Response.prototype.text = function () {
    const cmd = commandOf.get(this);
    return text.call(this).then((body) => {
      if (cmd === 'allow_source_playback' && !granted) {
        granted = true;
        return body;
      }
      return new Promise((done) => hold(quiet, () => done(body)));
    });
  };
  const onmessage = Object.getOwnPropertyDescriptor(EventSource.prototype, 'onmessage');
  Object.defineProperty(EventSource.prototype, 'onmessage', {
    ...onmessage,
    set(handler) {
      onmessage.set.call(this, handler && ((m) => hold(quiet, () => handler.call(this, m))));
    },
  });
  const timeout = window.setTimeout;
  window.setTimeout = (handler, ms, ...rest) =>
    timeout(() => hold(quiet, () => (typeof handler === 'function' ? handler(...rest) : undefined)), ms);
  const now = performance.now.bind(performance);
  let ahead = 0;
  performance.now = () => {
    if (loading()) ahead += 10;
    return now() + ahead;
  };
  const post = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function (...args) {
    hold(loading, () => post.apply(this, args));
  };
})();`;

interface Stored {
  segments: { id: string; text: string; speaker: number | null; speaker_name: string | null }[];
}

describe.skipIf(unavailable !== null)('result page over the loopback bridge to the core', () => {
  let browser: Browser;
  let harness: Harness;
  let page: Page;
  let scratch: string;
  const assetStatuses: number[] = [];

  beforeAll(async () => {
    scratch = realpathSync(mkdtempSync(join(tmpdir(), 'kv-result-')));
    // 30 s of a tone: long enough to move 10 s forward.
    const wav = join(scratch, 'talk.wav');
    execFileSync('/usr/bin/ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=30', '-ar', '16000', '-ac', '1', wav]);
    // Past paragraph FAR and a few skips more (8 kHz keeps it small).
    const longWav = join(scratch, 'many lines.wav');
    execFileSync('/usr/bin/ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=240', '-ar', '8000', '-ac', '1', longWav]);
    const record = (taskId: string, path: string, at: number, segments: SeedSegment[]): SeedResult => ({
      task_id: taskId, file_path: path, file_name: path.split('/').pop()!, file_kind: 'audio', file_size: statSync(wav).size,
      created_at_ms: at - 60000, completed_at_ms: at, segments,
    });
    const now = Date.now();
    browser = await Browser.launch();
    harness = await Harness.start({ osLocale: 'en-US' });
    // Not audio at all, under an audio name.
    const broken = join(scratch, 'broken.wav');
    writeFileSync(broken, 'RIFF but not really a wave file'.repeat(64));
    await harness.seedHistory([
      record('early-load', wav, now - 5000, [{ id: 'l', start_ms: 0, end_ms: 1000, text: 'Loads at once.' }]),
      record('early-fail', broken, now - 4000, [{ id: 'f', start_ms: 0, end_ms: 1000, text: 'Fails at once.' }]),
      record('gone', join(scratch, 'removed.wav'), now - 3000, [{ id: 'g', start_ms: 0, end_ms: 1000, text: 'Nothing to play.' }]),
      record('doomed', wav, now - 2000, [{ id: 'd', start_ms: 0, end_ms: 1000, text: 'About to go.' }]),
      record('long', join(scratch, 'long.wav'), now - 6000, LONG),
      record('many', longWav, now - 7000, MANY),
      record('several', wav, now - 8000, SEVERAL),
      record('talk', wav, now - 1000, TALK),
    ]);
    page = await browser.open(harness);
    page.on('response', (r) => {
      if (r.url().includes('/harness/asset/')) assetStatuses.push(r.status());
    });
    await page.getByTestId('recent-item').first().waitFor();
  });
  afterAll(async () => {
    await page?.close();
    await harness?.stop();
    await browser?.close();
    rmSync(scratch, { recursive: true, force: true });
  });

  const stored = async (taskId: string) => (await harness.invoke('get_transcription_result', { taskId })).value as Stored;
  const callsOf = async (cmd: string) => (await harness.calls()).filter((c) => c.cmd === cmd);
  const paragraph = (i: number) => page.locator(`[data-paragraph-index="${i}"]`);

  // Where the page's fixed parts are, whether the page around the list scrolled, whether the list
  // is at its end, and for each row asked: whether it lies wholly within the part of the list that
  // is seen, and how far its middle is from the middle of that part (px).
  const layout = (rows: number[] = []) =>
    page.evaluate((rows) => {
      const list = document.querySelector<HTMLElement>('[data-testid="paragraph-list"]')!;
      const box = list.getBoundingClientRect();
      const seen = { top: Math.max(0, box.top), bottom: Math.min(window.innerHeight, box.bottom) };
      const top = (selector: string) => {
        const el = document.querySelector(selector);
        return el ? Math.round(el.getBoundingClientRect().top) : null;
      };
      return {
        toolbar: top('[data-testid="transcript"] > :first-child'),
        player: top('[data-testid="player"]'),
        find: top('[data-testid="find-panel"]'),
        pageScrolled: document.querySelector('main[data-page-scroller]')!.scrollTop,
        atEnd: list.scrollTop > 0 && list.scrollTop + list.clientHeight >= list.scrollHeight - 1,
        rows: rows.map((i) => {
          const r = document.querySelector(`[data-row="${i}"]`)!.getBoundingClientRect();
          return {
            shown: r.top >= seen.top && r.bottom <= seen.bottom,
            offCentre: Math.abs((r.top + r.bottom) / 2 - (seen.top + seen.bottom) / 2),
          };
        }),
      };
    }, rows);
  const listScrollTop = () => page.getByTestId('paragraph-list').evaluate((l) => l.scrollTop);
  const currentRow = () => page.locator('[data-current]').getAttribute('data-row');
  const locate = () => page.getByTestId('player').getByRole('button', { name: 'Back to playback position' });
  // A wheel turn over the middle of the part of the list that is seen.
  const wheel = async (dy: number) => {
    const [x, y] = await page.getByTestId('paragraph-list').evaluate((l) => {
      const r = l.getBoundingClientRect();
      return [r.left + r.width / 2, (Math.max(0, r.top) + Math.min(window.innerHeight, r.bottom)) / 2];
    });
    await page.mouse.move(x, y);
    await page.mouse.wheel(0, dy);
  };
  // Centred: wholly seen, its middle within a few pixels of the list's (the rows are about 60 px).
  const isCentred = (r: { shown: boolean; offCentre: number }) => r.shown && r.offCentre < 16;

  // A record opened from the history list on a page of the test's own, its last row there and its
  // source loaded. A page that built a long list before builds it again several times slower once
  // the tool's role queries (getByRole) have run over it; and the page is closed when its test is
  // aborted (timed out), so that the test's browser calls still under way end at once instead of
  // running on into the tests after it.
  const openRecord = async (signal: AbortSignal, taskId: string, lastRow: number) => {
    await page.close();
    page = await browser.open(harness);
    closeOnAbort(signal, page);
    await page.locator('[data-nav="/history"]').click();
    await page.locator(`[data-testid="history-row"][data-task-id="${taskId}"]`).getByTestId('history-name').click();
    await page.locator(`[data-row="${lastRow}"]`).waitFor({ state: 'attached' });
    await expect.poll(() => page.getByTestId('player-audio').evaluate((a: HTMLAudioElement) => a.readyState), { timeout: 15000 })
      .toBeGreaterThanOrEqual(1);
  };
  const openMany = (signal: AbortSignal) => openRecord(signal, 'many', 2999);

  it('opens from the recent list with a coloured label per speaker; Copy text records the exact text', async () => {
    await page.getByTestId('recent-item').first().click();
    await page.getByTestId('paragraph').nth(2).waitFor();
    const labels = page.getByTestId('speaker-label');
    expect(await labels.allInnerTexts()).toEqual(['Speaker 1', 'Speaker 2', 'Speaker 1']);
    const colours = await labels.evaluateAll((els) => els.map((e) => getComputedStyle(e).color));
    expect(colours[0]).toBe(colours[2]);
    expect(colours[0]).not.toBe(colours[1]);

    await page.getByRole('button', { name: 'Copy text' }).click();
    await expect.poll(async () => (await harness.shell()).clipboard).toEqual([
      '[00:00] Speaker 1\nGood morning everyone.\n\n[00:03] Speaker 2\nMorning, shall we begin?\n\n[00:12] Speaker 1\nYes, the agenda is short.',
    ]);
    await waitForCall(harness, (c) => c.cmd === 'track_event' && c.args.name === 'result_copy');
  });

  it('an edited line is stored; a selection seeds Ctrl+F; Replace all is one update call', async () => {
    await paragraph(2).click();
    await page.keyboard.press('End');
    await page.keyboard.type(' Thanks.');
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await stored('talk')).segments[2].text).toBe('Yes, the agenda is short. Thanks.');

    // The saved line renders again once the core's answer is in; a selection made in the text
    // it replaces is gone, so the selection is made (and Ctrl+F pressed) until it seeds the field.
    const find = page.getByTestId('find-panel').getByLabel('Find', { exact: true });
    await expect.poll(async () => {
      await paragraph(2).evaluate((el) => {
        const text = el.firstChild!;
        const at = text.textContent!.indexOf('agenda');
        const range = document.createRange();
        range.setStart(text, at);
        range.setEnd(text, at + 'agenda'.length);
        getSelection()!.removeAllRanges();
        getSelection()!.addRange(range);
      });
      await page.keyboard.press('Control+f');
      return find.inputValue();
    }).toBe('agenda');

    const before = (await callsOf('update_transcription_segment_texts')).length;
    await find.fill('morning');
    await page.getByTestId('find-panel').getByLabel('Replace', { exact: true }).click();
    await page.getByLabel('Replace with').fill('Evening');
    await page.getByRole('button', { name: 'Replace all' }).click();
    await expect.poll(async () => (await toastsShown(page)).map((t) => t.text)).toContain('Replaced 2 matches');
    const updates = (await callsOf('update_transcription_segment_texts')).slice(before);
    expect(updates.length).toBe(1);
    expect((await stored('talk')).segments.map((s) => s.text)).toEqual([
      'Good Evening everyone.', 'Evening, shall we begin?', 'Yes, the agenda is short. Thanks.',
    ]);
    await page.getByTestId('find-panel').getByLabel('Close find').click();
  });

  it('renaming a speaker for all renames every segment of that speaker', async () => {
    await page.getByTestId('speaker-label').first().click();
    const popover = page.getByTestId('speaker-popover');
    await popover.getByRole('checkbox').check();
    await popover.getByLabel('Speaker name').fill('Alice');
    await popover.getByRole('button', { name: 'Confirm' }).click();
    await expect.poll(() => page.getByTestId('speaker-label').allInnerTexts()).toEqual(['Alice', 'Speaker 2', 'Alice']);
    expect((await stored('talk')).segments.map((s) => [s.speaker, s.speaker_name])).toEqual([[1, 'Alice'], [2, null], [1, 'Alice']]);
  });

  it('the WAV plays over ranged answers and moves 10 s forward', async () => {
    const audio = page.getByTestId('player-audio');
    await expect.poll(() => audio.evaluate((a: HTMLAudioElement) => a.duration), { timeout: 15000 }).toBeCloseTo(30, 0);
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await expect.poll(() => audio.evaluate((a: HTMLAudioElement) => a.currentTime), { timeout: 15000 }).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Forward 10 seconds' }).click();
    await expect.poll(() => audio.evaluate((a: HTMLAudioElement) => a.currentTime), { timeout: 15000 }).toBeGreaterThanOrEqual(10);
    await page.getByRole('button', { name: 'Pause', exact: true }).click();
    expect(assetStatuses.length).toBeGreaterThan(0);
    expect(assetStatuses.every((s) => s === 206)).toBe(true);
    const grants = await callsOf('allow_source_playback');
    expect(grants.at(-1)).toMatchObject({ args: { taskId: 'talk' }, ok: true });
  });

  it('while the source plays, a name typed into the speaker popover keeps every key', async () => {
    const audio = page.getByTestId('player-audio');
    const time = page.getByTestId('player-time');
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await expect.poll(() => audio.evaluate((a: HTMLAudioElement) => a.currentTime), { timeout: 15000 }).toBeGreaterThan(0);
    await page.getByTestId('speaker-label').first().click();
    const field = page.getByTestId('speaker-popover').getByLabel('Speaker name');
    // One key at a time, each after the player has shown a new position (the page rendered anew):
    // the first replaces the selected name, the others follow it.
    for (const key of 'Ann') {
      const shown = await time.innerText();
      await expect.poll(() => time.innerText(), { timeout: 15000 }).not.toBe(shown);
      await page.keyboard.type(key);
    }
    expect(await field.inputValue()).toBe('Ann');
    expect(await page.getByTestId('speaker-popover').count()).toBe(1);
    await page.keyboard.press('Escape');
    await page.getByTestId('speaker-popover').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Pause', exact: true }).click();
  });

  it('with the source gone the player says so and is disabled, and editing still works', async () => {
    await page.locator('[data-nav="/history"]').click();
    await page.locator('[data-testid="history-row"][data-task-id="gone"]').getByTestId('history-name').click();
    await expect.poll(() => page.getByTestId('player-error').innerText()).toBe('Original file not found');
    for (const name of ['Back 10 seconds', 'Play', 'Forward 10 seconds']) {
      expect(await page.getByTestId('player').getByRole('button', { name, exact: true }).isDisabled()).toBe(true);
    }
    await paragraph(0).click();
    await page.keyboard.press('End');
    await page.keyboard.type(' Still editable.');
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await stored('gone')).segments[0].text).toBe('Nothing to play. Still editable.');
  });

  it('find paints every match over the text, the current one apart and scrolled to; an edited paragraph drops out while typed in', async () => {
    await page.locator('[data-nav="/history"]').click();
    await page.locator('[data-testid="history-row"][data-task-id="long"]').getByTestId('history-name').click();
    await paragraph(119).waitFor({ state: 'attached' });
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    const panel = page.getByTestId('find-panel');
    await panel.getByLabel('Find', { exact: true }).fill('BUDGET');
    const counter = () => panel.getByTestId('find-counter').innerText();
    await expect.poll(counter).toBe('1/120');
    // What is painted: the highlight's ranges (how many, the paragraphs they lie in and whether
    // each covers the word), and the current match's element (its text, paragraph, whether it
    // lies within the list's visible part and has its ring).
    const painted = () =>
      page.evaluate(() => {
        // The part of the list that is on screen (the page around it may scroll instead of it).
        const box = document.querySelector('[data-testid="paragraph-list"]')!.getBoundingClientRect();
        const list = { top: Math.max(0, box.top), bottom: Math.min(window.innerHeight, box.bottom) };
        const ranges = [...(CSS.highlights.get('find-match') ?? [])].map((r) => {
          const range = document.createRange();
          range.setStart(r.startContainer, r.startOffset);
          range.setEnd(r.endContainer, r.endOffset);
          return { text: range.toString(), paragraph: r.startContainer.parentElement?.closest<HTMLElement>('[data-paragraph-index]')?.dataset.paragraphIndex };
        });
        const current = [...document.querySelectorAll<HTMLElement>('[data-match-current]')].map((el) => {
          const box = el.getBoundingClientRect();
          return {
            text: el.textContent,
            paragraph: el.closest<HTMLElement>('[data-paragraph-index]')?.dataset.paragraphIndex,
            visible: box.top >= list.top && box.bottom <= list.bottom,
            ring: getComputedStyle(el).boxShadow !== 'none',
          };
        });
        return {
          others: ranges.length,
          allWords: ranges.every((r) => r.text === 'budget'),
          inCurrent: ranges.filter((r) => current.some((c) => c.paragraph === r.paragraph)).length,
          current,
        };
      });
    const shows = (others: number, paragraph: string | null) => ({
      others, allWords: true, inCurrent: 0,
      current: paragraph === null ? [] : [{ text: 'budget', paragraph, visible: true, ring: true }],
    });
    await expect.poll(painted).toEqual(shows(119, '0'));
    // The highlight is styled (the page's stylesheet carries a rule for it).
    const styled = await page.evaluate(() =>
      [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules].map((r) => r.cssText))
        .filter((t) => /::highlight\(find-match\)\s*\{[^}]*background-color/.test(t)).length);
    expect(styled).toBe(1);

    // Previous wraps to the last match, far below: it becomes current and is scrolled into view.
    await panel.getByLabel('Previous match').click();
    await expect.poll(counter).toBe('120/120');
    await expect.poll(painted).toEqual(shows(119, '119'));
    // The list scrolled to it, not the page around the list.
    expect((await layout()).pageScrolled).toBe(0);

    // Typing in that paragraph leaves its match unpainted until the edit ends.
    await paragraph(119).click();
    await expect.poll(painted).toEqual(shows(119, null));
    await page.keyboard.press('Escape');
    await expect.poll(painted).toEqual(shows(119, '119'));

    // A replacement rebuilds the paragraphs; the highlights follow the new text.
    await panel.getByLabel('Replace', { exact: true }).click();
    await page.getByLabel('Replace with').fill('plan');
    await panel.locator('button:not([aria-pressed])', { hasText: /^Replace$/ }).click();
    await expect.poll(async () => (await stored('long')).segments[119].text).toBe('Point 120 of the plan review.');
    // The search goes on after the replaced text: past the end, so the last match is current.
    await expect.poll(counter).toBe('119/119');
    await expect.poll(painted).toEqual(shows(118, '118'));

    // Closing the panel removes the highlight and the current match's element.
    await panel.getByLabel('Close find').click();
    await expect.poll(painted).toEqual(shows(0, null));
    expect(await page.evaluate(() => CSS.highlights.has('find-match'))).toBe(false);
  });

  it.each([
    // task, what the bar shows, whether the controls work
    ['early-load', { time: '00:00 / 00:30', error: null }, true],
    ['early-fail', { time: null, error: 'This format cannot be played yet' }, false],
  ] as const)('a source that settles before deferred work runs (%s) still shows in the player', async (taskId, shown, usable) => {
    const busy = await browser.open(harness, { initScripts: [HOLD_OTHER_WORK_WHILE_LOADING] });
    try {
      await busy.locator('[data-nav="/history"]').click();
      await busy.locator(`[data-testid="history-row"][data-task-id="${taskId}"]`).getByTestId('history-name').click();
      const audio = busy.getByTestId('player-audio');
      await audio.waitFor({ state: 'attached' });
      await expect.poll(() => audio.evaluate((a: HTMLAudioElement) => a.readyState >= HTMLMediaElement.HAVE_METADATA || a.error !== null), { timeout: 10000 }).toBe(true);
      const bar = () => busy.getByTestId('player').evaluate((p) => ({
        time: p.querySelector('[data-testid="player-time"]')?.textContent ?? null,
        error: p.querySelector('[data-testid="player-error"]')?.textContent ?? null,
      }));
      await expect.poll(bar, { timeout: 5000 }).toEqual(shown);
      for (const name of ['Back 10 seconds', 'Play', 'Forward 10 seconds']) {
        expect(await busy.getByTestId('player').getByRole('button', { name, exact: true }).isDisabled()).toBe(!usable);
      }
      // The hold took place: the page's work did wait for the source.
      expect(await busy.evaluate(() => (window as unknown as { __KV_HELD__: number }).__KV_HELD__)).toBeGreaterThan(0);
    } finally {
      await busy.close();
    }
  });

  it('leaving the page lets the player\'s media go at once: no source, nothing loaded', async () => {
    // Every media element the page makes, kept here so that it can be looked at once it has left the document.
    const keep = `(() => {
      window.__KV_MEDIA__ = [];
      const create = Document.prototype.createElement;
      Document.prototype.createElement = function (...args) {
        const el = create.apply(this, args);
        if (el instanceof HTMLMediaElement) window.__KV_MEDIA__.push(el);
        return el;
      };
    })();`;
    const own = await browser.open(harness, { initScripts: [keep] });
    try {
      await own.locator('[data-nav="/history"]').click();
      await own.locator('[data-testid="history-row"][data-task-id="talk"]').getByTestId('history-name').click();
      const audio = own.getByTestId('player-audio');
      await expect.poll(() => audio.evaluate((a: HTMLAudioElement) => a.readyState), { timeout: 15000 }).toBeGreaterThanOrEqual(1);
      await own.getByRole('button', { name: 'Play', exact: true }).click();
      await expect.poll(() => audio.evaluate((a: HTMLAudioElement) => a.currentTime), { timeout: 15000 }).toBeGreaterThan(0);

      await own.getByTestId('transcript').getByRole('button', { name: 'Close', exact: true }).click();
      await own.locator('[data-page="history"]').waitFor();
      const media = () => own.evaluate(() => (window as unknown as { __KV_MEDIA__: HTMLMediaElement[] }).__KV_MEDIA__.map((m) => ({
        inPage: m.isConnected, src: m.getAttribute('src'), network: m.networkState, ready: m.readyState, paused: m.paused,
      })));
      await expect.poll(media).toEqual([{ inPage: false, src: null, network: 0 /* NETWORK_EMPTY */, ready: 0, paused: true }]);
    } finally {
      await own.close();
    }
  });

  it('a record deleted meanwhile gives the error box and Retry', async () => {
    await page.locator('[data-nav="/history"]').click();
    const row = page.locator('[data-testid="history-row"][data-task-id="doomed"]');
    await row.waitFor();
    expect((await harness.invoke('delete_history_record', { taskId: 'doomed' })).ok).toBe(true);
    await row.getByTestId('history-name').click();
    await expect.poll(() => page.getByTestId('result-error').innerText()).toContain('Transcription result does not exist');
    const loads = async () => (await callsOf('get_transcription_result')).filter((c) => c.args.taskId === 'doomed').length;
    const before = await loads();
    await page.getByTestId('result-error').getByRole('button', { name: 'Retry' }).click();
    await expect.poll(loads).toBe(before + 1);
    await page.getByTestId('result-error').waitFor();
  });

  it.for([
    ['the window opens at', 1000, 700],
    ['a small window', 640, 420],
    ['full screen', 1920, 1080],
  ] as const)('in %s (%i x %i) only the paragraph list scrolls: the toolbar, the player bar and the find panel stay put', async ([, width, height], { signal }) => {
    await openRecord(signal, 'several', 299);
    await page.setViewportSize({ width, height });
    try {
      await page.getByRole('button', { name: 'Find', exact: true }).click();
      await page.getByTestId('find-panel').waitFor();
      const before = await layout();
      expect(before.pageScrolled).toBe(0);

      // The wheel over the list, until its last paragraph shows.
      await expect.poll(async () => {
        await wheel(40000);
        return (await layout([299])).rows[0].shown;
      }, { timeout: 20000 }).toBe(true);
      const after = await layout([299]);
      expect(after).toEqual({ ...before, atEnd: true, rows: [{ shown: true, offCentre: expect.any(Number) }] });
      // The wheel turned following off.
      await locate().waitFor();
      await page.getByTestId('find-panel').getByLabel('Close find').click();
    } finally {
      await page.setViewportSize({ width: 1000, height: 700 });
    }
  });

  it('following centres the position far below; a wheel scroll stops following and the locate button resumes it', async ({ signal }) => {
    await openMany(signal);
    // Following is on as the page opens; the first paragraph is current.
    await expect.poll(currentRow).toBe('0');
    expect(await locate().count()).toBe(0);

    // The player's Forward 10 seconds, twenty times: 200 s, paragraph FAR, far below.
    const forward = page.getByTestId('player').getByRole('button', { name: 'Forward 10 seconds' });
    for (let k = 0; k < 20; k += 1) await forward.click();
    await expect.poll(currentRow).toBe(String(FAR));
    await expect.poll(async () => isCentred((await layout([FAR])).rows[0]), { timeout: 10000 }).toBe(true);
    expect((await layout()).pageScrolled).toBe(0);

    // A wheel turn: the list moves, following stops, and a new position is not followed.
    await wheel(-3000);
    await locate().waitFor();
    await expect.poll(async () => (await layout([FAR])).rows[0].shown).toBe(false);
    const stayed = await listScrollTop();
    await forward.click();
    await expect.poll(currentRow).toBe(String(FAR + 100));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await listScrollTop()).toBe(stayed);

    // The locate button: following again, the current paragraph centred.
    await locate().click();
    await expect.poll(async () => isCentred((await layout([FAR + 100])).rows[0]), { timeout: 10000 }).toBe(true);
    expect(await locate().count()).toBe(0);
  });

  // The list's position once it has held still for a good many frames.
  const atRest = () => page.getByTestId('paragraph-list').evaluate((l) => new Promise<number | null>((done) => {
    const top = l.scrollTop;
    let frames = 0;
    const tick = () => {
      if (l.scrollTop !== top) done(null);
      else if (++frames >= 20) done(top);
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }));
  // Arms a watch of the list, frame by frame, until it glides (moves, but by less than half its
  // height in a frame: not the jump that begins a far reveal); within that frame it presses a
  // speaker label wholly seen in the list as the mouse does: pointer and mouse down at its middle
  // (which focuses it), up, click. `window.__KV_PRESSED__` then holds the label's row and where
  // it was on the screen.
  const armPressWhileGliding = () => page.getByTestId('paragraph-list').evaluate((l) => {
    const w = window as unknown as { __KV_PRESSED__: { row: string; top: number } | string | null };
    w.__KV_PRESSED__ = null;
    let last = l.scrollTop;
    const tick = () => {
      const step = Math.abs(l.scrollTop - last);
      last = l.scrollTop;
      if (step > 0 && step < l.clientHeight / 2) {
        const seen = l.getBoundingClientRect();
        const label = [...l.querySelectorAll<HTMLElement>('[data-testid="speaker-label"]')].find((b) => {
          const r = b.getBoundingClientRect();
          return r.top >= seen.top && r.bottom <= seen.bottom;
        });
        if (!label) {
          w.__KV_PRESSED__ = 'no speaker label in sight';
          return;
        }
        const r = label.getBoundingClientRect();
        const at = { bubbles: true, cancelable: true, composed: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, button: 0 };
        label.dispatchEvent(new PointerEvent('pointerdown', { ...at, buttons: 1, pointerType: 'mouse', isPrimary: true }));
        label.dispatchEvent(new MouseEvent('mousedown', { ...at, buttons: 1 }));
        label.focus();
        label.dispatchEvent(new PointerEvent('pointerup', { ...at, pointerType: 'mouse', isPrimary: true }));
        label.dispatchEvent(new MouseEvent('mouseup', at));
        label.dispatchEvent(new MouseEvent('click', at));
        w.__KV_PRESSED__ = { row: label.closest('[data-row]')!.getAttribute('data-row')!, top: r.top };
        return;
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const pressedInGlide = () => page.evaluate(() => (window as unknown as { __KV_PRESSED__: { row: string; top: number } | string | null }).__KV_PRESSED__);
  // Armed, then (paused) Forward 10 seconds, again whenever the list comes to rest with no glide
  // to press in; the press once it came. Forward is clicked by the page's own click (no mouse
  // down), so that a click made as the press lands cannot close the popover.
  const pressWhileGliding = async (paused: boolean) => {
    await armPressWhileGliding();
    const forward = page.getByTestId('player').getByRole('button', { name: 'Forward 10 seconds' });
    for (;;) {
      if (paused) await forward.evaluate((b: HTMLElement) => b.click());
      for (;;) {
        const got = await pressedInGlide();
        if (got !== null) {
          if (typeof got === 'string') throw new Error(got);
          return got;
        }
        if (paused && (await atRest()) !== null) break;
      }
    }
  };

  it.for([['paused', false], ['playing', true]] as const)('with the source %s, a speaker label pressed while the list glides toward the position ends the glide there and keeps its popover open until it is closed', { timeout: 60_000 }, async ([, playing], { signal }) => {
    await openMany(signal);
    await expect.poll(currentRow).toBe('0');
    const player = page.getByTestId('player');
    const popover = page.getByTestId('speaker-popover');
    const centredAndStill = async () => {
      await expect.poll(async () => isCentred((await layout([Number(await currentRow())])).rows[0]), { timeout: 10000 }).toBe(true);
      await expect.poll(atRest, { timeout: 10000 }).not.toBeNull();
    };
    if (playing) await player.getByRole('button', { name: 'Play', exact: true }).click();
    for (let round = 1; round <= 3; round += 1) {
      // Paused: 10 s on, 100 paragraphs below, a jump and then a glide. Playing: the list glides
      // each time the paragraph played leaves the view (ten paragraphs a second).
      const pressedAt = await pressWhileGliding(!playing);
      // At rest, the label where the press found it, the popover still open and following off.
      await expect.poll(atRest, { timeout: 10000 }).not.toBeNull();
      const label = page.locator(`[data-row="${pressedAt.row}"]`).getByTestId('speaker-label');
      expect(Math.abs((await label.evaluate((b) => b.getBoundingClientRect().top)) - pressedAt.top)).toBeLessThan(1);
      expect(await popover.count()).toBe(1);
      expect(await popover.getByLabel('Speaker name').evaluate((f) => f === document.activeElement)).toBe(true);
      await locate().waitFor();
      // It closes when the user closes it.
      await page.keyboard.press('Escape');
      await popover.waitFor({ state: 'detached' });
      // Following again before the next round.
      await locate().click();
      if (!playing) await centredAndStill();
    }
    if (playing) {
      await player.getByRole('button', { name: 'Pause', exact: true }).click();
      await centredAndStill();
      return;
    }
    // A scroll by the user still closes it.
    const row = Number(await currentRow());
    await page.locator(`[data-row="${row + 1}"]`).getByTestId('speaker-label').click();
    await popover.waitFor();
    // The wheel over the list's top, clear of the popover below the label.
    const [x, y] = await page.getByTestId('paragraph-list').evaluate((l) => {
      const r = l.getBoundingClientRect();
      return [r.left + r.width / 2, Math.max(0, r.top) + 20];
    });
    await page.mouse.move(x, y);
    await page.mouse.wheel(0, -3000);
    await popover.waitFor({ state: 'detached' });
    // Following again, as the next cases begin.
    await expect.poll(async () => (await layout([row])).rows[0].shown).toBe(false);
    await locate().click();
    await centredAndStill();
  });

  it.each([
    ['a press on the empty area between two paragraphs', async (row: number) => {
      const [a, b] = await page.evaluate((row) => [row, row + 1].map((i) => document.querySelector(`[data-row="${i}"]`)!.getBoundingClientRect().toJSON()), row);
      const x = a.left + 40;
      const y = (a.bottom + b.top) / 2;
      // What lies there is the list, not a paragraph.
      expect(await page.evaluate(([x, y]) => !document.elementFromPoint(x, y)!.closest('[data-row]') && !!document.elementFromPoint(x, y)!.closest('[data-testid="paragraph-list"]'), [x, y])).toBe(true);
      await page.mouse.click(x, y);
    }],
    ['a click on a speaker label', async (row: number) => {
      await page.locator(`[data-row="${row}"]`).getByTestId('speaker-label').click();
      // Its popover opens and stays, even when a glide toward the playback position was still
      // under way.
      const popover = page.getByTestId('speaker-popover');
      await popover.waitFor();
      await page.keyboard.press('Escape');
      await popover.waitFor({ state: 'detached' });
    }],
    ['the focus entering a paragraph to edit it', async (row: number) => {
      await paragraph(row).click();
      await page.keyboard.press('Escape');
    }],
  ])('%s stops following; the locate button resumes it', async (_, stopFollowing) => {
    expect(await locate().count()).toBe(0);
    const row = Number(await currentRow());
    await stopFollowing(row);
    await locate().waitFor();
    // Away from the current paragraph, then back to it.
    await wheel(-3000);
    await expect.poll(async () => (await layout([row])).rows[0].shown).toBe(false);
    await locate().click();
    await expect.poll(async () => isCentred((await layout([row])).rows[0]), { timeout: 10000 }).toBe(true);
    expect(await locate().count()).toBe(0);
  });
});
