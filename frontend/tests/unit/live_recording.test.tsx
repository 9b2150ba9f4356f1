import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetEventHandlers, type MockHandler } from '../../src/bridge/bridge';
import RecordingPage, { isNearBottom } from '../../src/pages/RecordingPage';
import { handleExitRequest, isInsideFolder, showSavedHint } from '../../src/recording/live_actions';
import { shownSourceValue, sourceOfValue } from '../../src/recording/source_choice';
import { useToastStore } from '../../src/services/toast';
import {
  startLiveRecordingStore,
  useLiveRecordingStore,
  type LiveRecordingEvent,
  type LiveRecordingSnapshot,
} from '../../src/stores/live_recording_store';
import { useModelPreparationStore } from '../../src/stores/model_preparation_store';
import { useTranscriptionStore } from '../../src/stores/transcription_store';
import { elapsedText } from '../../src/transcript/time_format';
import { deferred, renderAt, settle, unmount } from './render';
import { translationsIn, useMock } from './setup';

const EVENT = 'recording://event';
const snap = (seq: number, over: Partial<LiveRecordingSnapshot> = {}): LiveRecordingSnapshot => ({
  seq,
  status: 'recording',
  recordedMs: 0,
  segments: [],
  pendingSegments: 0,
  ...over,
});
const seg = (startMs: number, text: string) => ({ startMs, endMs: startMs + 900, text });
const store = () => useLiveRecordingStore.getState();
const toastNow = () => useToastStore.getState().current;
const click = (el: Element) => act(async () => (el as HTMLElement).click());
const button = (name: string) =>
  [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name) as HTMLButtonElement;
const rows = () => [...document.querySelectorAll<HTMLElement>('[data-testid="recording-row"] p')].map((p) => p.textContent);
const page = () => document.querySelector('[data-page]')?.getAttribute('data-page');
const select = () => document.querySelector<HTMLSelectElement>('select[aria-label="Audio source"]')!;
const record = (id: string, file_path: string) => ({ task_id: id, file_path, file_name: id, file_kind: 'audio' });

// A page's usual answers; a test overrides what it is about.
const base = (over: Record<string, MockHandler> = {}) => ({
  get_recording_source: () => ({ kind: 'microphone', device: null }),
  list_recording_sources: () => ({ microphones: [], systemAudio: true }),
  get_recording_dir: () => '/rec',
  list_history: () => [],
  track_event: () => null,
  ...over,
});

beforeAll(async () => {
  useMock();
  await translationsIn('en');
});
beforeEach(() => {
  resetEventHandlers();
  useLiveRecordingStore.setState({ session: null, level: 0, seq: 0, pendingAction: null });
  useToastStore.setState({ current: null });
  useModelPreparationStore.setState({ check: null, error: null });
  useTranscriptionStore.setState({ history: [] });
});
afterEach(async () => {
  await unmount();
  vi.useRealTimers();
});

