import { create } from 'zustand';
import { errorMessage, invokeCommand } from '../services/command';
import { logWarn } from '../services/log';
import { windowOps } from '../services/platform';

export type ThemePreference = 'system' | 'light' | 'dark';
export type ResolvedTheme = 'light' | 'dark';

interface ThemeState {
  preference: ThemePreference;
  resolvedTheme: ResolvedTheme;
  ready: boolean;
  saving: boolean;
}

export const useThemeStore = create<ThemeState>(() => ({
  preference: 'system',
  resolvedTheme: 'light',
  ready: false,
  saving: false,
}));

/** The canvas colour of each theme, sent to the window as its background. */
export const CANVAS_RGB: Record<ResolvedTheme, readonly [number, number, number]> = {
  light: [240, 242, 244],
  dark: [21, 23, 25],
};

const DARK_QUERY = '(prefers-color-scheme: dark)';

function osPrefersDark(): boolean {
  return typeof matchMedia === 'function' && matchMedia(DARK_QUERY).matches;
}

function isThemePreference(v: unknown): v is ThemePreference {
  return v === 'system' || v === 'light' || v === 'dark';
}

export function resolveTheme(preference: ThemePreference, prefersDark: boolean): ResolvedTheme {
  if (preference === 'system') return prefersDark ? 'dark' : 'light';
  return preference;
}

/** Step one: resolve and set the document's data-theme. */
function applyDocumentTheme(): ResolvedTheme {
  const resolved = resolveTheme(useThemeStore.getState().preference, osPrefersDark());
  document.documentElement.dataset.theme = resolved;
  useThemeStore.setState({ resolvedTheme: resolved });
  return resolved;
}

/** Step two: the window's own theme and background colour. */
async function syncWindowTheme(resolved: ResolvedTheme): Promise<void> {
  const preference = useThemeStore.getState().preference;
  await Promise.all([
    windowOps
      .setTheme(preference === 'system' ? null : preference)
      .catch((e) => logWarn('[app][ui] window_theme_sync_failed', { error: errorMessage(e) })),
    windowOps
      .setBackgroundColor(CANVAS_RGB[resolved])
      .catch((e) =>
        logWarn('[app][ui] window_background_sync_failed', { theme: resolved, error: errorMessage(e) }),
      ),
  ]);
}

async function applyTheme(): Promise<void> {
  await syncWindowTheme(applyDocumentTheme());
}

let mediaQuery: MediaQueryList | null = null;
const onOsSchemeChange = () => {
  if (useThemeStore.getState().preference === 'system') void applyTheme();
};

/** Run once when the layout mounts; resolves when the theme is ready. */
export async function startTheme(): Promise<void> {
  applyDocumentTheme();
  try {
    const stored = await invokeCommand<unknown>('get_ui_theme');
    if (isThemePreference(stored)) useThemeStore.setState({ preference: stored });
  } catch (e) {
    logWarn('[settings][ui] ui_theme_read_failed', { error: errorMessage(e) });
  }
  await applyTheme();
  useThemeStore.setState({ ready: true });
  if (!mediaQuery && typeof matchMedia === 'function') {
    mediaQuery = matchMedia(DARK_QUERY);
    mediaQuery.addEventListener('change', onOsSchemeChange);
  }
}

/** Saves and applies a new preference; refused until ready and while a save runs. */
export async function setThemePreference(preference: ThemePreference): Promise<void> {
  const { ready, saving } = useThemeStore.getState();
  if (!ready || saving) return;
  useThemeStore.setState({ saving: true });
  try {
    const stored = await invokeCommand<unknown>('set_ui_theme', { uiTheme: preference });
    useThemeStore.setState({ preference: isThemePreference(stored) ? stored : preference });
    await applyTheme();
  } finally {
    useThemeStore.setState({ saving: false });
  }
}
