import { mkdtempSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { Browser, browserTestsUnavailable, Harness, toastsShown, waitForCall } from './harness';
import { PulseDaemon, pulseUnavailable, speech } from './pulse';

const unavailable = browserTestsUnavailable() ?? pulseUnavailable();
if (unavailable) console.warn(`SKIPPED recording page browser tests: ${unavailable}`);

type Snapshot = { status: string; segments: { startMs: number; text: string }[]; pendingSegments: number } | null;

describe.skipIf(unavailable !== null)('recording page over the loopback bridge, recording the test PulseAudio daemon', () => {
  let browser: Browser;
  let harness: Harness;
  let pulse: PulseDaemon;
  let page: Page;
  let scratch: string;
  let phrases: string[];

  beforeAll(async () => {
    scratch = realpathSync(mkdtempSync(join(tmpdir(), 'kv-recording-')));
    phrases = [
      speech(join(scratch, 'one.wav'), 'good morning, this is the first phrase of the test'),
      speech(join(scratch, 'two.wav'), 'and here comes a second phrase after a pause'),
    ];
    pulse = PulseDaemon.start();
    browser = await Browser.launch();
    harness = await Harness.start({ osLocale: 'en-US', testModels: true, env: pulse.env });
    page = await browser.open(harness);
    await page.locator('[data-nav="/recording"]').click();
    await page.locator('[data-page="recording"]').waitFor();
  });
  afterAll(async () => {
    await page?.close();
    await harness?.stop();
    await browser?.close();
    pulse?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  const status = () => page.getByTestId('recording-status').innerText();
  const rows = () => page.locator('[data-testid="recording-row"] p').allInnerTexts();
  const snapshot = async () => (await harness.invoke('get_live_recording')).value as Snapshot;
  const start = async () => {
    await page.getByRole('button', { name: 'Start recording' }).click();
    await expect.poll(status).toBe('Recording');
  };
  // Waits until the backend has recognised everything played so far.
  const settled = (count: number) =>
    expect.poll(async () => {
      const s = await snapshot();
      return s !== null && s.pendingSegments === 0 && s.segments.length >= count;
    }, { timeout: 30000 }).toBe(true);

  // Every case starts with no recording open, whatever the one before left running.
  afterEach(async () => {
    if ((await snapshot()) !== null) await harness.invoke('stop_live_recording');
    await expect.poll(snapshot, { timeout: 30000 }).toBeNull();
    await expect.poll(() => page.getByTestId('recording-badge').count(), { timeout: 30000 }).toBe(0);
  });

  it('records two phrases as two rows; an edit is what the saved record holds', async () => {
    await start();
    expect(await page.getByTestId('recording-badge').count()).toBe(1);
    pulse.play('micfeed', phrases[0]);
    await settled(1);
    pulse.play('micfeed', phrases[1]);
    await settled(2);
    // The energy detector may still cut rows after the settle point: the page must show the
    // backend's list of the moment.
    let backend: { startMs: number; text: string }[] = [];
    await expect.poll(async () => {
      backend = (await snapshot())!.segments;
      return JSON.stringify(await rows()) === JSON.stringify(backend.map((s) => s.text));
    }).toBe(true);

    // A reload mid-recording restores the rows from the snapshot.
    await page.reload();
    await page.locator('[data-nav="/recording"]').click();
    // Recognition may still add rows meanwhile: what counts is the backend's list of now.
    await expect.poll(async () => {
      const now = (await snapshot())!.segments.map((s) => s.text);
      return JSON.stringify(await rows()) === JSON.stringify(now) && now.length >= backend.length;
    }).toBe(true);
    await expect.poll(status).toBe('Recording');

    const first = page.locator('[data-testid="recording-row"] p').first();
    await first.click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type('edited line');
    await page.getByRole('button', { name: 'Stop' }).click();
    const stop = await waitForCall(harness, (c) => c.cmd === 'stop_live_recording', 30000);
    expect(stop.ok).toBe(true);
    await page.locator('[data-page="result"]').waitFor();
    const saved = (await harness.invoke('get_transcription_result', { taskId: stop.value })).value as {
      file_kind: string;
      segments: { text: string }[];
    };
    expect(saved.file_kind).toBe('audio');
    expect(saved.segments[0].text).toBe('edited line');
    const calls = await harness.calls();
    const edit = calls.find((c) => c.cmd === 'edit_live_recording_segment')!;
    expect(edit.args).toEqual({ startMs: backend[0].startMs, text: 'edited line' });
    expect(edit.done_ms!).toBeLessThanOrEqual(stop.at_ms);
    expect(await page.getByTestId('recording-badge').count()).toBe(0);
  }, 120000);

  it('pause, computer audio, resume: what the sink plays becomes a row', async () => {
    await page.locator('[data-nav="/recording"]').click();
    await start();
    await page.getByRole('button', { name: 'Pause' }).click();
    await expect.poll(status).toBe('Paused');
    expect(await page.getByTestId('recording-badge').innerText()).toBe('❚❚');
    await page.getByLabel('Audio source').selectOption('systemAudio');
    await expect.poll(async () => (await harness.settingsFile()).general.recording_source).toEqual({ kind: 'systemAudio' });
    await page.getByRole('button', { name: 'Resume' }).click();
    await expect.poll(status).toBe('Recording');
    pulse.play('speakers', phrases[0]);
    await settled(1);
    await expect.poll(async () => (await rows()).length).toBeGreaterThan(0);

    // A quit while recording: the prompt, then the record is saved and the process exits with 0.
    await harness.dialog({ message: true });
    const before = (await harness.calls()).length;
    expect(await harness.requestExit()).toBe(true);
    await expect.poll(async () => (await harness.shell()).process).toEqual([{ exit: 0 }]);
    const dialog = (await harness.shell()).dialogs.at(-1)!;
    expect(dialog).toMatchObject({ kind: 'message', title: 'Recording in progress' });
    expect(await snapshot()).toBeNull();
    expect(await harness.requestExit()).toBe(false);
    const stop = (await harness.calls()).slice(before).find((c) => c.cmd === 'stop_live_recording' && c.ok);
    expect(stop).toBeDefined();
    await harness.invoke('set_recording_source', { source: { kind: 'microphone', device: null } });
  }, 120000);

  it('silence only: the no-speech toast and the empty state', async () => {
    await page.locator('[data-nav="/recording"]').click();
    await page.getByTestId('recording-empty').waitFor();
    await start();
    await page.getByRole('button', { name: 'Stop' }).click();
    await page.getByTestId('recording-empty').waitFor();
    await expect.poll(async () => (await toastsShown(page)).map((t) => t.text)).toContain('No speech was recognized');
    expect(await page.locator('[data-page="recording"]').count()).toBe(1);
  }, 60000);

  it('a refused microphone: the prompt, then the system settings', async () => {
    await harness.failNext('start_live_recording', '415012', 'no microphone access');
    await harness.dialog({ message: true });
    await page.getByRole('button', { name: 'Start recording' }).click();
    const opened = await waitForCall(harness, (c) => c.cmd === 'open_permission_settings');
    expect(opened.args).toEqual({ permission: 'microphone' });
    const calls = await harness.calls();
    const track = calls.find((c) => c.cmd === 'track_event' && (c.args as { name?: string }).name === 'recording_fail');
    expect(track?.args).toEqual({ name: 'recording_fail', props: { error_code: 'permission_microphone' } });
    expect((await harness.shell()).dialogs.at(-1)).toMatchObject({ title: 'Microphone access needed' });
    expect(await page.getByTestId('recording-empty').count()).toBe(1);
  });

  // The generated model recognises a phrase within the same progress tick, so a real recording
  // hardly ever reports a pending range: these events come through the core's event channel.
  it('a pending range shows "Transcribing…" until its segment arrives', async () => {
    await page.reload(); // a store that has seen no event yet
    await page.locator('[data-nav="/recording"]').click();
    await page.getByTestId('recording-empty').waitFor();
    await harness.emit('recording://event', { seq: 1, type: 'status', status: 'recording', recordedMs: 0 });
    await harness.emit('recording://event', { seq: 2, type: 'progress', recordedMs: 1500, level: 0.2, pendingSegments: 1 });
    await expect.poll(() => page.getByTestId('recording-pending').innerText()).toBe('Transcribing…');
    await harness.emit('recording://event', {
      seq: 3, type: 'segment', segment: { startMs: 0, endMs: 1400, text: 'a scripted phrase' }, pendingSegments: 0,
    });
    await expect.poll(rows).toEqual(['a scripted phrase']);
    expect(await page.getByTestId('recording-pending').count()).toBe(0);
    await harness.emit('recording://event', { seq: 4, type: 'finished', resultId: null });
    await page.getByTestId('recording-empty').waitFor();
    await page.reload(); // later events of the backend start from its own numbers again
  });
});
