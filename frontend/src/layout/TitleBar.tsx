import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorMessage } from '../services/command';
import { APP_EVENTS, useEventListener } from '../services/events';
import { logWarn } from '../services/log';
import { windowOps } from '../services/platform';
import { icons } from './icons';
import { toggleSidebar, useLayoutStore } from './layout_store';

function windowAction(run: () => Promise<unknown>): void {
  run().catch((e) => logWarn('[app][ui] window_action_failed', { error: errorMessage(e) }));
}

const isLinux = typeof navigator !== 'undefined' && /Linux/i.test(navigator.userAgent);

export function TitleBar() {
  const { t } = useTranslation('common');
  const expanded = useLayoutStore((s) => s.isSidebarExpanded);
  const [maximized, setMaximized] = useState(false);

  const readMaximized = useCallback(() => {
    windowOps
      .isMaximized()
      .then((m) => setMaximized(m === true))
      .catch((e) => logWarn('[app][ui] window_action_failed', { error: errorMessage(e) }));
  }, []);

  useEffect(readMaximized, [readMaximized]);
  useEventListener(APP_EVENTS.windowResized, readMaximized);

  useEffect(() => {
    if (!isLinux) return;
    document.documentElement.dataset.windowCorners = maximized ? 'square' : 'rounded';
  }, [maximized]);

  const button = 'flex h-[38px] w-11 items-center justify-center text-tk-muted hover:bg-tk-hover';
  return (
    <header
      className="flex h-[38px] shrink-0 select-none items-center border-b border-tk-line bg-tk-surface"
      data-drag-region
      onMouseDown={(e) => {
        if (e.button === 0 && e.target === e.currentTarget) windowAction(windowOps.startDragging);
      }}
      onDoubleClick={(e) => {
        if (e.target === e.currentTarget) windowAction(windowOps.toggleMaximize);
      }}
    >
      <button
        type="button"
        className={button}
        title={expanded ? t('window.collapseNavigation') : t('window.expandNavigation')}
        aria-label={expanded ? t('window.collapseNavigation') : t('window.expandNavigation')}
        onClick={toggleSidebar}
      >
        {icons.sidebar}
      </button>
      <span className="pointer-events-none px-2 text-sm font-medium text-tk-fg">{t('appName')}</span>
      <div className="flex-1 self-stretch" data-drag-region
        onMouseDown={(e) => e.button === 0 && windowAction(windowOps.startDragging)}
        onDoubleClick={() => windowAction(windowOps.toggleMaximize)} />
      <button type="button" className={button} title={t('window.minimize')} aria-label={t('window.minimize')}
        onClick={() => windowAction(windowOps.minimize)}>
        {icons.minimize}
      </button>
      <button type="button" className={button}
        title={maximized ? t('window.restore') : t('window.maximize')}
        aria-label={maximized ? t('window.restore') : t('window.maximize')}
        onClick={() => windowAction(async () => { await windowOps.toggleMaximize(); readMaximized(); })}>
        {maximized ? icons.restore : icons.maximize}
      </button>
      <button type="button" className={`${button} hover:bg-tk-danger hover:text-white`} title={t('window.close')}
        aria-label={t('window.close')} onClick={() => windowAction(windowOps.close)}>
        {icons.close}
      </button>
    </header>
  );
}
