import { StrictMode, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { RouterProvider } from 'react-router';
import './styles.css';
import { currentTransport } from './bridge/bridge';
import {
  applyDocumentLanguage,
  changeUiLanguage,
  initTranslations,
  readStoredPreference,
  resolvePreference,
  syncTrayLabels,
} from './i18n';
import { createAppRouter } from './router';
import { toast } from './services/toast';
import { setThemePreference } from './theme/theme_store';

let readySignalled = false;

/** Tells the desktop shell, once, that the first screen is on the page. */
function ReadySignal() {
  useEffect(() => {
    if (readySignalled) return;
    readySignalled = true;
    const shell = (globalThis as { __KV__?: { ready?: () => void } }).__KV__;
    try {
      shell?.ready?.();
    } catch {
      // The shell's ready hook is only a signal; start-up goes on without it.
    }
  }, []);
  return null;
}

async function start(): Promise<void> {
  const transport = currentTransport();
  const preference = await readStoredPreference();
  const language = await resolvePreference(preference);
  await initTranslations(language);
  applyDocumentLanguage(language);
  await syncTrayLabels();
  if (transport.kind === 'loopback') {
    // Browser tests drive the shell's services through these.
    (globalThis as Record<string, unknown>).__KV_TEST_HOOKS__ = { toast, setThemePreference, changeUiLanguage };
  }
  const router = createAppRouter('/');
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <RouterProvider router={router} />
      <ReadySignal />
    </StrictMode>,
  );
}

void start();
