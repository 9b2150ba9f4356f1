// The settings page's state: one set for "/settings" and its sub-pages, kept while the user
// moves between them. The settings route enters it when it shows and leaves it when it goes;
// leaving ends the download-event subscription, and every answer that arrives afterwards is
// dropped (a session number tells them apart). Backend work that was started goes on.
import { create } from 'zustand';
import { changeUiLanguage, i18n, isUiLocalePreference, type UiLocalePreference } from '../i18n';
import type { ChangeModelRootResult, DownloadProgress, ModelInfo, ModelState } from '../model/model_types';
import { errorMessage, errorText, invokeCommand } from '../services/command';
import { APP_EVENTS, listen, type Unsubscribe } from '../services/events';
import { logWarn } from '../services/log';
import { confirmDialog, openFolderDialog } from '../services/platform';
import { toast } from '../services/toast';

/** The version shown until the shell's version query answers. */
export const DEFAULT_APP_VERSION = '0.5.1';

export interface SettingsPageState {
  appVersion: string;
  uiLocale: UiLocalePreference;
  autoStart: boolean;
  /** True until `get_general_settings` has settled. */
  autoStartLoading: boolean;
  autoStartSaving: boolean;
  modelState: ModelState | null;
  lastProgress: DownloadProgress | null;
  /** The model whose download this page started. */
  pageDownloadId: string | null;
  /** The folder a model-folder move goes to, while it runs. */
  migrationTarget: string | null;
}

const initialState = (): SettingsPageState => ({
  appVersion: DEFAULT_APP_VERSION,
  uiLocale: 'system',
  autoStart: false,
  autoStartLoading: true,
  autoStartSaving: false,
  modelState: null,
  lastProgress: null,
  pageDownloadId: null,
  migrationTarget: null,
});

export const useSettingsPageStore = create<SettingsPageState>(initialState);

/** The model under download: this page's, else that of a last progress that has not ended. */
export function downloadingModelId(s: Pick<SettingsPageState, 'pageDownloadId' | 'lastProgress'>): string | null {
  if (s.pageDownloadId !== null) return s.pageDownloadId;
  const p = s.lastProgress;
  return p !== null && p.phase !== 'completed' && p.phase !== 'failed' ? p.model_id : null;
}

export const useDownloadingModelId = () => useSettingsPageStore(downloadingModelId);

const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, { ns: 'settings', ...options });

let session = 0;
let entered = false;
let eventSeen = false;
// Model-state answers are numbered when asked for; one older than the last shown is dropped.
let stateAsked = 0;
let stateShown = 0;
// Actions of one kind run one at a time.
const running = new Set<'locale' | 'select' | 'delete' | 'root'>();

const live = (s: number) => entered && s === session;
const setIfLive = (s: number, partial: Partial<SettingsPageState>) => {
  if (live(s)) useSettingsPageStore.setState(partial);
};
const failIfLive = (s: number, e: unknown) => {
  if (live(s)) toast.error(errorText(e));
};

function isProgress(p: unknown): p is DownloadProgress {
  if (p === null || typeof p !== 'object') return false;
  const { model_id, phase } = p as { model_id?: unknown; phase?: unknown };
  return typeof model_id === 'string' && typeof phase === 'string';
}

function showModelState(s: number, asked: number, state: ModelState): void {
  if (!live(s) || asked < stateShown) return;
  stateShown = asked;
  useSettingsPageStore.setState({ modelState: state });
}

/** Reads the model state; a failure is a toast, or only logged when `quiet`. True when it was read. */
async function readModelState(s: number, quiet = false): Promise<boolean> {
  stateAsked += 1;
  const asked = stateAsked;
  try {
    showModelState(s, asked, await invokeCommand<ModelState>('get_model_state'));
    return true;
  } catch (e) {
    if (quiet) logWarn('[settings][ui] model_state_read_failed', { error: errorMessage(e) });
    else failIfLive(s, e);
    return false;
  }
}

