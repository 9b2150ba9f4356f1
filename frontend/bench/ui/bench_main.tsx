// The pages' speed figures, measured in Chromium on the real components with an in-page
// bridge (the backend's answers are made here). Each function answers its figures in ms;
// "painted" means after the next animation frame once the DOM shows the change.
import { createRoot, type Root } from 'react-dom/client';
import { createMemoryRouter, RouterProvider } from 'react-router';
import './bench.css';
import { installTransport, mockTransport, type MockTransport } from '../../src/bridge/bridge';
import { initTranslations } from '../../src/i18n';
import TasksPage from '../../src/pages/TasksPage';
import HistoryPage from '../../src/pages/HistoryPage';
import ResultPage from '../../src/pages/ResultPage';
import ModelsPage from '../../src/pages/ModelsPage';
import { SettingsRoute } from '../../src/settings/settings_parts';
import { create } from 'zustand';
import type { DownloadProgress, ModelInfo } from '../../src/model/model_types';
import { exportBytes, type ExportFormat } from '../../src/export/formats';
import { writeFileBytes } from '../../src/services/platform';
import { handleTaskEvent, useTranscriptionStore } from '../../src/stores/transcription_store';
import AppUpdateGuard from '../../src/update/AppUpdateGuard';
import { useUpdateStore } from '../../src/update/update_store';
import type { TaskSnapshot } from '../../src/stores/task_types';
import { foldCase, occurrences } from '../../src/transcript/find';
import type { HistoryRecord, TranscriptSegment } from '../../src/transcript/types';


const frame = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0)));
const host = document.getElementById('root')!;
let root: Root | null = null;

async function until(check: () => boolean, limitMs = 120000): Promise<void> {
  const end = performance.now() + limitMs;
  while (!check()) {
    if (performance.now() > end) throw new Error(`the page did not reach the state: ${check.toString()}`);
    await new Promise((r) => setTimeout(r, 0));
  }
}

function mount(element: React.ReactNode, path = '/', pattern = '*', state?: unknown) {
  root?.unmount();
  host.replaceChildren();
  root = createRoot(host);
  const router = createMemoryRouter([{ path: pattern, element }], { initialEntries: [{ pathname: path, state }] });
  root.render(<RouterProvider router={router} />);
}

function plain(lines: string[], tag = 'div') {
  root?.unmount();
  root = null;
  host.replaceChildren();
  const box = document.createElement('div');
  for (const l of lines) {
    const el = document.createElement(tag);
    el.textContent = l;
    box.append(el);
  }
  host.append(box);
}

function p95(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * 0.95))];
}

let transport: MockTransport;
async function setup(handlers: Record<string, (a: Record<string, unknown>) => unknown>) {
  transport = mockTransport({ 'plugin:log|log': () => null, ...handlers });
  installTransport(transport);
  await initTranslations('en');
}

function tasks(n: number): TaskSnapshot[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `t${i}`, file_path: `/m/${i}.wav`, file_name: `recording ${i}.wav`, file_kind: 'audio', file_size: 1,
    speaker_diarization_enabled: false, source: 'gui', status: i === 0 ? 'processing' : 'queued', progress: 0,
    stage: i === 0 ? 'transcribing' : null, message: '', error: null, created_at_ms: i, started_at_ms: null, failed_at_ms: null,
  }));
}

