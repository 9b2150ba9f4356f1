// The update dialog: what the pending release is, its notes, why it cannot install yet, the
// download's progress and the buttons. Loaded lazily and mounted once by the layout; its mount
// starts the start-up check.
import { useEffect, useId, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../components/Button';
import { focusFirst, trapTab } from '../components/focus';
import { currentLocale } from '../i18n';
import { formatBytes, formatPercent } from '../services/format';
import { useTranscriptionStore } from '../stores/transcription_store';
import { noteLines, useUpdateStore, type UpdateProgress } from './update_store';

const dateFormats = new Map<string, Intl.DateTimeFormat>();

/** The release date in the language's default date form; the raw text when it is not a date. */
export function releaseDateText(date: string, locale: string = currentLocale()): string {
  const d = new Date(date);
  if (Number.isNaN(d.getTime())) return date;
  let f = dateFormats.get(locale);
  if (!f) {
    f = new Intl.DateTimeFormat(locale);
    dateFormats.set(locale, f);
  }
  return f.format(d);
}

/** What stands at the right of "downloading": the percentage, else the amount so far. */
export function progressText(progress: UpdateProgress | null): string {
  if (!progress) return formatPercent(0);
  if (progress.percent !== null) return formatPercent(progress.percent);
  return formatBytes(progress.downloadedBytes);
}

function Icon({ ready }: { ready: boolean }) {
  return (
    <svg viewBox="0 0 24 24" className="h-5 w-5" fill="none" stroke="currentColor" strokeWidth={2} aria-hidden="true">
      {ready ? <path d="M5 12.5l4.5 4.5L19 7.5" /> : <path d="M12 4v11m0 0l-4.5-4.5M12 15l4.5-4.5M5 19h14" />}
    </svg>
  );
}

function Spinner() {
  return (
    <span
      className="inline-block h-3.5 w-3.5 animate-spin rounded-full border-2 border-current border-t-transparent"
      aria-hidden="true"
    />
  );
}

export default function AppUpdateGuard() {
  const { t } = useTranslation('update');
  const update = useUpdateStore((s) => s.update);
  const phase = useUpdateStore((s) => s.phase);
  const open = useUpdateStore((s) => s.isDialogOpen);
  const progress = useUpdateStore((s) => s.progress);
  const error = useUpdateStore((s) => s.error);
  const taskCount = useTranscriptionStore((s) => s.activeTasks.length);
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const shown = open && update !== null;
  const downloading = phase === 'downloading';
  const ready = phase === 'ready';

  useEffect(() => {
    void useUpdateStore.getState().checkOnStartup();
  }, []);

  useEffect(() => {
    if (!shown) return;
    const previous = document.activeElement as HTMLElement | null;
    if (box.current) focusFirst(box.current);
    const onKey = (e: KeyboardEvent) => {
      if (!box.current) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        if (useUpdateStore.getState().phase !== 'downloading') void useUpdateStore.getState().dismissDialog();
        return;
      }
      trapTab(box.current, e);
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (previous && typeof previous.focus === 'function' && previous.isConnected) previous.focus();
    };
  }, [shown]);

  if (!shown || !update) return null;
  const lines = noteLines(update.body);
  const dismiss = () => void useUpdateStore.getState().dismissDialog();
  const barWidth = progress?.percent ?? (progress ? 10 : 0);

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-tk-overlay p-4" data-testid="update-backdrop">
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        data-testid="update-dialog"
        data-phase={phase}
        className="w-full max-w-[520px] rounded-lg bg-tk-surface p-5 text-tk-fg shadow-xl outline-none"
      >
        <div className="flex items-start gap-3">
          <span className={`mt-0.5 ${ready ? 'text-tk-success' : 'text-tk-primary'}`} data-testid="update-icon" data-icon={ready ? 'check' : 'download'}>
            <Icon ready={ready} />
          </span>
          <div className="min-w-0 flex-1">
            <p className="text-xs text-tk-muted">{t('title')}</p>
            <h2 id={titleId} className="text-base font-semibold" data-testid="update-new-version">
              {t('newVersion', { version: update.version })}
            </h2>
            <p className="text-xs text-tk-muted" data-testid="update-current-version">
              {t('currentVersion', { version: update.currentVersion })}
              {update.date ? ` · ${releaseDateText(update.date)}` : ''}
            </p>
          </div>
          {!downloading && (
            <button
              type="button"
              aria-label={t('close')}
              title={t('close')}
              onClick={dismiss}
              className="rounded p-1 text-tk-muted hover:bg-tk-hover"
              data-testid="update-close"
            >
              ✕
            </button>
          )}
        </div>

        <div className="mt-4 space-y-3 text-sm">
          {lines.length > 0 ? (
            <div className="max-h-52 overflow-y-auto rounded-md border border-tk-line p-3" data-testid="update-notes">
              <p className="font-semibold">{lines[0]}</p>
              {lines.length > 1 && (
                <ul className="mt-1 list-disc space-y-0.5 pl-5">
                  {lines.slice(1).map((line, i) => (
                    <li key={i}>{line}</li>
                  ))}
                </ul>
              )}
            </div>
          ) : (
            !downloading && !ready && <p data-testid="update-ready-to-install">{t('readyToInstall')}</p>
          )}

          {taskCount > 0 && !ready && (
            <p className="rounded-md bg-tk-amber/10 p-2 text-tk-amber" data-testid="update-active-tasks">
              {t('activeTasks', { count: taskCount })}
            </p>
          )}

          {downloading && (
            <div data-testid="update-progress">
              <div className="flex items-center justify-between text-xs">
                <span>{t('downloading')}</span>
                <span data-testid="update-progress-text">{progressText(progress)}</span>
              </div>
              <div className="mt-1 h-1.5 overflow-hidden rounded bg-tk-line">
                <div
                  className="h-full rounded bg-tk-primary"
                  style={{ width: `${barWidth}%` }}
                  data-testid="update-progress-bar"
                />
              </div>
            </div>
          )}

          {ready && (
            <p className="rounded-md bg-tk-success/10 p-2 text-tk-success" data-testid="update-installed">
              {t('installed')}
            </p>
          )}
          {error && (
            <p className="rounded-md bg-tk-danger/10 p-2 text-tk-danger" role="alert" data-testid="update-error">
              {error}
            </p>
          )}
        </div>

        <div className="mt-5 flex justify-end gap-2">
          {!ready && (
            <Button variant="secondary" disabled={downloading} onClick={dismiss} data-testid="update-later">
              {t('later')}
            </Button>
          )}
          {ready ? (
            <Button onClick={() => void useUpdateStore.getState().relaunch()} data-testid="update-restart">
              {t('restart')}
            </Button>
          ) : (
            <Button
              disabled={downloading}
              onClick={() => void useUpdateStore.getState().downloadAndInstall()}
              data-testid="update-install"
            >
              {downloading && <Spinner />}
              {downloading ? t('updating') : t('installNow')}
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
