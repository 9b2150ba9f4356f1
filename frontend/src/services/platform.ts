// Thin wrappers over the shell's own services ("plugin:" commands).
import { invokeCommand } from './command';

const MAIN = { label: 'main' };

export const windowOps = {
  show: () => invokeCommand<null>('plugin:window|show', MAIN),
  setFocus: () => invokeCommand<null>('plugin:window|set_focus', MAIN),
  hide: () => invokeCommand<null>('plugin:window|hide', MAIN),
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
export const openFolderDialog = (options: { title?: string } = {}) =>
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
