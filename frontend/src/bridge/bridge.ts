// The one way the page talks to the program: a command channel (application commands and
// the shell's "plugin:" service commands) and an event channel. Three transports:
//  - webkit: the real application (WebKitGTK script message handler with reply);
//  - mock: an in-page table of handlers, for unit tests;
//  - loopback: HTTP on 127.0.0.1 to the test harness that hosts the real core (browser tests only).

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  readonly kind: 'webkit' | 'mock' | 'loopback';
  /** Resolves with the command's JSON result; rejects with what the program rejected with. */
  call(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Starts delivery of events to `deliver` (called once when the transport is installed). */
  start(deliver: (name: string, payload: unknown) => void): void;
  /** The address under which the page may fetch an admitted local file; the shell's scheme when absent. */
  convertFileSrc?(path: string): string;
}

/** Names shared with the desktop shell. */
export const BRIDGE_HANDLER_NAME = 'kestrovale';
export const BRIDGE_KEY_GLOBAL = '__KV_BRIDGE_KEY__';
export const BRIDGE_EVENT_GLOBAL = '__KV_DELIVER_EVENT__';
export const LOOPBACK_CONFIG_GLOBAL = '__KV_LOOPBACK__';
/** Where the shell serves admitted files to media elements (its player reads no custom scheme). */
export const LOCAL_FILE_BASE_GLOBAL = '__KV_LOCAL_FILE_BASE__';

/** The reply envelope the shell answers with (as JSON text or as an object). */
export type Reply = { ok: true; value?: unknown } | { ok: false; error: unknown };

export function unwrapReply(raw: unknown): unknown {
  let reply: unknown = raw;
  if (typeof raw === 'string') {
    try {
      reply = JSON.parse(raw);
    } catch {
      throw raw;
    }
  }
  if (reply !== null && typeof reply === 'object' && 'ok' in reply) {
    const r = reply as Reply;
    if (r.ok) return r.value ?? null;
    throw r.error;
  }
  throw new Error('malformed bridge reply');
}

const listeners = new Map<string, Set<EventHandler>>();
let transport: Transport | null = null;

function deliver(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (e) {
      // One faulty handler must not stop the others.
      console.error(e);
    }
  }
}

export function installTransport(t: Transport): void {
  transport = t;
  t.start(deliver);
}

export function currentTransport(): Transport {
  if (!transport) installTransport(detectTransport());
  return transport!;
}

/** Raw call through the installed transport. */
export function bridgeCall(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  try {
    return currentTransport().call(cmd, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The local-file address of `path` for media elements. */
export function convertFileSrc(path: string): string {
  const t = currentTransport();
  return t.convertFileSrc ? t.convertFileSrc(path) : localFileAddress(path);
}

/** The shell's local-file scheme; "#", "?", "%" and spaces in names are encoded with the rest. */
export function localFileAddress(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

/** The shell's media address of `path` when it gave one, else the local-file scheme. */
export function shellMediaAddress(path: string): string {
  const base = (globalThis as Record<string, unknown>)[LOCAL_FILE_BASE_GLOBAL];
  if (typeof base === 'string' && base !== '') return `${base}${encodeURIComponent(path)}`;
  return localFileAddress(path);
}

/** Adds a handler for a named event; returns the function that removes it. */
export function addEventHandler(name: string, handler: EventHandler): () => void {
  currentTransport();
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(handler);
  return () => {
    const s = listeners.get(name);
    if (!s) return;
    s.delete(handler);
    if (s.size === 0) listeners.delete(name);
  };
}

/** For tests: drop every handler. */
export function resetEventHandlers(): void {
  listeners.clear();
}

type WebkitHandler = { postMessage(message: unknown): Promise<unknown> };

function webkitHandler(): WebkitHandler | undefined {
  const w = globalThis as unknown as {
    webkit?: { messageHandlers?: Record<string, WebkitHandler | undefined> };
  };
  return w.webkit?.messageHandlers?.[BRIDGE_HANDLER_NAME];
}

export function webkitTransport(): Transport {
  return {
    kind: 'webkit',
    async call(cmd, args) {
      const handler = webkitHandler();
      if (!handler) throw new Error('bridge unavailable');
      const key = (globalThis as Record<string, unknown>)[BRIDGE_KEY_GLOBAL];
      const raw = await handler.postMessage({ key, cmd, args });
      return unwrapReply(raw);
    },
    start(d) {
      (globalThis as Record<string, unknown>)[BRIDGE_EVENT_GLOBAL] = (name: string, payload: unknown) =>
        d(name, payload);
    },
    convertFileSrc: shellMediaAddress,
  };
}

export interface LoopbackConfig {
  /** Base URL of the harness, e.g. "http://127.0.0.1:41234". */
  base: string;
  token: string;
}

export function loopbackTransport(config: LoopbackConfig): Transport {
  return {
    kind: 'loopback',
    async call(cmd, args) {
      const res = await fetch(`${config.base}/bridge/invoke`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-KV-Token': config.token },
        body: JSON.stringify({ cmd, args }),
      });
      return unwrapReply(await res.text());
    },
    start(d) {
      const source = new EventSource(
        `${config.base}/bridge/events?token=${encodeURIComponent(config.token)}`,
      );
      source.onmessage = (m) => {
        try {
          const e = JSON.parse(m.data) as { event: string; payload: unknown };
          d(e.event, e.payload ?? null);
        } catch {
          // A malformed frame is dropped.
        }
      };
    },
    // The harness serves admitted files with the local-file scheme's rules.
    convertFileSrc: (path) =>
      `${config.base}/harness/asset/${encodeURIComponent(path)}?token=${encodeURIComponent(config.token)}`,
  };
}

export type MockHandler = (args: Record<string, unknown>) => unknown;

export interface MockTransport extends Transport {
  /** Sets the answer of one command; a handler that throws makes the call reject with the thrown value. */
  on(cmd: string, handler: MockHandler): void;
  emit(name: string, payload?: unknown): void;
  readonly calls: { cmd: string; args: Record<string, unknown> }[];
}

export function mockTransport(handlers: Record<string, MockHandler> = {}): MockTransport {
  const table = new Map(Object.entries(handlers));
  let sink: ((name: string, payload: unknown) => void) | null = null;
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  return {
    kind: 'mock',
    calls,
    on(cmd, handler) {
      table.set(cmd, handler);
    },
    emit(name, payload = null) {
      sink?.(name, payload);
    },
    async call(cmd, args) {
      calls.push({ cmd, args });
      const handler = table.get(cmd);
      if (!handler) throw `Command ${cmd} not found`;
      return await handler(args);
    },
    start(d) {
      sink = d;
    },
    convertFileSrc: localFileAddress,
  };
}

function detectTransport(): Transport {
  const g = globalThis as Record<string, unknown>;
  const loop = g[LOOPBACK_CONFIG_GLOBAL] as LoopbackConfig | undefined;
  if (loop && typeof loop.base === 'string') return loopbackTransport(loop);
  return webkitTransport();
}
