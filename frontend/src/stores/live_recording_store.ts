// The backend's live recording session as the frontend sees it. One store for the whole run:
// every change arrives as a numbered event or snapshot, and the number decides which is newer,
// so answers and events may arrive in any order.
import { create } from 'zustand';
import { useNavigationStatus } from '../layout/layout_store';
import { errorMessage, errorText, invokeCommand } from '../services/command';
import { APP_EVENTS, listen, type Unsubscribe } from '../services/events';
import { logWarn } from '../services/log';
import { toast } from '../services/toast';

export type LiveRecordingStatus = 'recording' | 'paused' | 'finishing';

export interface LiveSegment {
  startMs: number;
  endMs: number;
  text: string;
}

export interface LiveRecordingSnapshot {
  seq: number;
  status: LiveRecordingStatus;
  recordedMs: number;
  segments: LiveSegment[];
  pendingSegments: number;
}

export type LiveRecordingEvent = { seq: number } & (
  | { type: 'status'; status: LiveRecordingStatus; recordedMs: number }
  | { type: 'progress'; recordedMs: number; level: number; pendingSegments: number }
  | { type: 'segment'; segment: LiveSegment; pendingSegments: number }
  | { type: 'finished'; resultId: string | null }
  | { type: 'error'; code: string | number; message: string }
);

export type LiveAction = 'start' | 'pause' | 'resume' | 'stop';

export interface LiveRecordingState {
  session: LiveRecordingSnapshot | null;
  level: number;
  seq: number;
  pendingAction: LiveAction | null;
  applySnapshot(snapshot: LiveRecordingSnapshot | null): void;
  applyEvent(event: LiveRecordingEvent): void;
  setPendingAction(action: LiveAction | null): void;
  setSegmentText(startMs: number, text: string): void;
}

export const useLiveRecordingStore = create<LiveRecordingState>((set, get) => ({
  session: null,
  level: 0,
  seq: 0,
  pendingAction: null,
  applySnapshot: (snapshot) => {
    if (!snapshot || !(snapshot.seq > get().seq)) return;
    set((s) => ({ session: snapshot, seq: snapshot.seq, level: snapshot.status === 'recording' ? s.level : 0 }));
  },
  applyEvent: (event) => {
    const s = get();
    if (!event || !(event.seq > s.seq)) return;
    const seq = event.seq;
    switch (event.type) {
      case 'status': {
        const base = s.session ?? { segments: [], pendingSegments: 0 };
        set({
          seq,
          session: { ...base, seq, status: event.status, recordedMs: event.recordedMs },
          level: event.status === 'recording' ? s.level : 0,
        });
        return;
      }
      case 'progress':
        if (!s.session) return set({ seq });
        set({
          seq,
          session: { ...s.session, recordedMs: event.recordedMs, pendingSegments: event.pendingSegments },
          level: event.level,
        });
        return;
      case 'segment':
        if (!s.session) return set({ seq });
        set({
          seq,
          session: {
            ...s.session,
            segments: [...s.session.segments, event.segment],
            pendingSegments: event.pendingSegments,
          },
        });
        return;
      case 'finished':
        set({ seq, session: null, level: 0 });
        return;
      default:
        set({ seq });
    }
  },
  setPendingAction: (action) => set({ pendingAction: action }),
  setSegmentText: (startMs, text) => {
    const session = get().session;
    if (!session) return;
    set({
      session: {
        ...session,
        segments: session.segments.map((seg) => (seg.startMs === startMs ? { ...seg, text } : seg)),
      },
    });
  },
}));

// The navigation's red dot and pause icon follow the session's status.
useLiveRecordingStore.subscribe((s, prev) => {
  if (s.session?.status === prev.session?.status) return;
  const status = s.session?.status;
  useNavigationStatus.setState({ recording: status === 'recording' ? 'recording' : status === 'paused' ? 'paused' : 'idle' });
});

/** Whether the backend holds a recording (recording, paused or finishing). */
export function liveSessionExists(): boolean {
  return useLiveRecordingStore.getState().session !== null;
}

function toastErrorEvent(event: LiveRecordingEvent): void {
  if (event && event.type === 'error') toast.error(errorText({ code: event.code, message: event.message }));
}

/**
 * Keeps the store current: both subscriptions at once, events held until the start-up snapshot
 * is applied (error events are toasted at once all the same). `onExitRequested` handles the
 * shell's quit request while a recording exists. Answers the function that ends it all.
 */
export function startLiveRecordingStore(onExitRequested: () => void): () => void {
  let active = true;
  let buffer: LiveRecordingEvent[] | null = [];
  const subs: Unsubscribe[] = [];
  const keep = (u: Unsubscribe) => (active ? subs.push(u) : u());
  const store = () => useLiveRecordingStore.getState();

  const onEvent = (event: LiveRecordingEvent) => {
    if (!active || !event || typeof event !== 'object') return;
    toastErrorEvent(event);
    if (buffer) buffer.push(event);
    else store().applyEvent(event);
  };
  const subscribe = (name: string, handler: (payload: never) => void) =>
    listen(name, handler)
      .then(keep)
      .catch((e) => logWarn('[recording][ui] event_listen_failed', { error: errorMessage(e) }));

  void (async () => {
    await Promise.all([
      subscribe(APP_EVENTS.recording, onEvent),
      subscribe(APP_EVENTS.exitRequested, () => active && onExitRequested()),
    ]);
    if (!active) return;
    try {
      store().applySnapshot(await invokeCommand<LiveRecordingSnapshot | null>('get_live_recording'));
    } catch (e) {
      logWarn('[recording][ui] snapshot_load_failed', { error: errorMessage(e) });
    }
    const held = buffer ?? [];
    buffer = null;
    if (!active) return;
    for (const event of held) store().applyEvent(event);
  })();

  return () => {
    active = false;
    for (const u of subs.splice(0)) u();
  };
}
