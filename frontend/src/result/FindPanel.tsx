// The find panel with its replace row. The page owns the state; the panel shows it.
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';

export interface FindPanelProps {
  query: string;
  replacement: string;
  showReplace: boolean;
  current: number;
  count: number;
  replacing: boolean;
  /** Bumped whenever the panel is opened: the query field takes the focus with its text selected. */
  openCount: number;
  onQuery(q: string): void;
  onReplacement(r: string): void;
  onToggleReplace(): void;
  onStep(delta: 1 | -1): void;
  onReplace(): void;
  onReplaceAll(): void;
  onClose(): void;
}

export function FindPanel(p: FindPanelProps) {
  const { t } = useTranslation('transcription');
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, [p.openCount]);
  const none = p.count === 0;
  const btn = 'rounded px-2 py-1 text-xs hover:bg-tk-hover disabled:cursor-not-allowed disabled:opacity-40';
  return (
    <div className="absolute right-3 top-2 z-20 w-[360px] rounded-lg border border-tk-line bg-tk-surface p-2 shadow-lg" data-testid="find-panel">
      <div className="flex items-center gap-1">
        <button type="button" className={btn} aria-pressed={p.showReplace} onClick={p.onToggleReplace}
          title={t('find.toggleReplace')} aria-label={t('find.toggleReplace')}>⇄</button>
        <input
          ref={field}
          aria-label={t('find.label')}
          placeholder={t('find.placeholder')}
          value={p.query}
          onChange={(e) => p.onQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.nativeEvent.isComposing) return;
            if (e.key === 'Enter') {
              e.preventDefault();
              p.onStep(e.shiftKey ? -1 : 1);
            } else if (e.key === 'Escape') {
              e.preventDefault();
              p.onClose();
            }
          }}
          className="h-7 min-w-0 flex-1 rounded border border-tk-line bg-tk-canvas px-2 text-sm"
        />
        {p.query !== '' && (
          <span className="px-1 text-xs tabular-nums text-tk-muted" data-testid="find-counter">
            {none ? '0/0' : `${p.current + 1}/${p.count}`}
          </span>
        )}
        <button type="button" className={btn} disabled={none} onClick={() => p.onStep(-1)}
          title={t('find.previous')} aria-label={t('find.previous')}>↑</button>
        <button type="button" className={btn} disabled={none} onClick={() => p.onStep(1)}
          title={t('find.next')} aria-label={t('find.next')}>↓</button>
        <button type="button" className={btn} onClick={p.onClose} title={t('find.close')} aria-label={t('find.close')}>✕</button>
      </div>
      {p.showReplace && (
        <div className="mt-2 flex items-center gap-1">
          <input
            aria-label={t('find.replaceLabel')}
            placeholder={t('find.replacePlaceholder')}
            value={p.replacement}
            onChange={(e) => p.onReplacement(e.target.value)}
            onKeyDown={(e) => {
              if (e.nativeEvent.isComposing) return;
              if (e.key === 'Enter') {
                e.preventDefault();
                if (!none && !p.replacing) p.onReplace();
              } else if (e.key === 'Escape') {
                e.preventDefault();
                p.onClose();
              }
            }}
            className="h-7 min-w-0 flex-1 rounded border border-tk-line bg-tk-canvas px-2 text-sm"
          />
          <button type="button" className={btn} disabled={none || p.replacing} onClick={p.onReplace}>{t('find.replace')}</button>
          <button type="button" className={btn} disabled={none || p.replacing} onClick={p.onReplaceAll}>{t('find.replaceAll')}</button>
        </div>
      )}
    </div>
  );
}
