// Starts the loopback bridge harness (the real core over HTTP on 127.0.0.1) and Debian's
// Chromium for browser tests. Both need the build: the harness binary comes from
// KV_BUILD_DIR, the page from dist/.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium, type BrowserContext, type Page } from 'playwright-core';

const repoRoot = resolve(__dirname, '../../..');
export const distDir = join(repoRoot, 'dist');
export const chromiumPath = '/usr/bin/chromium';

const buildDir = process.env.KV_BUILD_DIR;
export const harnessPath = buildDir ? join(buildDir, 'tests/bridge_harness/kv_bridge_harness') : '';

/** Why the browser tests cannot run here, or null when they can. */
export function browserTestsUnavailable(): string | null {
  if (!buildDir) return 'KV_BUILD_DIR is not set (scripts/test sets it to the CMake build folder)';
  if (!existsSync(harnessPath)) return `no harness binary at ${harnessPath}`;
  if (!existsSync(join(distDir, 'index.html'))) return `no built page at ${distDir} (run scripts/build-frontend)`;
  if (!existsSync(chromiumPath)) return `no Chromium at ${chromiumPath}`;
  return null;
}

export interface RecordedCall {
  seq: number;
  cmd: string;
  args: Record<string, unknown>;
  at_ms: number;
  done_ms?: number;
  ok?: boolean;
  value?: unknown;
  error?: unknown;
}

export interface ShellRecord {
  dialogs: { kind: 'open' | 'save' | 'message'; title: string; filters?: { name: string; extensions: string[] }[]; [k: string]: unknown }[];
  notifications: { title: string; body: string }[];
  clipboard: string[];
  urls: string[];
  revealed: string[];
  /** Folders the core showed in the file manager (open_recording_dir, open_model_root). */
  opened: string[];
  process: unknown[];
  visible: boolean;
  focused: boolean;
}

export interface SeedSegment {
  id: string | number;
  start_ms: number;
  end_ms: number;
  speaker?: number | null;
  speaker_name?: string | null;
  text: string;
}

export interface SeedResult {
  task_id: string;
  file_path: string;
  file_name: string;
  file_kind?: 'audio' | 'video';
  file_size?: number | null;
  created_at_ms: number;
  completed_at_ms: number;
  segments: SeedSegment[];
}

/** One scripted answer of the fake hub: a status, a cut after some bytes, a hold, a pace. */
export interface HubStep {
  status?: number;
  status_times?: number;
  cut_after?: number;
  stall?: boolean;
  bytes_per_second?: number;
}

export interface CoreFolders {
  /** The application data folder: settings.json, the database, the models. */
  data: string;
  /** $XDG_CONFIG_HOME of the core: the autostart entry lies in its "autostart" folder. */
  config: string;
  logs: string;
  documents: string;
}

export class Harness {
  private constructor(
    private readonly child: ChildProcess,
    readonly base: string,
    readonly token: string,
  ) {}

