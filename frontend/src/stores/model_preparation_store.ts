// The default model's preparation: on a first run without it, its download starts once by
// itself; the store follows that download with a remaining-time estimate. It never shows a
// toast: failures become `error`, shown by the panel and the navigation item.
import { create } from 'zustand';
import { AppCommandError, errorText, invokeCommand } from '../services/command';
import { APP_EVENTS, listen } from '../services/events';
import { logWarn } from '../services/log';

export interface DefaultModelCheck {
  ready: boolean;
  download_available: boolean;
  model_root: string;
  default_asr_model_id: string;
}

export type DownloadPhase = 'starting' | 'downloading' | 'verifying' | 'completed' | 'failed';

export interface DownloadProgress {
  model_id: string;
  phase: DownloadPhase;
  file_path: string;
  downloaded_bytes: number;
  total_bytes: number;
  completed_files: number;
  total_files: number;
  progress: number;
}

export type PreparationError = AppCommandError | string;

export interface ModelPreparationState {
  check: DefaultModelCheck | null;
  downloadEvent: DownloadProgress | null;
  error: PreparationError | null;
  remainingSeconds: number | null;
}

export const useModelPreparationStore = create<ModelPreparationState>(() => ({
  check: null,
  downloadEvent: null,
  error: null,
  remainingSeconds: null,
}));

export const isPending = (s: ModelPreparationState) =>
  s.check !== null && s.check.download_available && !s.check.ready;
export const isVisible = (s: ModelPreparationState) => s.error !== null || isPending(s);

/** The panel and the navigation item show while this is true. */
export function usePreparationVisible(): boolean {
  return useModelPreparationStore(isVisible);
}

export interface RateSample {
  time: number;
  bytes: number;
}

const WINDOW_MS = 8000;
const MIN_SPAN_MS = 4000;
const MAX_RATE_RATIO = 1.5;

/** The kept samples and the remaining seconds (or null) after one progress at `now`. */
export function estimateRemaining(
  samples: readonly RateSample[],
  p: DownloadProgress,
  now: number,
): { samples: RateSample[]; seconds: number | null } {
  const kept = samples.filter((s) => now - s.time <= WINDOW_MS && s.bytes <= p.downloaded_bytes);
  kept.push({ time: now, bytes: p.downloaded_bytes });
  const first = kept[0];
  const span = now - first.time;
  if (p.phase !== 'downloading' || !(p.total_bytes > 0) || span < MIN_SPAN_MS) return { samples: kept, seconds: null };
  const half = first.time + span / 2;
  const middle = kept.find((s) => s.time >= half) ?? first;
  const rate1 = (middle.bytes - first.bytes) / Math.max(middle.time - first.time, 1);
  const rate2 = (p.downloaded_bytes - middle.bytes) / Math.max(now - middle.time, 1);
  if (rate1 <= 0 || rate2 <= 0) return { samples: kept, seconds: null };
  if (Math.max(rate1, rate2) > MAX_RATE_RATIO * Math.min(rate1, rate2)) return { samples: kept, seconds: null };
  const rate = (p.downloaded_bytes - first.bytes) / span;
  const seconds = Math.max(1, Math.round((p.total_bytes - p.downloaded_bytes) / rate / 1000));
  return { samples: kept, seconds };
}

// Module-wide for the whole run.
let started = false;
let attempted = false;
let tracked: string | null = null;
let generation = 0;
let samples: RateSample[] = [];
// The store's own download_model calls: the latest one's number, and how many await their answer.
let downloadSeq = 0;
let downloadsAwaiting = 0;

/** For tests: back to a fresh run. */
export function resetModelPreparation(): void {
  started = false;
  attempted = false;
  tracked = null;
  generation = 0;
  samples = [];
  downloadSeq = 0;
  downloadsAwaiting = 0;
  useModelPreparationStore.setState({ check: null, downloadEvent: null, error: null, remainingSeconds: null });
}

function accept(p: DownloadProgress | null): void {
  if (!p) {
    samples = [];
    useModelPreparationStore.setState({ downloadEvent: null, remainingSeconds: null });
    return;
  }
  const next = estimateRemaining(samples, p, Date.now());
  samples = next.samples;
  useModelPreparationStore.setState({ downloadEvent: p, remainingSeconds: next.seconds });
}

const setError = (error: PreparationError | null) => useModelPreparationStore.setState({ error });

async function download(modelId: string, gen: number): Promise<void> {
  tracked = modelId;
  downloadSeq += 1;
  const mine = downloadSeq;
  downloadsAwaiting += 1;
  try {
    await invokeCommand('download_model', { modelId, repair: false });
  } catch (e) {
    // The command's own error says why; it wins over the generic failure that the Check run by
    // the failed download's "model://state-changed" may have set meanwhile. A newer download
    // (a retry) owns the error instead.
    if (mine === downloadSeq) setError(e as AppCommandError);
    throw e;
  } finally {
    downloadsAwaiting -= 1;
    if (gen === generation) tracked = null;
  }
}

export async function runCheck(): Promise<void> {
  generation += 1;
  const gen = generation;
  const current = () => gen === generation;
  try {
    const last0 = await invokeCommand<DownloadProgress | null>('get_model_download_progress');
    if (!current()) return;
    const check = await invokeCommand<DefaultModelCheck>('check_default_model');
    if (!current()) return;
    useModelPreparationStore.setState({ check });
    const last = last0 && last0.model_id === check.default_asr_model_id ? last0 : null;
    if (!check.ready) {
      // Only a download of the default model that was seen and has not ended is followed.
      if (last && last.phase !== 'completed' && last.phase !== 'failed') {
        attempted = true;
        tracked = last.model_id;
        accept(last);
        setError(null);
      } else if (last && last.phase === 'failed') {
        attempted = true;
        accept(last);
        // While our own download awaits its answer, that answer brings the reason.
        if (useModelPreparationStore.getState().error === null && downloadsAwaiting === 0)
          setError(new AppCommandError('411005'));
      } else if (attempted) {
        accept(null);
        setError(new AppCommandError('411002', 'The default model is not ready'));
      }
    }
    if (check.ready || !check.download_available) {
      tracked = null;
      accept(null);
      setError(null);
      return;
    }
    if (!attempted) {
      attempted = true;
      setError(null);
      await download(check.default_asr_model_id, gen);
      if (!current()) return;
      useModelPreparationStore.setState({ check: await invokeCommand<DefaultModelCheck>('check_default_model') });
    }
  } catch (e) {
    if (current()) setError(errorText(e));
  }
}

export async function retryDownload(): Promise<void> {
  const { check } = useModelPreparationStore.getState();
  if (!check) {
    setError(null);
    return runCheck();
  }
  if (!check.download_available) return;
  generation += 1;
  const gen = generation;
  setError(null);
  accept(null);
  try {
    await download(check.default_asr_model_id, gen);
    if (gen !== generation) return;
    useModelPreparationStore.setState({ check: await invokeCommand<DefaultModelCheck>('check_default_model') });
  } catch (e) {
    if (gen === generation) setError(errorText(e));
  }
}

/** Once per run: the two subscriptions, then a first Check. */
export function setupModelPreparation(): void {
  if (started) return;
  started = true;
  listen<DownloadProgress>(APP_EVENTS.modelDownload, (p) => {
    if (p && tracked !== null && p.model_id === tracked) accept(p);
  }).catch((e) => logWarn('[model][ui] download_event_listen_failed', { error: String(e) }));
  listen(APP_EVENTS.modelStateChanged, () => void runCheck()).catch((e) =>
    logWarn('[model][ui] state_event_listen_failed', { error: String(e) }),
  );
  void runCheck();
}