function onDownloadEvent(s: number, p: unknown): void {
  if (!live(s) || !isProgress(p)) return;
  eventSeen = true;
  useSettingsPageStore.setState({ lastProgress: p });
  if (p.phase === 'completed' || p.phase === 'failed') void readModelState(s);
}

/** Called when the settings route shows; returns the function that leaves it. */
export function enterSettingsPage(): () => void {
  session += 1;
  const s = session;
  entered = true;
  eventSeen = false;
  useSettingsPageStore.setState(initialState());

  invokeCommand<unknown>('plugin:app|version')
    .then((v) => {
      if (typeof v === 'string' && v !== '') setIfLive(s, { appVersion: v });
    })
    .catch((e) => logWarn('[settings][ui] app_version_read_failed', { error: errorMessage(e) }));
  void readModelState(s);
  invokeCommand<{ auto_start_enabled?: unknown }>('get_general_settings')
    .then((g) => setIfLive(s, { autoStart: g?.auto_start_enabled === true }))
    .catch((e) => failIfLive(s, e))
    .finally(() => setIfLive(s, { autoStartLoading: false }));
  invokeCommand<unknown>('get_ui_locale')
    .then((v) => {
      if (isUiLocalePreference(v)) setIfLive(s, { uiLocale: v });
    })
    .catch((e) => failIfLive(s, e));

  let unsubscribe: Unsubscribe | null = null;
  void listen(APP_EVENTS.modelDownload, (p) => onDownloadEvent(s, p)).then((u) => {
    if (!live(s)) {
      u();
      return;
    }
    unsubscribe = u;
    // The last progress of a download that began before the page: only when no event came first.
    invokeCommand<unknown>('get_model_download_progress')
      .then((p) => {
        if (live(s) && !eventSeen && isProgress(p)) useSettingsPageStore.setState({ lastProgress: p });
      })
      .catch((e) => logWarn('[settings][ui] download_progress_read_failed', { error: errorMessage(e) }));
  });

  return () => {
    if (s !== session) return;
    entered = false;
    session += 1;
    unsubscribe?.();
    useSettingsPageStore.setState(initialState());
  };
}

/** For the "Model management" row: the state is read again. */
export function refreshModelState(): void {
  void readModelState(session);
}

export async function chooseUiLocale(value: UiLocalePreference): Promise<void> {
  const s = session;
  const previous = useSettingsPageStore.getState().uiLocale;
  if (value === previous || running.has('locale')) return;
  running.add('locale');
  useSettingsPageStore.setState({ uiLocale: value });
  toast.dismiss();
  try {
    await invokeCommand('set_ui_locale', { uiLocale: value });
    await changeUiLanguage(value);
    // Read after the switch, so the text is in the new language.
    if (live(s)) toast.success(t('language.updated'));
  } catch (e) {
    setIfLive(s, { uiLocale: previous });
    failIfLive(s, e);
  } finally {
    running.delete('locale');
  }
}

export async function toggleAutoStart(): Promise<void> {
  const s = session;
  const { autoStart, autoStartLoading, autoStartSaving } = useSettingsPageStore.getState();
  if (autoStartLoading || autoStartSaving) return;
  useSettingsPageStore.setState({ autoStart: !autoStart, autoStartSaving: true });
  toast.dismiss();
  try {
    const general = await invokeCommand<{ auto_start_enabled?: unknown }>('set_auto_start_enabled', { enabled: !autoStart });
    setIfLive(s, { autoStart: general?.auto_start_enabled === true });
    if (live(s)) toast.success(t('autoStart.updated'));
  } catch (e) {
    setIfLive(s, { autoStart });
    failIfLive(s, e);
  } finally {
    setIfLive(s, { autoStartSaving: false });
  }
}

export async function openModelRoot(): Promise<void> {
  const s = session;
  try {
    await invokeCommand('open_model_root');
  } catch (e) {
    failIfLive(s, e);
  }
}

