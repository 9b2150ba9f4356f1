// The export button and its menu of the three formats.
import { useEffect, useId, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Spinner } from '../components/Spinner';
import { EXPORT_FORMATS, type ExportFormat } from './formats';

export interface ExportMenuProps {
  disabled?: boolean;
  busy?: boolean;
  onChoose(format: ExportFormat): void;
  /** In a toolbar: an icon with this title instead of the text. */
  iconTitle?: string;
}

export function ExportMenu({ disabled = false, busy = false, onChoose, iconTitle }: ExportMenuProps) {
  const { t } = useTranslation('history');
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const id = useId();

  useEffect(() => {
    if (disabled || busy) setOpen(false);
  }, [disabled, busy]);

  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLButtonElement>('[role="menuitem"]')?.focus();
    const onDown = (e: PointerEvent | MouseEvent) => {
      const target = e.target as Node;
      if (!menu.current?.contains(target) && !button.current?.contains(target)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown, true);
    return () => document.removeEventListener('mousedown', onDown, true);
  }, [open]);

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };

  const label = busy ? t('export.exporting') : (iconTitle ?? t('export.button'));
  return (
    <div className="relative inline-block">
      <button
        ref={button}
        type="button"
        disabled={disabled || busy}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        title={iconTitle ?? undefined}
        aria-label={label}
        data-testid="export-button"
        onClick={() => setOpen((o) => !o)}
        className="inline-flex h-8 items-center gap-1 rounded-md border border-tk-line px-3 text-xs hover:bg-tk-hover disabled:cursor-not-allowed disabled:opacity-50"
      >
        {busy && <Spinner testId="export-spinner" />}
        {busy ? t('export.exporting') : iconTitle ? <span aria-hidden="true">⤓</span> : t('export.button')}
      </button>
      {open && (
        <div
          ref={menu}
          id={id}
          role="menu"
          className="absolute right-0 z-20 mt-1 w-44 rounded-md border border-tk-line bg-tk-surface py-1 shadow-lg"
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              close(true);
            }
          }}
          onBlur={(e) => {
            if (!menu.current?.contains(e.relatedTarget as Node | null) && e.relatedTarget !== button.current) setOpen(false);
          }}
        >
          {EXPORT_FORMATS.map((f) => (
            <button key={f} type="button" role="menuitem" data-format={f}
              className="block w-full px-3 py-2 text-left text-sm hover:bg-tk-hover"
              onClick={() => {
                close(true);
                onChoose(f);
              }}>
              {t(`export.${f}`)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