  /**
   * `testModels`: the generated models as the model root (SenseVoice, the default, and both Paraformer models ready).
   * `modelHub`: those models' repositories are downloaded from a fake hub on 127.0.0.1; without `testModels` the
   * model root starts empty. `offlineHub`: the same repositories with every source on a port where nothing
   * listens (a first run offline). `qwenPair`: the hub also serves the generated Qwen3-ASR 0.6B pair (implies
   * `modelHub`). `speechModels`: besides the test models, the generated Whisper file as Whisper Small and the
   * generated Qwen3-ASR pair as Qwen3-ASR 0.6B are ready (implies `testModels`); the speech library runs them, the
   * pair answering "hello world" and the Whisper file "kestrel vale hears you" whatever they hear.
   * `fakeVendor`: the core's account module talks to the fake of the vendor's service (scripted through `vendor`
   * and `vendorReply`); `keyring`: a private gnome-keyring keeps the key of the sign-in files.
   * `fakeChat`: a chat-completions provider on 127.0.0.1 (see `chat`); provider keys stay in memory.
   */
  static async start(
    options: {
      osLocale?: string | null;
      ffmpeg?: string;
      testModels?: boolean;
      modelHub?: boolean;
      offlineHub?: boolean;
      qwenPair?: boolean;
      speechModels?: boolean;
      fakeVendor?: boolean;
      keyring?: boolean;
      fakeChat?: boolean;
      /** Added to the harness's environment (e.g. the sound server to record from). */
      env?: Record<string, string>;
    } = {},
  ): Promise<Harness> {
    const args = ['--dist', distDir];
    if (options.testModels) args.push('--test-models');
    if (options.modelHub) args.push('--model-hub');
    if (options.offlineHub) args.push('--offline-hub');
    if (options.qwenPair) args.push('--qwen-pair');
    if (options.speechModels) args.push('--speech-models');
    if (options.fakeVendor) args.push('--fake-vendor');
    if (options.keyring) args.push('--keyring');
    if (options.fakeChat) args.push('--fake-chat');
    if (options.osLocale !== undefined) args.push('--os-locale', options.osLocale ?? 'none');
    if (options.ffmpeg !== undefined) args.push('--ffmpeg', options.ffmpeg);
    const child = spawn(harnessPath, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...options.env } });
    let stderr = '';
    child.stderr!.on('data', (d) => (stderr += String(d)));
    const line = await new Promise<string>((ok, fail) => {
      const rl = createInterface({ input: child.stdout! });
      const timer = setTimeout(() => fail(new Error(`harness did not start: ${stderr}`)), 20000);
      rl.once('line', (l) => {
        clearTimeout(timer);
        ok(l);
      });
      child.once('exit', (code) => fail(new Error(`harness exited ${code}: ${stderr}`)));
    });
    const m = /^KV_BRIDGE_HARNESS port=(\d+) token=([0-9a-f]+)$/.exec(line);
    if (!m) throw new Error(`unexpected harness line: ${line}`);
    return new Harness(child, `http://127.0.0.1:${m[1]}`, m[2]);
  }

  /** A command call as the page would make it; resolves with the reply envelope. */
  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<{ ok: boolean; value?: unknown; error?: unknown }> {
    const res = await fetch(`${this.base}/bridge/invoke`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-KV-Token': this.token },
      body: JSON.stringify({ cmd, args }),
    });
    return (await res.json()) as { ok: boolean; value?: unknown; error?: unknown };
  }

  async calls(): Promise<RecordedCall[]> {
    const res = await fetch(`${this.base}/harness/calls`, { headers: { 'X-KV-Token': this.token } });
    return (await res.json()) as RecordedCall[];
  }

  /** Every event the core sent so far. */
  async events(): Promise<{ event: string; payload: unknown }[]> {
    const res = await fetch(`${this.base}/harness/events`, { headers: { 'X-KV-Token': this.token } });
    return (await res.json()) as { event: string; payload: unknown }[];
  }

  async emit(event: string, payload: unknown = null): Promise<void> {
    await fetch(`${this.base}/harness/emit`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-KV-Token': this.token },
      body: JSON.stringify({ event, payload }),
    });
  }

  private async post(path: string, body: unknown): Promise<void> {
    const res = await fetch(`${this.base}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-KV-Token': this.token },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${path} answered ${res.status}: ${await res.text()}`);
  }

  /** Queues the next answer of a dialog: {open: [paths] | null}, {save: path | null} or {message: bool}. */
  dialog(answer: { open: string[] | null } | { save: string | null } | { message: boolean }): Promise<void> {
    return this.post('/harness/dialog', answer);
  }

  /** Sets what the main window reports as its visible and focused states. */
  window(state: { visible?: boolean; focused?: boolean }): Promise<void> {
    return this.post('/harness/window', state);
  }

  /**
   * Scripts the shell's updater (tests/bridge_harness/scripted_updater.h): the answer of every
   * check, the events and outcome of every download, or {release: true} for a held download.
   */
  updater(script: {
    check?: { version: string; currentVersion?: string; date?: string; body?: string } | { fail: string } | null;
    download?: { contentLength?: number | null; chunks?: number[]; paceMs?: number; holdAfter?: number; fail?: string };
    release?: boolean;
  }): Promise<void> {
    return this.post('/harness/updater', script);
  }

  /** What the page asked of the dialogs, notifications, clipboard, opener and process. */
  async shell(): Promise<ShellRecord> {
    const res = await fetch(`${this.base}/harness/shell`, { headers: { 'X-KV-Token': this.token } });
    return (await res.json()) as ShellRecord;
  }

  /** The core's folders for this run. */
  async folders(): Promise<CoreFolders> {
    const res = await fetch(`${this.base}/harness/folders`, { headers: { 'X-KV-Token': this.token } });
    return (await res.json()) as CoreFolders;
  }

  /** The core's settings.json as it is on disk now. */
  async settingsFile(): Promise<Record<string, Record<string, unknown>>> {
    const { data } = await this.folders();
    return JSON.parse(readFileSync(join(data, 'settings.json'), 'utf8')) as Record<string, Record<string, unknown>>;
  }

  /** The fake chat-completions provider: its base URL, its Bearer key and the bodies of its chat requests. */
  async chat(): Promise<{ base: string; key: string; requests: string[] }> {
    const res = await fetch(`${this.base}/harness/chat`, { headers: { 'X-KV-Token': this.token } });
    if (!res.ok) throw new Error(`/harness/chat answered ${res.status} (start the harness with fakeChat)`);
    return (await res.json()) as { base: string; key: string; requests: string[] };
  }

  /**
   * The fake provider's chat answers from now on, one per request (the last repeats): reasoning then content
   * deltas 100 ms apart, held after the `hold_after`-th delta until `{release: true}`; or an error `status`.
   */
  chatScript(script: {
    replies?: ({ reasoning?: string[]; content?: string[]; hold_after?: number } | { status: number })[];
    release?: boolean;
  }): Promise<void> {
    return this.post('/harness/chat/script', script);
  }

  /** The fake vendor's base URL and every request it answered (path without its prefix). */
  async vendor(): Promise<{ base: string; requests: { method: string; path: string; body: string }[] }> {
    const res = await fetch(`${this.base}/harness/vendor`, { headers: { 'X-KV-Token': this.token } });
    if (!res.ok) throw new Error(`/harness/vendor answered ${res.status} (start the harness with fakeVendor)`);
    return (await res.json()) as { base: string; requests: { method: string; path: string; body: string }[] };
  }

  /** The fake vendor's answer to `method` `path` from now on. */
  vendorReply(reply: { method: string; path: string; body: string; status?: number; type?: string }): Promise<void> {
    return this.post('/harness/vendor/reply', reply);
  }

  /** Stores results (the `get_transcription_result` form) through the core's history repository. */
  seedHistory(results: SeedResult[]): Promise<void> {
    return this.post('/harness/history', results);
  }

  /**
   * Scripts the fake model hub (`modelHub`): the k-th request of a file from now on gets the k-th step, the last
   * repeats; `release` lets held answers go on. Answers the hub's files and how many requests it has had.
   */
  async hub(
    command: { script?: { repository: string; file: string; steps: HubStep[] }[]; release?: boolean } = {},
  ): Promise<{ files: { repository: string; file: string; size: number }[]; requests: number }> {
    const res = await fetch(`${this.base}/harness/hub`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-KV-Token': this.token },
      body: JSON.stringify(command),
    });
    if (!res.ok) throw new Error(`/harness/hub answered ${res.status}: ${await res.text()}`);
    return (await res.json()) as { files: { repository: string; file: string; size: number }[]; requests: number };
  }

  /** The next call of `cmd` is answered with this error instead of reaching the core. */
  failNext(cmd: string, code: string, message = ''): Promise<void> {
    return this.post('/harness/fail-next', { cmd, code, message });
  }

  /** An exit request as the shell's quit makes it; true when the core's open recording held it. */
  async requestExit(): Promise<boolean> {
    const res = await fetch(`${this.base}/harness/exit-request`, {
      method: 'POST',
      headers: { 'X-KV-Token': this.token },
    });
    return ((await res.json()) as { held: boolean }).held;
  }

  /** The harness's address of an admitted local file (as the page's convertFileSrc makes it). */
  assetUrl(path: string): string {
    return `${this.base}/harness/asset/${encodeURIComponent(path)}?token=${encodeURIComponent(this.token)}`;
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((r) => this.child.once('exit', r));
    this.child.stdin!.end();
    this.child.kill('SIGTERM');
    await exited;
  }
}

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Watches, from before the page's own script runs, what the tests need to see: the first
// content the page renders and the document state at the moment the window is shown.
// Every toast shown is kept too (id, kind, text), so a test never races a toast's time-out.
const PROBE = `(() => {
  const probe = { firstRender: null, shows: [], themeChanges: [], toasts: [], violations: [] };
  window.__KV_PROBE__ = probe;
  // What the page's content-security policy refused, by directive.
  document.addEventListener('securitypolicyviolation', (e) => probe.violations.push(e.effectiveDirective));
  const observer = new MutationObserver(() => {
    const root = document.getElementById('root');
    if (probe.firstRender === null && root && root.childElementCount > 0) {
      probe.firstRender = { lang: document.documentElement.lang, title: document.title, text: root.innerText };
    }
    const toast = document.querySelector('[data-testid="toast"]');
    if (toast) {
      const id = toast.getAttribute('data-toast-id');
      const last = probe.toasts[probe.toasts.length - 1];
      if (!last || last.id !== id) {
        probe.toasts.push({ id, kind: toast.getAttribute('data-kind'), text: toast.firstElementChild ? toast.firstElementChild.textContent : '' });
      }
    }
    const theme = document.documentElement.dataset.theme ?? null;
    const last = probe.themeChanges[probe.themeChanges.length - 1];
    if (!last || last.theme !== theme) probe.themeChanges.push({ theme, at: performance.now() });
  });
  observer.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-theme'] });
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    try {
      const body = JSON.parse(init && init.body ? init.body : 'null');
      if (body && body.cmd === 'plugin:window|show') {
        probe.shows.push({ theme: document.documentElement.dataset.theme ?? null, at: performance.now() });
      }
    } catch (e) {}
    return realFetch(input, init);
  };
})();`;