async function benchTasks(runs: number) {
  await setup({});
  const list = tasks(512);
  const render: number[] = [];
  const plainRender: number[] = [];
  for (let r = 0; r < runs; r += 1) {
    useTranscriptionStore.setState({ activeTasks: [] });
    mount(<TasksPage />);
    await frame();
    let t0 = performance.now();
    useTranscriptionStore.getState().setActiveTasks(list);
    await until(() => host.querySelectorAll('[data-testid="task-row"]').length === 512);
    await frame();
    render.push(performance.now() - t0);
    t0 = performance.now();
    plain(list.map((t) => `${t.file_name}  Queued`));
    await frame();
    plainRender.push(performance.now() - t0);
  }
  // One progress event with 512 rows shown: event to painted cell.
  useTranscriptionStore.setState({ activeTasks: [] });
  mount(<TasksPage />);
  useTranscriptionStore.getState().setActiveTasks(list);
  await until(() => host.querySelectorAll('[data-testid="task-row"]').length === 512);
  await frame();
  const cell = () => host.querySelector('[data-task-id="t0"] [data-testid="task-status"]')!;
  // Both are timed to the next frame after the cell changed (a MutationObserver sees the change).
  const changed = (el: Node) =>
    new Promise<number>((ok) => {
      const o = new MutationObserver(() => {
        o.disconnect();
        ok(performance.now());
      });
      o.observe(el, { subtree: true, childList: true, characterData: true });
    });
  const event: number[] = [];
  const commit: number[] = [];
  for (let i = 1; i <= 60; i += 1) {
    const seen = changed(host.querySelector('[data-task-id="t0"]')!);
    const t0 = performance.now();
    handleTaskEvent({ type: 'progress', task: { ...list[0], status: 'processing', stage: 'transcribing', progress: i } });
    commit.push((await seen) - t0);
    await frame();
    event.push(performance.now() - t0);
    if (cell().textContent !== `Transcribing (${i}%)`) throw new Error('the cell did not change');
  }
  const direct: number[] = [];
  const el = cell() as HTMLElement;
  for (let i = 1; i <= 60; i += 1) {
    const t0 = performance.now();
    el.textContent = `Transcribing (${i}%)`;
    await frame();
    direct.push(performance.now() - t0);
  }
  // Renders per event: only the row of the task should re-render.
  return { render, plainRender, eventP95: p95(event), directP95: p95(direct), commitP95: p95(commit) };
}

const EN = ['so the plan for next quarter is simple', 'we ship the import page first', 'then the history list and the exports', 'any questions before we move on?'];
const ZH = ['我们先看一下这个季度的数据。', '导入页面已经完成了大部分工作', '接下来是历史记录和导出功能', '大家还有什么问题吗？'];

function threeHours(n = 3000): TranscriptSegment[] {
  const step = Math.floor((3 * 3600_000) / n);
  return Array.from({ length: n }, (_, i) => ({
    id: i + 1, start_ms: i * step, end_ms: i * step + step - 200, speaker: (Math.floor(i / 7) % 2) + 1, speaker_name: null,
    text: i % 3 === 0 ? ZH[i % ZH.length] : EN[i % EN.length],
  }));
}

