import { installTransport, mockTransport, type MockHandler, type MockTransport } from '../../src/bridge/bridge';
import { initTranslations, type UiLanguage } from '../../src/i18n';

/** Installs a fresh in-page transport with the given answers; plugin:log|log always succeeds. */
export function useMock(handlers: Record<string, MockHandler> = {}): MockTransport {
  const t = mockTransport({ 'plugin:log|log': () => null, ...handlers });
  installTransport(t);
  return t;
}

export async function translationsIn(language: UiLanguage): Promise<void> {
  await initTranslations(language);
}