/** One Chromium per test file, with a new empty profile folder. */
export class Browser {
  private constructor(
    private readonly context: BrowserContext,
    private readonly profile: string,
  ) {}

  static async launch(): Promise<Browser> {
    const profile = mkdtempSync(join(tmpdir(), 'kv-chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport: { width: 1000, height: 700 },
    });
    return new Browser(context, profile);
  }

  /** A new page connected to `harness`, loaded from the harness's copy of dist/. */
  async open(
    harness: Harness,
    options: {
      colorScheme?: 'light' | 'dark';
      viewport?: { width: number; height: number };
      /** Sees the address of every request the page makes, from its first load on. */
      onRequest?: (url: string) => void;
      /** Scripts run in the page before its own, in order. */
      initScripts?: string[];
    } = {},
  ): Promise<Page> {
    const page = await this.context.newPage();
    const onRequest = options.onRequest;
    if (onRequest) page.on('request', (r) => onRequest(r.url()));
    await page.emulateMedia({ colorScheme: options.colorScheme ?? 'light' });
    if (options.viewport) await page.setViewportSize(options.viewport);
    await page.addInitScript(
      `window.__KV_LOOPBACK__ = ${JSON.stringify({ base: harness.base, token: harness.token })};`,
    );
    await page.addInitScript(PROBE);
    for (const script of options.initScripts ?? []) await page.addInitScript(script);
    await page.goto(`${harness.base}/`);
    return page;
  }