async function benchResult(runs: number) {
  const segments = threeHours();
  let answer: ((v: unknown) => void) | null = null;
  await setup({
    get_transcription_result: () => new Promise((ok) => (answer = ok)),
    allow_source_playback: () => '/m/a.wav',
    check_default_model: () => ({ default_asr_model_id: 'x' }),
    list_history: () => [],
  });
  const result = { task_id: 't1', file_path: '/m/a.wav', file_name: 'meeting.wav', file_kind: 'audio', file_size: 1, created_at_ms: 0, completed_at_ms: 1, segments };
  const render: number[] = [];
  const plainRender: number[] = [];
  let paragraphCount = 0;
  for (let r = 0; r < runs; r += 1) {
    answer = null;
    mount(<ResultPage />, '/history/t1', 'history/:taskId', { from: '/history' });
    await until(() => answer !== null && host.querySelector('[data-testid="result-loading"]') !== null);
    await frame();
    const t0 = performance.now();
    answer!(result);
    await until(() => host.querySelectorAll('[data-testid="paragraph"]').length > 0);
    await frame();
    render.push(performance.now() - t0);
    paragraphCount = host.querySelectorAll('[data-testid="paragraph"]').length;
    const texts = [...host.querySelectorAll('[data-paragraph-index]')].map((p) => p.textContent ?? '');
    const t1 = performance.now();
    plain(texts, 'p');
    await frame();
    plainRender.push(performance.now() - t1);
  }
  // A find keystroke matching a few hundred times: keystroke to painted marks.
  answer = null;
  mount(<ResultPage />, '/history/t1', 'history/:taskId', { from: '/history' });
  await until(() => answer !== null);
  answer!(result);
  await until(() => host.querySelectorAll('[data-testid="paragraph"]').length > 0);
  const texts = [...host.querySelectorAll('[data-paragraph-index]')].map((p) => p.textContent ?? '');
  const findButton = [...host.querySelectorAll('button')].find((b) => b.textContent === 'Find')!;
  findButton.click();
  await until(() => host.querySelector('[data-testid="find-panel"]') !== null);
  const field = host.querySelector<HTMLInputElement>('[data-testid="find-panel"] input')!;
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  // The matches are painted as a highlight over the text; the current one is an element.
  const painted = () => (CSS.highlights.get('find-match')?.size ?? 0) + host.querySelectorAll('mark').length;
  const find: number[] = [];
  const scan: number[] = [];
  let marks = 0;
  for (let i = 0; i < 30; i += 1) {
    for (const q of ['', i % 2 ? 'questions' : '季度']) {
      const t0 = performance.now();
      setValue.call(field, q);
      field.dispatchEvent(new Event('input', { bubbles: true }));
      await until(() => (q === '' ? painted() === 0 : painted() > 0));
      await frame();
      if (q !== '') {
        find.push(performance.now() - t0);
        marks = painted();
        const t1 = performance.now();
        const needle = foldCase(q);
        let n = 0;
        for (const t of texts) n += occurrences(foldCase(t), needle).length;
        scan.push(performance.now() - t1);
        if (n !== marks) throw new Error(`marks ${marks} differ from a bare scan ${n}`);
      }
    }
  }
  return { render, plainRender, paragraphCount, findP95: p95(find), scanP95: p95(scan), marks };
}

function records(n: number): HistoryRecord[] {
  return Array.from({ length: n }, (_, i) => ({
    task_id: `r${i}`, file_path: `/m/${i}.wav`, file_name: `interview ${i}.wav`, file_kind: i % 5 ? 'audio' : 'video',
    file_size: 1, created_at_ms: 0, completed_at_ms: 1_700_000_000_000 - i * 60_000, preview: '',
  }));
}

async function benchHistory(runs: number) {
  const all = records(10_000);
  const half = all.filter((_, i) => i % 2 === 0).map((r) => r.task_id);
  await setup({ search_history: () => half });
  const out = { first: [] as number[], change: [] as number[], search: [] as number[], plain: [] as number[] };
  for (let r = 0; r < runs; r += 1) {
    useTranscriptionStore.setState({ history: [] });
    mount(<HistoryPage />, '/history');
    await frame();
    let t0 = performance.now();
    useTranscriptionStore.setState({ history: all });
    await until(() => host.querySelectorAll('[data-testid="history-row"]').length === 100);
    await frame();
    out.first.push(performance.now() - t0);
    t0 = performance.now();
    host.querySelector<HTMLButtonElement>('[aria-label="Next page"]')!.click();
    await until(() => host.querySelector('[data-testid="history-row"]')?.getAttribute('data-task-id') === 'r100');
    await frame();
    out.change.push(performance.now() - t0);
    const search = host.querySelector<HTMLInputElement>('input[type="search"]')!;
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    setValue.call(search, 'interview');
    search.dispatchEvent(new Event('input', { bubbles: true }));
    // The answer arrives 200 ms after the last keystroke; measured from its arrival.
    await until(() => transport.calls.some((c) => c.cmd === 'search_history' && c.args.query === 'interview'));
    t0 = performance.now();
    await until(() => host.querySelectorAll('[data-testid="history-row"]').length === 100 &&
      host.querySelector('[data-testid="history-row"]')?.getAttribute('data-task-id') === 'r0');
    await frame();
    out.search.push(performance.now() - t0);
    transport.calls.length = 0;
    t0 = performance.now();
    plain(all.slice(0, 100).map((r) => `${r.file_name}  ${new Date(r.completed_at_ms).toISOString()}`));
    await frame();
    out.plain.push(performance.now() - t0);
  }
  return out;
}

