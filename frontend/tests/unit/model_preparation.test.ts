import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { remainingText, preparationStatusLine } from '../../src/model/preparation_text';
import { errorText } from '../../src/services/command';
import {
  estimateRemaining,
  isVisible,
  resetModelPreparation,
  retryDownload,
  runCheck,
  setupModelPreparation,
  useModelPreparationStore,
  type DefaultModelCheck,
  type DownloadProgress,
  type RateSample,
} from '../../src/stores/model_preparation_store';
import { deferred, settle } from './render';
import { translationsIn, useMock } from './setup';

const MODEL = 'sensevoice-small';
const check = (extra: Partial<DefaultModelCheck> = {}): DefaultModelCheck => ({
  ready: false,
  download_available: true,
  model_root: '/models',
  default_asr_model_id: MODEL,
  ...extra,
});
const progress = (bytes: number, extra: Partial<DownloadProgress> = {}): DownloadProgress => ({
  model_id: MODEL,
  phase: 'downloading',
  file_path: 'model.onnx',
  downloaded_bytes: bytes,
  total_bytes: 100_000,
  completed_files: 0,
  total_files: 3,
  progress: Math.min(99, Math.floor(bytes / 1000)),
  ...extra,
});

beforeAll(async () => {
  useMock();
  await translationsIn('en');
});

describe('remaining-time estimate', () => {
  function run(points: [number, number][], total = 100_000, phase: DownloadProgress['phase'] = 'downloading') {
    let samples: RateSample[] = [];
    let seconds: number | null = null;
    for (const [time, bytes] of points) {
      ({ samples, seconds } = estimateRemaining(samples, progress(bytes, { total_bytes: total, phase }), time));
    }
    return seconds;
  }

  it.each([
    ['nothing before 4000 ms', [[0, 0], [1000, 1000], [3999, 3999]], null],
    ['steady rate at 4000 ms', [[0, 0], [2000, 2000], [4000, 4000]], 96],
    ['half-window rates 1 : 1.5 pass', [[0, 0], [2000, 2000], [4000, 5000]], 76],
    ['half-window rates 1 : 1.51 do not', [[0, 0], [2000, 2000], [4000, 5020]], null],
    ['a stalled half gives none', [[0, 0], [2000, 2000], [4000, 2000]], null],
    ['at least one second', [[0, 0], [2000, 49_000], [4000, 99_999]], 1],
    ['not while verifying', [[0, 0], [2000, 2000], [4000, 4000]], null, 'verifying'],
    ['not without a total', [[0, 0], [2000, 2000], [4000, 4000]], null, 'downloading', 0],
  ] as [string, [number, number][], number | null, DownloadProgress['phase']?, number?][])('%s', (_, points, expected, phase = 'downloading', total = 100_000) => {
    expect(run(points, total, phase)).toBe(expected);
  });

  it('drops samples older than 8 s and samples above the new progress', () => {
    const kept = estimateRemaining(
      [{ time: 0, bytes: 0 }, { time: 3000, bytes: 9000 }, { time: 5000, bytes: 5000 }],
      progress(6000),
      9000,
    ).samples;
    expect(kept).toEqual([{ time: 5000, bytes: 5000 }, { time: 9000, bytes: 6000 }]);
  });

  it.each([
    [30, 'Less than a minute left'],
    [60, 'About 1 minute left'],
    [61, 'About 2 minutes left'],
  ])('%d s read %s', (s, text) => {
    expect(remainingText(s)).toBe(text);
  });

  it('the status line joins sizes, percentage and the estimate; otherwise the phase text', () => {
    expect(preparationStatusLine(progress(1536, { total_bytes: 1_048_576, progress: 0 }), 30, 'en')).toBe(
      '1.5 KB / 1 MB · 0% · Less than a minute left',
    );
    expect(preparationStatusLine(progress(10, { phase: 'verifying' }), null, 'en')).toBe('Verifying model files');
    expect(preparationStatusLine(null, null, 'en')).toBe('Starting model download');
  });
});

