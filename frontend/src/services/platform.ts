// Thin wrappers over the shell's own services ("plugin:" commands).
import { addEventHandler, bridgeCall } from '../bridge/bridge';
import { invokeCommand } from './command';

const MAIN = { label: 'main' };

export const windowOps = {
  show: () => invokeCommand<null>('plugin:window|show', MAIN),
  setFocus: () => invokeCommand<null>('plugin:window|set_focus', MAIN),
  hide: () => invokeCommand<null>('plugin:window|hide', MAIN),
  /** A close request, as the window manager's close: hidden while the tray can bring it back. */
  close: () => invokeCommand<null>('plugin:window|close', MAIN),
  minimize: () => invokeCommand<null>('plugin:window|minimize', MAIN),
  toggleMaximize: () => invokeCommand<null>('plugin:window|toggle_maximize', MAIN),
  isMaximized: () => invokeCommand<boolean>('plugin:window|is_maximized', MAIN),
  startDragging: () => invokeCommand<null>('plugin:window|start_dragging', MAIN),
  setTheme: (value: 'light' | 'dark' | null) =>
    invokeCommand<null>('plugin:window|set_theme', { ...MAIN, value }),
  setBackgroundColor: (rgb: readonly [number, number, number]) =>
    invokeCommand<null>('plugin:window|set_background_color', { ...MAIN, value: [...rgb, 255] }),
};

export const osLocale = () => invokeCommand<string | null>('plugin:os|locale');

export interface ConfirmOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
  cancelLabel?: string;
}

/** A native two-button message dialog; true when the user chose OK. */
export async function confirmDialog(message: string, options: ConfirmOptions = {}): Promise<boolean> {
  const labelled = options.okLabel !== undefined || options.cancelLabel !== undefined;
  const answer = await invokeCommand<unknown>('plugin:dialog|message', {
    message,
    title: options.title,
    kind: options.kind,
    okButtonLabel: labelled ? (options.okLabel ?? 'Ok') : undefined,
    cancelButtonLabel: labelled ? (options.cancelLabel ?? 'Cancel') : undefined,
    buttons: labelled ? undefined : 'OkCancel',
  });
  return answer === true || answer === 'Ok' || answer === options.okLabel;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export const openFileDialog = (options: { multiple?: boolean; filters?: FileFilter[]; title?: string } = {}) =>
  invokeCommand<string | string[] | null>('plugin:dialog|open', { options: { ...options, directory: false } });
export const openFolderDialog = (options: { title?: string; defaultPath?: string } = {}) =>
  invokeCommand<string | null>('plugin:dialog|open', { options: { ...options, directory: true, multiple: false } });
export const saveFileDialog = (options: { defaultPath?: string; filters?: FileFilter[]; title?: string } = {}) =>
  invokeCommand<string | null>('plugin:dialog|save', { options });
export const openUrl = (url: string) => invokeCommand<null>('plugin:opener|open_url', { url });
export const writeClipboardText = (text: string) =>
  invokeCommand<null>('plugin:clipboard-manager|write_text', { text });
export const notify = (title: string, body?: string) =>
  invokeCommand<null>('plugin:notification|notify', { options: { title, body } });

export const pathJoin = (...paths: string[]) => invokeCommand<string>('plugin:path|join', { paths });
export const fileExists = (path: string) => invokeCommand<boolean>('plugin:fs|exists', { path });
/** Writes bytes (sent as an array of numbers); `createNew` fails when the file exists. */
export const writeFileBytes = (path: string, bytes: Uint8Array, options: { createNew?: boolean } = {}) =>
  invokeCommand<null>('plugin:fs|write_file', {
    path,
    data: Array.from(bytes),
    options: options.createNew ? { createNew: true } : {},
  });
export const isWindowVisible = () => invokeCommand<boolean>('plugin:window|is_visible', MAIN);
export const isWindowFocused = () => invokeCommand<boolean>('plugin:window|is_focused', MAIN);

/** A release the shell's updater found; `rid` is its handle, released with `updater.close`. */
export interface UpdateRecord {
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
  rid: number;
}

export type UpdateDownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

/**
 * The shell's answer to a failed updater or process call, as it gave it: the updater's own
 * texts reach the user unchanged, and a blank one is told apart from a missing one.
 */
export class ShellCallError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ShellCallError';
  }
}

function shellFailure(e: unknown): ShellCallError {
  if (typeof e === 'string') return new ShellCallError(e);
  if (e instanceof Error) return new ShellCallError(e.message);
  if (e !== null && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return new ShellCallError((e as { message: string }).message);
  }
  return new ShellCallError('');
}

async function shellCall<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await bridgeCall(cmd, args)) as T;
  } catch (e) {
    throw shellFailure(e);
  }
}

let downloadChannels = 0;

export const updater = {
  check: () => shellCall<UpdateRecord | null>('plugin:updater|check'),
  /** Resolves once installing returned; the events arrive on a channel of this call's own. */
  async downloadAndInstall(rid: number, onEvent: (event: UpdateDownloadEvent) => void): Promise<void> {
    downloadChannels += 1;
    const channel = `updater://download/${downloadChannels}-${Math.random().toString(36).slice(2, 10)}`;
    const stop = addEventHandler(channel, (payload) => onEvent(payload as UpdateDownloadEvent));
    try {
      await shellCall<null>('plugin:updater|download_and_install', { rid, channel });
    } finally {
      stop();
    }
  },
  close: (rid: number) => shellCall<null>('plugin:resources|close', { rid }),
};

export const processOps = {
  restart: () => shellCall<null>('plugin:process|restart'),
  exit: (code: number) => shellCall<null>('plugin:process|exit', { code }),
};