describe('the recording store', () => {
  type Step = { snapshot: LiveRecordingSnapshot | null } | LiveRecordingEvent;
  const run = (steps: Step[]) => {
    for (const s of steps) {
      if ('snapshot' in s) store().applySnapshot(s.snapshot);
      else store().applyEvent(s);
    }
    const { session, level, seq } = store();
    return { session, level, seq };
  };
  it.each<[string, Step[], Partial<ReturnType<typeof run>>]>([
    ['an equal or lower seq changes nothing',
      [{ snapshot: snap(5, { recordedMs: 100 }) },
        { seq: 5, type: 'progress', recordedMs: 900, level: 0.5, pendingSegments: 1 },
        { seq: 4, type: 'status', status: 'paused', recordedMs: 0 }],
      { seq: 5, level: 0, session: snap(5, { recordedMs: 100 }) }],
    ['a snapshot with the last event\'s seq is not applied',
      [{ seq: 3, type: 'status', status: 'recording', recordedMs: 10 }, { snapshot: snap(3, { recordedMs: 999 }) }],
      { seq: 3, session: snap(3, { recordedMs: 10 }) }],
    ['a null snapshot never clears a session',
      [{ snapshot: snap(2) }, { snapshot: null }], { seq: 2, session: snap(2) }],
    ['a status without a session creates one with no segments',
      [{ seq: 7, type: 'status', status: 'paused', recordedMs: 1200 }],
      { seq: 7, session: snap(7, { status: 'paused', recordedMs: 1200 }) }],
    ['progress and segment without a session only move seq',
      [{ seq: 1, type: 'progress', recordedMs: 5, level: 0.9, pendingSegments: 2 },
        { seq: 2, type: 'segment', segment: seg(0, 'a'), pendingSegments: 0 }],
      { seq: 2, level: 0, session: null }],
    ['segments append and take the pending count; progress sets the level',
      [{ snapshot: snap(1) }, { seq: 2, type: 'progress', recordedMs: 300, level: 0.4, pendingSegments: 1 },
        { seq: 3, type: 'segment', segment: seg(0, 'a'), pendingSegments: 0 }],
      { seq: 3, level: 0.4, session: snap(1, { recordedMs: 300, segments: [seg(0, 'a')] }) }],
    ['finished clears the session and the level',
      [{ snapshot: snap(1) }, { seq: 2, type: 'progress', recordedMs: 1, level: 0.7, pendingSegments: 0 },
        { seq: 3, type: 'finished', resultId: 'x' }],
      { seq: 3, level: 0, session: null }],
    ['an error only moves seq',
      [{ snapshot: snap(1) }, { seq: 2, type: 'error', code: '415011', message: 'm' }],
      { seq: 2, session: snap(1) }],
    ['the level is kept only while recording',
      [{ snapshot: snap(1) }, { seq: 2, type: 'progress', recordedMs: 1, level: 0.6, pendingSegments: 0 },
        { snapshot: snap(3, { recordedMs: 1 }) }],
      { seq: 3, level: 0.6 }],
    ['a pause drops the level',
      [{ snapshot: snap(1) }, { seq: 2, type: 'progress', recordedMs: 1, level: 0.6, pendingSegments: 0 },
        { seq: 3, type: 'status', status: 'paused', recordedMs: 1 }],
      { seq: 3, level: 0 }],
  ])('%s', (_name, steps, expected) => {
    const got = run(steps);
    if ('session' in expected && expected.session) {
      // Only the fields that matter: the session's own seq follows the last status or snapshot.
      expect({ ...got.session, seq: 0 }).toEqual({ ...expected.session, seq: 0 });
    } else if ('session' in expected) expect(got.session).toBeNull();
    if (expected.seq !== undefined) expect(got.seq).toBe(expected.seq);
    if (expected.level !== undefined) expect(got.level).toBe(expected.level);
  });

  it('setSegmentText replaces the text of the segment with that start and moves no number', () => {
    store().applySnapshot(snap(4, { segments: [seg(0, 'a'), seg(1000, 'b')] }));
    store().setSegmentText(1000, 'B');
    expect(store().session!.segments.map((s) => s.text)).toEqual(['a', 'B']);
    expect(store().seq).toBe(4);
  });

  it('events during the start-up read are held, an error among them toasted at once', async () => {
    const read = deferred<LiveRecordingSnapshot | null>();
    const t = useMock({ get_live_recording: () => read.promise });
    const stop = startLiveRecordingStore(() => undefined);
    await settle();
    t.emit(EVENT, { seq: 4, type: 'segment', segment: seg(0, 'old'), pendingSegments: 0 });
    t.emit(EVENT, { seq: 5, type: 'error', code: '415011', message: 'no sound' });
    t.emit(EVENT, { seq: 6, type: 'segment', segment: seg(2000, 'new'), pendingSegments: 0 });
    expect(toastNow()).toMatchObject({ kind: 'error', message: expect.stringMatching(/^No sound received/) });
    expect(store().seq).toBe(0);
    read.resolve(snap(4, { segments: [seg(0, 'old')] }));
    await settle();
    expect(store().session!.segments.map((s) => s.text)).toEqual(['old', 'new']);
    expect(store().seq).toBe(6);
    stop();
    t.emit(EVENT, { seq: 7, type: 'finished', resultId: null });
    expect(store().seq).toBe(6);
  });

  it('a failed start-up read is logged and the held events still apply', async () => {
    const t = useMock({
      get_live_recording: () => {
        throw { code: '400900', message: 'down' };
      },
    });
    const stop = startLiveRecordingStore(() => undefined);
    t.emit(EVENT, { seq: 2, type: 'status', status: 'recording', recordedMs: 0 });
    await settle();
    expect(store().session?.status).toBe('recording');
    expect(t.calls.find((c) => c.cmd === 'plugin:log|log')?.args.message).toMatch(/^\[recording\]\[ui\] snapshot_load_failed/);
    stop();
  });
});