/** A ready model that is not the default becomes the default (effective after a restart). */
export async function selectModel(model: ModelInfo): Promise<void> {
  const s = session;
  const state = useSettingsPageStore.getState();
  if (!model.ready || model.is_default || downloadingModelId(state) !== null || running.has('select')) return;
  running.add('select');
  toast.dismiss();
  stateAsked += 1;
  const asked = stateAsked;
  try {
    showModelState(s, asked, await invokeCommand<ModelState>('select_default_model', { modelId: model.id }));
    if (live(s)) toast.success(t('models.selected'));
  } catch (e) {
    failIfLive(s, e);
  } finally {
    running.delete('select');
  }
}

/** One download at a time, whoever started it; its progress comes through the events. */
export async function downloadModel(model: ModelInfo): Promise<void> {
  const s = session;
  const state = useSettingsPageStore.getState();
  if (downloadingModelId(state) !== null || !model.download_available) return;
  toast.dismiss();
  useSettingsPageStore.setState({ pageDownloadId: model.id });
  try {
    await invokeCommand('download_model', { modelId: model.id, repair: true });
    await readModelState(s, true);
    if (live(s)) toast.success(t('models.ready'));
  } catch (e) {
    failIfLive(s, e);
    await readModelState(s, true);
  } finally {
    setIfLive(s, { pageDownloadId: null });
  }
}

export async function deleteModel(model: ModelInfo, name: string): Promise<void> {
  const s = session;
  const state = useSettingsPageStore.getState();
  if (model.is_default || downloadingModelId(state) !== null || running.has('delete')) return;
  running.add('delete');
  try {
    const confirmed = await confirmDialog(t('models.deleteConfirm', { name }), {
      title: t('models.deleteTitle'),
      kind: 'warning',
      okLabel: t('models.deleteOk'),
      cancelLabel: i18n.t('dialog.cancel', { ns: 'common' }),
    });
    if (!confirmed || !live(s)) return;
    toast.dismiss();
    stateAsked += 1;
    const asked = stateAsked;
    showModelState(s, asked, await invokeCommand<ModelState>('delete_model', { modelId: model.id }));
    if (live(s)) toast.success(t('models.deleted'));
  } catch (e) {
    failIfLive(s, e);
  } finally {
    running.delete('delete');
  }
}

/** The toast after a move: the number of repository folders moved, or the plain update. */
export function movedText(moved: number): string {
  return moved > 0 ? t('storage.moved', { count: moved }) : t('storage.updated');
}

/** Moves the model folder to one the user chooses; the overlay shows while it runs. */
export async function changeModelRoot(): Promise<void> {
  const s = session;
  const state = useSettingsPageStore.getState();
  if (state.migrationTarget !== null || downloadingModelId(state) !== null || running.has('root')) return;
  running.add('root');
  try {
    const path = await openFolderDialog({ title: t('storage.chooseTitle'), defaultPath: state.modelState?.model_root });
    if (typeof path !== 'string' || path === '' || !live(s)) return;
    toast.dismiss();
    useSettingsPageStore.setState({ migrationTarget: path });
    try {
      const result = await invokeCommand<ChangeModelRootResult>('change_model_root', { newRoot: path });
      if (!(await readModelState(s, true))) {
        // The list could not be read again: the path box still shows where the models now are.
        const known = useSettingsPageStore.getState().modelState;
        if (known && typeof result?.model_root === 'string') setIfLive(s, { modelState: { ...known, model_root: result.model_root } });
      }
      const moved = Array.isArray(result?.moved_repositories) ? result.moved_repositories.length : 0;
      if (live(s)) toast.success(movedText(moved));
    } finally {
      setIfLive(s, { migrationTarget: null });
    }
  } catch (e) {
    failIfLive(s, e);
  } finally {
    running.delete('root');
  }
}

/** For tests: no session, nothing running. */
export function resetSettingsPage(): void {
  session += 1;
  entered = false;
  eventSeen = false;
  stateAsked = 0;
  stateShown = 0;
  running.clear();
  useSettingsPageStore.setState(initialState());
}
