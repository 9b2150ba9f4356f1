// The settings routes of the real route table under a bare frame, with the toast host, and
// the model records the settings and models pages read.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { createMemoryRouter, Outlet, RouterProvider } from 'react-router';
import type { MockHandler, MockTransport } from '../../src/bridge/bridge';
import { ToastHost } from '../../src/components/Toast';
import type { DownloadProgress, ModelInfo, ModelState } from '../../src/model/model_types';
import { routes } from '../../src/router';
import { useToastStore } from '../../src/services/toast';
import { settle } from './render';
import { useMock } from './setup';

export const info = (id: string, extra: Partial<ModelInfo> = {}): ModelInfo => ({
  id,
  name: `catalogue ${id}`,
  description: '',
  files_ready: false,
  check_failed: false,
  download_available: true,
  ready: false,
  is_default: false,
  ...extra,
});

export const modelState = (models: ModelInfo[], root = '/data/models'): ModelState => {
  const def = models.find((m) => m.is_default);
  return {
    model_root: root,
    default_asr_model_id: def?.id ?? 'sensevoice-small',
    default_model_ready: def?.ready ?? false,
    models,
  };
};

export const progress = (modelId: string, percent: number, phase: DownloadProgress['phase'] = 'downloading'): DownloadProgress => ({
  model_id: modelId,
  phase,
  file_path: phase === 'downloading' ? 'model.onnx' : '',
  downloaded_bytes: percent * 1000,
  total_bytes: 100_000,
  completed_files: 0,
  total_files: 4,
  progress: percent,
});

/** A settings page whose backend answers with the defaults below, changed by `extra`. */
export function settingsHandlers(extra: Record<string, MockHandler> = {}): Record<string, MockHandler> {
  return {
    'plugin:app|version': () => '0.5.1',
    'plugin:os|locale': () => 'en-US',
    get_model_state: () => modelState([info('sensevoice-small', { ready: true, files_ready: true, is_default: true })]),
    get_model_download_progress: () => null,
    get_general_settings: () => ({ auto_start_enabled: false }),
    get_ui_locale: () => 'en',
    get_recording_dir: () => '/home/user/Documents/Kestrovale',
    get_analytics_enabled: () => true,
    set_tray_menu_labels: () => null,
    ...extra,
  };
}

let mounted: { root: Root; host: HTMLElement } | null = null;

export async function openSettings(path: string, handlers: Record<string, MockHandler> = settingsHandlers()) {
  const transport: MockTransport = useMock(handlers);
  const tree = [{ ...routes[0], element: <><Outlet /><ToastHost /></> }];
  const router = createMemoryRouter(tree, { initialEntries: [path] });
  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  mounted = { root, host };
  await act(async () => root.render(<RouterProvider router={router} />));
  await settle();
  return { router, transport, host };
}

export async function closeSettings(): Promise<void> {
  if (!mounted) return;
  const { root, host } = mounted;
  mounted = null;
  await act(async () => root.unmount());
  host.remove();
}

export const toastNow = () => useToastStore.getState().current;
export const callsOf = (t: MockTransport, cmd: string) => t.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

export async function click(el: Element | null): Promise<void> {
  if (!el) throw new Error('nothing to click');
  await act(async () => (el as HTMLElement).click());
  await settle();
}

export async function choose(select: HTMLSelectElement, value: string): Promise<void> {
  await act(async () => {
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await settle();
}

export const byTestId = (id: string, root: ParentNode = document) => root.querySelector(`[data-testid="${id}"]`);