  /** A new page at any loopback address (a page server of the test's own). */
  async visit(url: string, onRequest?: (url: string) => void): Promise<Page> {
    const page = await this.context.newPage();
    if (onRequest) page.on('request', (r) => onRequest(r.url()));
    await page.goto(url);
    return page;
  }

  async close(): Promise<void> {
    await this.context.close();
    rmSync(this.profile, { recursive: true, force: true });
  }
}

/**
 * Closes `page` once `signal` (a test's) is aborted, as when the test times out: every browser call
 * still under way on it then fails at once, instead of going on into the tests that run after.
 */
export function closeOnAbort(signal: AbortSignal, page: Page): void {
  const close = () => void page.close().catch(() => undefined);
  if (signal.aborted) close();
  else signal.addEventListener('abort', close, { once: true });
}

/** Every toast the page has shown so far, oldest first. */
export function toastsShown(page: Page): Promise<{ id: string; kind: 'success' | 'error'; text: string }[]> {
  return page.evaluate(() => (window as unknown as { __KV_PROBE__: { toasts: { id: string; kind: 'success' | 'error'; text: string }[] } }).__KV_PROBE__.toasts);
}

export async function waitForCall(
  harness: Harness,
  predicate: (c: RecordedCall) => boolean,
  timeoutMs = 10000,
): Promise<RecordedCall> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const found = (await harness.calls()).find(predicate);
    if (found && found.done_ms !== undefined) return found;
    if (Date.now() > end) throw new Error('expected call did not arrive');
    await new Promise((r) => setTimeout(r, 25));
  }
}