async function benchExport(runs: number) {
  let written = 0;
  await setup({
    // The bridge sends the bytes as a JSON array: the stand-in does the same work.
    'plugin:fs|write_file': (a) => {
      written += JSON.stringify(a).length;
      return null;
    },
  });
  const segments = threeHours();
  const out: Record<string, { build: number[]; write: number[]; both: number[] }> = {};
  const t0 = performance.now();
  await exportBytes(segments.slice(0, 2), 'docx');
  const firstLoad = performance.now() - t0;
  for (const f of ['srt', 'txt', 'docx'] as ExportFormat[]) {
    out[f] = { build: [], write: [], both: [] };
    for (let r = 0; r < runs; r += 1) {
      let t = performance.now();
      const bytes = (await exportBytes(segments, f))!;
      out[f].build.push(performance.now() - t);
      t = performance.now();
      await writeFileBytes('/tmp/x', bytes);
      out[f].write.push(performance.now() - t);
      t = performance.now();
      await writeFileBytes('/tmp/x', (await exportBytes(segments, f))!);
      out[f].both.push(performance.now() - t);
    }
  }
  return { firstDocxLoad: firstLoad, formats: out, written };
}

const MODEL_IDS = ['paraformer-large-zh-cn', 'paraformer-large-en', 'sensevoice-small', 'qwen3-asr-0.6b-q6-k',
  'qwen3-asr-1.7b-q5-k-m', 'whisper-small-q5-1', 'whisper-large-v3-turbo-q5-0'];

async function benchModels() {
  const models: ModelInfo[] = MODEL_IDS.map((id, i) => ({
    id, name: id, description: '', files_ready: i < 3, check_failed: false, download_available: true, ready: i < 3, is_default: i === 2,
  }));
  await setup({
    'plugin:app|version': () => '0.5.1', get_general_settings: () => ({ auto_start_enabled: false }), get_ui_locale: () => 'en',
    get_model_download_progress: () => null,
    get_model_state: () => ({ model_root: '/m', default_asr_model_id: 'sensevoice-small', default_model_ready: true, models }),
  });
  // The settings route element and the models page in its outlet, as the app's router has them.
  root?.unmount();
  host.replaceChildren();
  root = createRoot(host);
  const router = createMemoryRouter([{ path: 'settings', element: <SettingsRoute />, children: [{ path: 'models', element: <ModelsPage /> }] }],
    { initialEntries: ['/settings/models'] });
  root.render(<RouterProvider router={router} />);
  await until(() => host.querySelectorAll('[data-testid="model-card"]').length === MODEL_IDS.length);
  const id = 'qwen3-asr-1.7b-q5-k-m';
  const payload = (i: number): DownloadProgress => ({
    model_id: id, phase: 'downloading', file_path: 'model.gguf', downloaded_bytes: i * 1000, total_bytes: 200_000,
    completed_files: 0, total_files: 4, progress: i % 99,
  });
  transport.emit('model://download-event', payload(1));
  await until(() => host.querySelector(`[data-model-id="${id}"] [data-testid="model-download-percent"]`) !== null);
  await frame();
  const label = () => host.querySelector(`[data-model-id="${id}"] [data-testid="model-download-percent"]`)!;
  const changed = () =>
    new Promise<number>((ok) => {
      const o = new MutationObserver(() => {
        o.disconnect();
        ok(performance.now());
      });
      o.observe(host.querySelector(`[data-model-id="${id}"]`)!, { subtree: true, childList: true, characterData: true, attributes: true });
    });
  const applied: number[] = [];
  const painted: number[] = [];
  for (let i = 2; i <= 201; i += 1) {
    const seen = changed();
    const t0 = performance.now();
    transport.emit('model://download-event', payload(i));
    applied.push((await seen) - t0);
    await frame();
    painted.push(performance.now() - t0);
    if (label().textContent !== `${i % 99}%`) throw new Error(`the label shows ${label().textContent}`);
  }
  // The reference: the same payloads written into a bare store that nothing reads.
  const bare = create<{ lastProgress: DownloadProgress | null }>(() => ({ lastProgress: null }));
  const writes: number[] = [];
  for (let i = 2; i <= 201; i += 1) {
    const p = payload(i);
    const t0 = performance.now();
    bare.setState({ lastProgress: p });
    writes.push(performance.now() - t0);
  }
  root.unmount();
  root = null;
  return { appliedP95: p95(applied), paintedP95: p95(painted), bareP95: p95(writes), events: applied.length };
}