describe('the recording page', () => {
  it('start: events 5 and 6 before the answer with snapshot 5 leave event 6\'s state; a second click starts nothing', async () => {
    const answer = deferred<LiveRecordingSnapshot>();
    const t = useMock(base({ start_live_recording: () => answer.promise }));
    const stop = startLiveRecordingStore(() => undefined);
    await renderAt(<RecordingPage />, '/recording', 'recording');
    await click(button('Start recording'));
    await click(button('Start recording'));
    expect(t.calls.filter((c) => c.cmd === 'start_live_recording')).toHaveLength(1);
    await act(async () => {
      t.emit(EVENT, { seq: 5, type: 'status', status: 'recording', recordedMs: 0 });
      t.emit(EVENT, { seq: 6, type: 'segment', segment: seg(0, 'hello'), pendingSegments: 1 });
    });
    await act(async () => answer.resolve(snap(5)));
    await settle();
    expect(rows()).toEqual(['hello']);
    expect(document.querySelector('[data-testid="recording-pending"]')?.textContent).toBe('Transcribing…');
    expect(document.querySelector('[data-testid="recording-status"]')?.textContent).toBe('Recording');
    expect(document.querySelector('[role="meter"]')?.getAttribute('aria-label')).toBe('Input level');
    expect(select().disabled).toBe(true);
    stop();
  });

  it.each([
    ['415012', 'permission_microphone', 'microphone', 'Microphone access needed'],
    ['415013', 'permission_screen', 'systemAudio', 'System audio access needed'],
  ])('%s: the usage event before the prompt, OK opens the settings, no toast', async (code, errorCode, permission, title) => {
    const t = useMock(base({
      start_live_recording: () => {
        throw { code, message: 'refused' };
      },
      'plugin:dialog|message': () => true,
      open_permission_settings: () => null,
    }));
    await renderAt(<RecordingPage />, '/recording', 'recording');
    await click(button('Start recording'));
    await settle(10);
    const order = t.calls.map((c) => c.cmd).filter((c) => ['track_event', 'plugin:dialog|message', 'open_permission_settings'].includes(c));
    expect(order).toEqual(['track_event', 'plugin:dialog|message', 'open_permission_settings']);
    expect(t.calls.find((c) => c.cmd === 'track_event')!.args).toEqual({ name: 'recording_fail', props: { error_code: errorCode } });
    expect(t.calls.find((c) => c.cmd === 'plugin:dialog|message')!.args).toMatchObject({
      title, kind: 'warning', okButtonLabel: 'Open System Settings', cancelButtonLabel: 'Cancel',
    });
    expect(t.calls.find((c) => c.cmd === 'open_permission_settings')!.args).toEqual({ permission });
    expect(toastNow()).toBeNull();
    expect(store().pendingAction).toBeNull();
  });

  it('a stop while a segment save is in flight is sent after the save answered, then opens the saved record', async () => {
    const save = deferred<null>();
    const t = useMock(base({
      edit_live_recording_segment: () => save.promise,
      stop_live_recording: () => 'id/1',
      list_history: () => [record('id/1', '/rec/a.wav')],
    }));
    store().applySnapshot(snap(3, { segments: [seg(0, 'helo')] }));
    await renderAt(<RecordingPage />, '/recording', 'recording');
    const p = document.querySelector<HTMLElement>('[data-testid="recording-row"] p')!;
    await act(async () => {
      p.focus();
      p.textContent = 'hello';
    });
    await click(button('Stop'));
    await settle();
    expect(t.calls.find((c) => c.cmd === 'edit_live_recording_segment')!.args).toEqual({ startMs: 0, text: 'hello' });
    expect(t.calls.some((c) => c.cmd === 'stop_live_recording')).toBe(false);
    expect(document.querySelector('[data-testid="recording-status"]')?.textContent).toBe('Saving');
    await act(async () => save.resolve(null));
    await settle(10);
    const cmds = t.calls.map((c) => c.cmd);
    expect(cmds.indexOf('stop_live_recording')).toBeGreaterThan(cmds.indexOf('edit_live_recording_segment'));
    expect(page()).toBe('elsewhere');
    expect(useTranscriptionStore.getState().history).toHaveLength(1);
    expect(toastNow()).toMatchObject({ kind: 'success', message: 'Recording saved. Import it again to identify speakers.' });
  });

  it('no speech: the 415006 toast, no navigation, the empty state', async () => {
    const t = useMock(base({
      stop_live_recording: () => {
        t.emit(EVENT, { seq: 9, type: 'finished', resultId: null });
        throw { code: '415006', message: 'no speech' };
      },
    }));
    const stop = startLiveRecordingStore(() => undefined);
    await settle();
    store().applySnapshot(snap(8));
    await renderAt(<RecordingPage />, '/recording', 'recording');
    await click(button('Stop'));
    await settle(10);
    expect(toastNow()).toMatchObject({ kind: 'error', message: 'No speech was recognized' });
    expect(page()).toBe('recording');
    expect(document.querySelector('[data-testid="recording-empty"]')?.textContent).toBe('Speech appears here as you record');
    stop();
  });

  it('the start button waits for the default model; the empty state says why', async () => {
    useMock(base());
    useModelPreparationStore.setState({ check: { ready: false, download_available: true } as never });
    await renderAt(<RecordingPage />, '/recording', 'recording');
    expect(button('Start recording').disabled).toBe(true);
    expect(document.querySelector('[data-testid="recording-empty"]')?.textContent).toBe(
      'Recording is available once the speech model finishes downloading',
    );
  });

  it('an unplugged stored microphone shows as the default and returns after re-listing', async () => {
    let mics: string[] = [];
    const t = useMock(base({
      get_recording_source: () => ({ kind: 'microphone', device: 'USB Mic' }),
      list_recording_sources: () => ({ microphones: mics, systemAudio: true }),
      set_recording_source: (a) => a.source,
    }));
    await renderAt(<RecordingPage />, '/recording', 'recording');
    await settle();
    expect(select().value).toBe('microphone:');
    mics = ['USB Mic'];
    await act(async () => select().dispatchEvent(new Event('pointerdown', { bubbles: true })));
    await settle();
    expect(select().value).toBe('microphone:USB Mic');
    expect(t.calls.some((c) => c.cmd === 'set_recording_source')).toBe(false);
    await act(async () => {
      select().value = 'systemAudio';
      select().dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
    expect(t.calls.find((c) => c.cmd === 'set_recording_source')!.args).toEqual({ source: { kind: 'systemAudio' } });
    expect(select().value).toBe('systemAudio');
  });

  it('follows the end while stuck, never while editing', async () => {
    useMock(base({ edit_live_recording_segment: () => null }));
    store().applySnapshot(snap(1, { segments: [seg(0, 'a')] }));
    await renderAt(<RecordingPage />, '/recording', 'recording');
    const list = document.querySelector<HTMLElement>('[data-testid="recording-list"]')!;
    let height = 1000;
    Object.defineProperty(list, 'scrollHeight', { get: () => height });
    Object.defineProperty(list, 'clientHeight', { get: () => 200 });
    await act(async () => store().applyEvent({ seq: 2, type: 'segment', segment: seg(1000, 'b'), pendingSegments: 0 }));
    expect(list.scrollTop).toBe(1000);
    height = 1100;
    await act(async () => document.querySelector<HTMLElement>('[data-testid="recording-row"] p')!.focus());
    await act(async () => store().applyEvent({ seq: 3, type: 'segment', segment: seg(2000, 'c'), pendingSegments: 0 }));
    expect(list.scrollTop).toBe(1000);
  });

  it.each([
    [23, true],
    [24, false],
  ])('%i px from the bottom is stuck: %s', (distance, stuck) => {
    expect(isNearBottom({ scrollHeight: 1100, scrollTop: 900 - distance, clientHeight: 200 })).toBe(stuck);
  });
});

describe('quitting while recording', () => {
  it('a second request while the prompt is open opens nothing; OK answered 415008 still exits with 0', async () => {
    const answer = deferred<boolean>();
    const t = useMock({
      'plugin:dialog|message': () => answer.promise,
      stop_live_recording: () => {
        throw { code: '415008', message: 'not active' };
      },
      list_history: () => [],
      'plugin:process|exit': () => null,
    });
    const first = handleExitRequest();
    void handleExitRequest();
    await settle();
    expect(t.calls.filter((c) => c.cmd === 'plugin:dialog|message')).toHaveLength(1);
    expect(t.calls[0].args).toMatchObject({ title: 'Recording in progress', okButtonLabel: 'Stop and quit' });
    answer.resolve(true);
    await first;
    expect(t.calls.find((c) => c.cmd === 'plugin:process|exit')!.args).toEqual({ code: 0 });
    expect(toastNow()).toBeNull();
  });

  it('another failure is toasted and the program stays open; Cancel does nothing', async () => {
    let ok = true;
    const t = useMock({
      'plugin:dialog|message': () => ok,
      stop_live_recording: () => {
        throw { code: '415004', message: 'disk' };
      },
      'plugin:process|exit': () => null,
    });
    await handleExitRequest();
    expect(toastNow()).toMatchObject({ kind: 'error', message: 'Failed to write the recording file' });
    ok = false;
    await handleExitRequest();
    expect(t.calls.filter((c) => c.cmd === 'stop_live_recording')).toHaveLength(1);
    expect(t.calls.some((c) => c.cmd === 'plugin:process|exit')).toBe(false);
  });
});

describe('texts and the saved hint', () => {
  it.each([
    [0, '00:00'],
    [59_999, '00:59'],
    [3_599_999, '59:59'],
    [3_600_000, '1:00:00'],
    [4_500_000, '1:15:00'],
  ])('%i ms reads %s', (ms, text) => expect(elapsedText(ms)).toBe(text));

  it.each([
    [{ kind: 'microphone', device: null }, [], 'microphone:'],
    [{ kind: 'microphone', device: 'A' }, ['A'], 'microphone:A'],
    [{ kind: 'microphone', device: 'A' }, ['B'], 'microphone:'],
    [{ kind: 'systemAudio' }, [], 'systemAudio'],
    [{ kind: 'microphoneAndSystemAudio' }, [], 'microphoneAndSystemAudio'],
  ] as const)('%j with %j shows %s, which stands for it again', (source, mics, value) => {
    expect(shownSourceValue(source, mics)).toBe(value);
    if (value !== 'microphone:' || source.kind !== 'microphone' || source.device === null)
      expect(sourceOfValue(value)).toEqual(source);
  });

  it.each([
    ['/x/rec', '/x/rec/a.wav', true],
    ['/x/rec/', '/x/rec/a.wav', true],
    ['/x/rec', '/x/records/a.wav', false],
    ['/x/rec', '/x/rec', false],
  ])('folder %s holds %s: %s', (folder, file, inside) => expect(isInsideFolder(file, folder)).toBe(inside));

  it.each([
    ['the 3rd recording in the folder', '/rec', ['/rec/1.wav', '/rec/2.wav', '/rec/3.wav'], true],
    ['the 4th', '/rec', ['/rec/1.wav', '/rec/2.wav', '/rec/3.wav', '/rec/4.wav'], false],
    ['the first after a folder change', '/new', ['/rec/1.wav', '/rec/2.wav', '/rec/3.wav', '/rec/4.wav', '/new/1.wav'], true],
    ['a sibling folder sharing the prefix', '/rec', ['/records/1.wav', '/records/2.wav', '/records/3.wav', '/rec/1.wav'], true],
  ])('%s: hint %s', async (_name, folder, files, shown) => {
    useMock({ get_recording_dir: () => folder, list_history: () => files.map((f, i) => record(`r${i}`, f)) });
    await showSavedHint();
    expect(toastNow()?.message ?? null).toBe(shown ? 'Recording saved. Import it again to identify speakers.' : null);
  });
});
