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
  // Sent before the first render, as the start-up order has it; its answer need not hold the render up.
  void syncTrayLabels();
  const router = createAppRouter('/');
  if (transport.kind === 'loopback') {
    // Browser tests and benchmarks drive the shell's services and the routes through these.
    (globalThis as Record<string, unknown>).__KV_TEST_HOOKS__ = {
      toast,
      setThemePreference,
      changeUiLanguage,
      navigate: (path: string) => router.navigate(path),
    };
  }
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <RouterProvider router={router} />
      <ReadySignal />
    </StrictMode>,
  );
}

void start();
