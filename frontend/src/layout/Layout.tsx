import { lazy, Suspense, useEffect, useLayoutEffect, useRef, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { Outlet, useLocation } from 'react-router';
import { ToastHost } from '../components/Toast';
import { FileDropTarget } from '../import/file_drop';
import { ModelStatusItem } from '../model/ModelStatusItem';
import { handleExitRequest } from '../recording/live_actions';
import { startLiveRecordingStore } from '../stores/live_recording_store';
import { setupModelPreparation } from '../stores/model_preparation_store';
import { startTranscriptionStore } from '../stores/transcription_store';
import { errorMessage } from '../services/command';
import { APP_EVENTS, useEventListener } from '../services/events';
import { logInfo, logWarn } from '../services/log';
import { windowOps } from '../services/platform';
import { toast } from '../services/toast';
import { startTheme, useThemeStore } from '../theme/theme_store';
import { useLayoutStore } from './layout_store';
import { Navigation } from './Navigation';
import { TitleBar } from './TitleBar';

const RESULT_PAGE = /^\/history\/[^/]+$/;

// The update dialog, loaded after the first paint; its mount starts the start-up check.
const AppUpdateGuard = lazy(() => import('../update/AppUpdateGuard'));

let themeStarted = false;

/** Shows and focuses the hidden main window once, after the theme is ready. */
function useShowWindowWhenThemed(): void {
  const ready = useThemeStore((s) => s.ready);
  const shown = useRef(false);
  useEffect(() => {
    if (!themeStarted) {
      themeStarted = true;
      void startTheme();
    }
  }, []);
  useEffect(() => {
    if (!ready || shown.current) return;
    shown.current = true;
    (async () => {
      try {
        await windowOps.show();
        await windowOps.setFocus();
        logInfo('[app][ui] window_shown');
      } catch (e) {
        logWarn('[app][ui] window_show_failed', { error: errorMessage(e) });
      }
    })();
  }, [ready]);
}

/** While a result page is open the navigation collapses; its former state returns afterwards. */
function useCollapseOnResultPage(): void {
  const { pathname } = useLocation();
  const saved = useRef<boolean | null>(null);
  const onResult = RESULT_PAGE.test(pathname);
  useEffect(() => {
    if (onResult && saved.current === null) {
      saved.current = useLayoutStore.getState().isSidebarExpanded;
      useLayoutStore.setState({ isSidebarExpanded: false });
    } else if (!onResult && saved.current !== null) {
      useLayoutStore.setState({ isSidebarExpanded: saved.current });
      saved.current = null;
    }
  }, [onResult]);
}

/** The stores that live as long as the layout: tasks and history, live recording, the default model. */
function useAreaStores(): void {
  useEffect(() => startTranscriptionStore(), []);
  useEffect(() => startLiveRecordingStore(() => void handleExitRequest()), []);
  useEffect(() => setupModelPreparation(), []);
}

/**
 * Names picked in a dialog or dropped that the shell could not hand over (not UTF-8 text) were
 * left out of the answer or the drop; the user is told which, in their escaped form.
 */
function usePathsRefusedNotice(): void {
  const { t } = useTranslation('common');
  useEventListener<{ paths?: unknown } | null>(APP_EVENTS.pathsRefused, (p) => {
    const paths = Array.isArray(p?.paths) ? p.paths.filter((x): x is string => typeof x === 'string') : [];
    if (paths.length > 0) toast.error(t('pathsRefused', { paths: paths.join(', ') }));
  });
}

/**
 * The page area is one scroller for every page: a page opened starts at its top, never at the
 * offset the page before it was left at. Before the paint, so the old offset is never shown.
 */
function usePageStartsAtTop(): RefObject<HTMLElement | null> {
  const { pathname } = useLocation();
  const scroller = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [pathname]);
  return scroller;
}

export function Layout() {
  const scroller = usePageStartsAtTop();
  useShowWindowWhenThemed();
  usePathsRefusedNotice();
  useCollapseOnResultPage();
  useAreaStores();
  return (
    <div className="flex h-full flex-col bg-tk-canvas text-tk-fg">
      <TitleBar />
      <div className="flex min-h-0 flex-1">
        <Navigation modelStatus={<ModelStatusItem />} />
        <main ref={scroller} className="min-w-0 flex-1 overflow-auto" data-page-scroller>
          <Suspense fallback={null}>
            <Outlet />
          </Suspense>
        </main>
      </div>
      <FileDropTarget />
      <Suspense fallback={null}>
        <AppUpdateGuard />
      </Suspense>
      <ToastHost />
    </div>
  );
}
