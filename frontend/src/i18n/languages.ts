export const UI_LANGUAGES = ['en', 'zh-Hans', 'zh-Hant', 'ja', 'ko'] as const;
export type UiLanguage = (typeof UI_LANGUAGES)[number];

export const UI_LOCALE_PREFERENCES = ['system', ...UI_LANGUAGES] as const;
export type UiLocalePreference = (typeof UI_LOCALE_PREFERENCES)[number];

export const NAMESPACES = [
  'account',
  'ai',
  'byok',
  'common',
  'errors',
  'history',
  'mcp',
  'recording',
  'settings',
  'tasks',
  'transcription',
  'update',
] as const;
export type Namespace = (typeof NAMESPACES)[number];

export function isUiLocalePreference(value: unknown): value is UiLocalePreference {
  return typeof value === 'string' && (UI_LOCALE_PREFERENCES as readonly string[]).includes(value);
}

/** Maps a BCP 47 tag to one of the UI languages, or null. */
export function resolveUiLanguage(tag: string | null | undefined): UiLanguage | null {
  if (typeof tag !== 'string' || tag === '') return null;
  let locale: Intl.Locale;
  try {
    locale = new Intl.Locale(tag);
  } catch {
    return null;
  }
  const language = locale.language.toLowerCase();
  if (language === 'en' || language === 'ja' || language === 'ko') return language;
  if (language !== 'zh') return null;
  const script = locale.script?.toLowerCase();
  if (script === 'hant') return 'zh-Hant';
  if (script === 'hans') return 'zh-Hans';
  if (script) return null;
  const region = locale.region?.toUpperCase();
  return region === 'TW' || region === 'HK' || region === 'MO' ? 'zh-Hant' : 'zh-Hans';
}