describe('Check', () => {
  beforeEach(() => resetModelPreparation());
  afterEach(() => vi.useRealTimers());

  const state = () => useModelPreparationStore.getState();
  const downloads = (t: ReturnType<typeof useMock>) => t.calls.filter((c) => c.cmd === 'download_model');

  it('a first run downloads once; a second Check does not download again', async () => {
    const t = useMock({ get_model_download_progress: () => null, check_default_model: () => check(), download_model: () => null });
    await runCheck();
    expect(downloads(t).map((c) => c.args)).toEqual([{ modelId: MODEL, repair: false }]);
    await runCheck();
    expect(downloads(t)).toHaveLength(1);
    // Attempted and still not ready: the not-ready error.
    expect(errorText(state().error)).toBe('The default model is not ready. Download or repair it.');
    expect(isVisible(state())).toBe(true);
  });

  it('a running download of the default model is followed, not started again', async () => {
    const t = useMock({
      get_model_download_progress: () => progress(5000),
      check_default_model: () => check(),
      download_model: () => null,
    });
    setupModelPreparation();
    await settle();
    expect(downloads(t)).toHaveLength(0);
    expect(state().downloadEvent?.downloaded_bytes).toBe(5000);
    t.emit('model://download-event', progress(7000));
    expect(state().downloadEvent?.downloaded_bytes).toBe(7000);
    t.emit('model://download-event', progress(9000, { model_id: 'whisper-small' }));
    expect(state().downloadEvent?.downloaded_bytes).toBe(7000);
    expect(state().error).toBeNull();
  });

  it('a failed download of the default model gives 411005', async () => {
    useMock({ get_model_download_progress: () => progress(10, { phase: 'failed' }), check_default_model: () => check() });
    await runCheck();
    expect(errorText(state().error)).toBe('Model download failed');
  });

  it('a failing download sets the error; retryDownload downloads again', async () => {
    let n = 0;
    const t = useMock({
      get_model_download_progress: () => null,
      check_default_model: () => check(),
      download_model: () => {
        n += 1;
        if (n === 1) throw { code: '411008', message: 'network' };
        return null;
      },
    });
    await runCheck();
    expect(state().error).not.toBeNull();
    await retryDownload();
    expect(downloads(t)).toHaveLength(2);
    expect(state().error).toBeNull();
  });

  it.each([
    ['after the Check of its state event has finished', true],
    ['before that Check has finished', false],
  ])("a failed download shows the command's own error, answered %s", async (_, late) => {
    const answer = deferred<unknown>();
    let last: DownloadProgress | null = null;
    const t = useMock({
      get_model_download_progress: () => last,
      check_default_model: () => check(),
      download_model: () => {
        // As the backend does: the failed snapshot and the state event go out before the answer.
        last = progress(10, { phase: 'failed' });
        t.emit('model://state-changed');
        if (!late) answer.reject({ code: '411008', message: '无法连接模型服务器，请检查网络或代理后重试' });
        return answer.promise;
      },
    });
    setupModelPreparation();
    await settle();
    if (late) answer.reject({ code: '411008', message: '无法连接模型服务器，请检查网络或代理后重试' });
    await settle();
    expect(downloads(t)).toHaveLength(1);
    expect(errorText(state().error)).toBe('Unable to reach the model server. Check your network or proxy and try again.');
    expect(state().downloadEvent?.phase).toBe('failed');
  });

  it('an older generation is ignored', async () => {
    const slow = deferred<unknown>();
    let n = 0;
    useMock({
      get_model_download_progress: () => (++n === 1 ? slow.promise : null),
      check_default_model: () => check({ ready: true }),
    });
    const first = runCheck();
    await runCheck();
    slow.resolve(progress(10, { phase: 'failed' }));
    await first;
    expect(state().error).toBeNull();
    expect(state().check?.ready).toBe(true);
  });

  it('a ready or not downloadable model shows nothing', async () => {
    useMock({ get_model_download_progress: () => null, check_default_model: () => check({ download_available: false }) });
    await runCheck();
    expect(isVisible(state())).toBe(false);
  });
});
