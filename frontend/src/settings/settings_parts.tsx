// The building blocks of the settings page: cards of rows, rows that open a page or a dialog,
// the path box with its two buttons, and the overlay of a model-folder move.
import { useLayoutEffect, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Outlet } from 'react-router';
import { Button } from '../components/Button';
import { Spinner } from '../components/Spinner';
import { icons } from '../layout/icons';
import { enterSettingsPage, useSettingsPageStore } from './settings_state';

/** The element of the "/settings" route: its state lives as long as this shows. */
export function SettingsRoute() {
  // Before the first paint, so a page never shows the state of an earlier visit.
  useLayoutEffect(() => enterSettingsPage(), []);
  return (
    <>
      <Outlet />
      <MigrationOverlay />
    </>
  );
}

export function SettingsCard({ children, testId }: { children: ReactNode; testId?: string }) {
  return (
    <div className="divide-y divide-tk-line rounded-lg border border-tk-line bg-tk-surface" data-testid={testId}>
      {children}
    </div>
  );
}

export function SettingRow({ title, children, testId }: { title: string; children?: ReactNode; testId?: string }) {
  return (
    <div className="flex min-h-14 items-center gap-4 px-4 py-3" data-testid={testId}>
      <span className="min-w-0 flex-1 text-sm">{title}</span>
      {children}
    </div>
  );
}

/** A row that is one button: it opens a page or a dialog. */
export function LinkRow({ title, onClick, testId }: { title: string; onClick: () => void; testId?: string }) {
  return (
    <button
      type="button"
      onClick={onClick}
      data-testid={testId}
      className="flex min-h-14 w-full items-center gap-4 px-4 py-3 text-left text-sm hover:bg-tk-hover"
    >
      <span className="min-w-0 flex-1">{title}</span>
      <span className="text-tk-muted">{icons.chevron}</span>
    </button>
  );
}

export interface PathBoxProps {
  path: string | null;
  /** Shown while the path is not known. */
  placeholder: string;
  onOpen: () => void;
  onChange: () => void;
  changeDisabled?: boolean;
  testId?: string;
}

/** A folder path (full path as tooltip), an open-folder button and "Change": 320 px together. */
export function PathBox({ path, placeholder, onOpen, onChange, changeDisabled, testId }: PathBoxProps) {
  const { t } = useTranslation('settings');
  return (
    <div className="flex w-[320px] shrink-0 items-center gap-2" data-testid={testId}>
      <span
        className="h-8 min-w-0 flex-1 truncate rounded-md border border-tk-line bg-tk-canvas px-2 text-xs leading-8 text-tk-muted"
        title={path ?? undefined}
        data-testid="path-text"
      >
        {path ?? placeholder}
      </span>
      <button
        type="button"
        aria-label={t('folder.open')}
        title={t('folder.open')}
        disabled={path === null}
        onClick={onOpen}
        className="rounded-md p-1.5 text-tk-muted hover:bg-tk-hover disabled:cursor-not-allowed disabled:opacity-50"
      >
        {icons.folder}
      </button>
      <Button variant="secondary" size="sm" disabled={changeDisabled} onClick={onChange}>
        {t('folder.change')}
      </Button>
    </div>
  );
}

/** While the model folder moves: a dimmed layer over the whole window. */
export function MigrationOverlay() {
  const { t } = useTranslation('settings');
  const target = useSettingsPageStore((s) => s.migrationTarget);
  if (target === null) return null;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-tk-overlay" data-testid="migration-overlay">
      <div role="alertdialog" aria-modal="true" aria-label={t('storage.moving')}
        className="flex w-full max-w-md flex-col items-center gap-3 rounded-lg bg-tk-surface p-6 text-center shadow-xl">
        <span className="text-tk-primary"><Spinner size={28} /></span>
        <h2 className="text-base font-semibold">{t('storage.moving')}</h2>
        <p className="text-sm text-tk-muted">{t('storage.movingText')}</p>
        <p className="w-full truncate text-xs text-tk-muted" title={target} data-testid="migration-target">{target}</p>
      </div>
    </div>
  );
}