// The update dialog while a download reports 100 events a second: each event to the painted
// percentage, against setting a bar's width and text directly in the same page at the same pace.
async function benchUpdate(runs: number) {
  let send: ((e: unknown) => void) | null = null;
  let finish: (() => void) | null = null;
  await setup({
    get_software_update_settings: () => ({ check_on_startup_enabled: false }),
    list_active_tasks: () => [],
    'plugin:resources|close': () => null,
    'plugin:updater|download_and_install': (args) =>
      new Promise<null>((ok) => {
        const channel = String(args.channel);
        send = (e) => transport.emit(channel, e);
        finish = () => ok(null);
      }),
  });
  const events = Math.max(100, runs * 40);
  const length = events * 1000;
  const release = { currentVersion: '0.5.1', version: '0.6.0', date: null, body: 'Notes', rawJson: {}, rid: 1 };
  useUpdateStore.setState({ update: release, phase: 'available', isDialogOpen: true, startupCheckStarted: true });
  mount(<AppUpdateGuard />);
  await until(() => host.querySelector('[data-testid="update-install"]') !== null);
  const running = useUpdateStore.getState().downloadAndInstall();
  await until(() => send !== null);
  send!({ event: 'Started', data: { contentLength: length } });
  await until(() => host.querySelector('[data-testid="update-progress-text"]') !== null);
  await frame();
  const text = () => host.querySelector('[data-testid="update-progress-text"]')!;
  const paced = async (step: (i: number) => Promise<number>) => {
    const out: number[] = [];
    const start = performance.now();
    for (let i = 1; i <= events; i += 1) {
      // 100 events a second: each starts 10 ms after the one before.
      const due = start + i * 10;
      while (performance.now() < due) await new Promise((r) => setTimeout(r, 1));
      out.push(await step(i));
    }
    return out;
  };
  const percent = (i: number) => `${Math.round((i * 1000 * 100) / length)}%`;
  const commit: number[] = [];
  const viaEvent = await paced(async (i) => {
    const progress = host.querySelector('[data-testid="update-progress"]')!;
    const seen = new Promise<number>((ok) => {
      const o = new MutationObserver(() => {
        if (text().textContent !== percent(i)) return;
        o.disconnect();
        ok(performance.now());
      });
      o.observe(progress, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    const t0 = performance.now();
    send!({ event: 'Progress', data: { chunkLength: 1000 } });
    commit.push((await seen) - t0);
    await frame();
    return performance.now() - t0;
  });
  send!({ event: 'Finished' });
  finish!();
  await running;
  plain(['']);
  const bar = document.createElement('div');
  const label = document.createElement('span');
  host.append(label, bar);
  const direct = await paced(async (i) => {
    const t0 = performance.now();
    bar.style.width = `${(i * 100) / events}%`;
    label.textContent = percent(i);
    await frame();
    return performance.now() - t0;
  });
  return { events, eventP95: p95(viaEvent), directP95: p95(direct), commitP95: p95(commit) };
}

(window as unknown as { __bench: unknown }).__bench = { benchTasks, benchResult, benchHistory, benchExport, benchModels, benchUpdate };
(window as unknown as { __benchReady: boolean }).__benchReady = true;
