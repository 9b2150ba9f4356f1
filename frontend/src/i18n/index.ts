import { initReactI18next } from 'react-i18next';
import type { Resource } from 'i18next';
import { i18n } from './instance';
import {
  NAMESPACES,
  UI_LANGUAGES,
  isUiLocalePreference,
  resolveUiLanguage,
  type UiLanguage,
  type UiLocalePreference,
} from './languages';
import { errorMessage, invokeCommand } from '../services/command';
import { osLocale } from '../services/platform';
import { logWarn } from '../services/log';

export { i18n } from './instance';
export * from './languages';

const files = import.meta.glob<{ default: Record<string, unknown> }>('./locales/*/*.json', {
  eager: true,
});

/** Every language's namespaces, all in the main bundle. */
export const resources: Resource = (() => {
  const out: Resource = {};
  for (const [path, mod] of Object.entries(files)) {
    const m = /\.\/locales\/([^/]+)\/([^/]+)\.json$/.exec(path);
    if (!m) continue;
    const [, lang, ns] = m;
    (out[lang] ??= {})[ns] = mod.default;
  }
  return out;
})();

export async function initTranslations(language: UiLanguage): Promise<void> {
  if (i18n.isInitialized === true) {
    await i18n.changeLanguage(language);
    return;
  }
  await i18n.use(initReactI18next).init({
    resources,
    lng: language,
    fallbackLng: 'en',
    supportedLngs: [...UI_LANGUAGES],
    ns: [...NAMESPACES],
    defaultNS: 'common',
    interpolation: { escapeValue: false },
    returnEmptyString: false,
    initAsync: false,
    showSupportNotice: false,
  });
}

/** The language in use; "en" when it maps to none. */
export function currentLocale(): UiLanguage {
  return resolveUiLanguage(i18n.language) ?? 'en';
}

/** Maps a preference to a language; "system" asks the OS. */
export async function resolvePreference(preference: UiLocalePreference): Promise<UiLanguage> {
  if (preference !== 'system') return preference;
  try {
    return resolveUiLanguage(await osLocale()) ?? 'en';
  } catch (e) {
    logWarn('[settings][ui] system_locale_read_failed', { error: errorMessage(e) });
    return 'en';
  }
}

/** The stored preference; anything outside the allowed values, or a failed read, is "system". */
export async function readStoredPreference(): Promise<UiLocalePreference> {
  try {
    const stored = await invokeCommand<unknown>('get_ui_locale');
    return isUiLocalePreference(stored) ? stored : 'system';
  } catch (e) {
    logWarn('[settings][ui] ui_locale_read_failed', { error: errorMessage(e) });
    return 'system';
  }
}

export function applyDocumentLanguage(language: UiLanguage): void {
  document.documentElement.lang = language;
  document.title = i18n.t('appName', { ns: 'common' });
}

export async function syncTrayLabels(): Promise<void> {
  try {
    await invokeCommand('set_tray_menu_labels', {
      mainWindow: i18n.t('tray.mainWindow', { ns: 'common' }),
      quit: i18n.t('tray.quit', { ns: 'common' }),
    });
  } catch (e) {
    logWarn('[app][ui] tray_labels_sync_failed', { error: errorMessage(e) });
  }
}

/** Switches the UI to a preference; returns the language now in use. */
export async function changeUiLanguage(preference: UiLocalePreference): Promise<UiLanguage> {
  const language = await resolvePreference(preference);
  await initTranslations(language);
  applyDocumentLanguage(language);
  await syncTrayLabels();
  return language;
}
