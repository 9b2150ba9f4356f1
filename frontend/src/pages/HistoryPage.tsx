import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { FileKindIcon } from '../components/FileKindIcon';
import { Spinner } from '../components/Spinner';
import { ExportMenu } from '../export/ExportMenu';
import type { ExportFormat } from '../export/formats';
import { deleteRecords, exportRecords } from '../history/history_actions';
import {
  committedPage,
  isSearching,
  pageCount,
  pageRows,
  saveReturnPosition,
  shownRecords,
  takeReturnPosition,
  type SearchAnswer,
} from '../history/history_view';
import { currentLocale } from '../i18n';
import { icons } from '../layout/icons';
import { errorText, invokeCommand } from '../services/command';
import { toast } from '../services/toast';
import { useTranscriptionStore } from '../stores/transcription_store';
import { completionTimeFull } from '../transcript/time_format';
import type { HistoryRecord } from '../transcript/types';

const SEARCH_DELAY_MS = 200;
// Checkbox, name, completion time (a quarter), actions. Grid rows, so that rows off screen
// skip layout and paint (content-visibility).
const GRID = 'grid grid-cols-[2.5rem_minmax(0,1fr)_25%_7rem] items-center';

/** search_history 200 ms after the last change of the query or the list; overtaken answers are dropped. */
function useSearch(query: string, history: readonly HistoryRecord[]): SearchAnswer | null {
  const [answer, setAnswer] = useState<SearchAnswer | null>(null);
  const calls = useRef(0);
  useEffect(() => {
    calls.current += 1;
    const n = calls.current;
    if (query === '') return;
    const timer = setTimeout(() => {
      invokeCommand<string[]>('search_history', { query })
        .then((ids) => n === calls.current && setAnswer({ query, ids: new Set(ids) }))
        .catch((e) => {
          if (n !== calls.current) return;
          setAnswer({ query, ids: new Set() });
          toast.error(errorText(e));
        });
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, history]);
  return answer;
}

interface RowProps {
  record: HistoryRecord;
  selected: boolean;
  anySelected: boolean;
  editing: boolean;
  savingRename: boolean;
  locked: boolean;
  checkboxDisabled: boolean;
  onRow(r: HistoryRecord): void;
  onToggle(id: string): void;
  onStartRename(id: string): void;
  onSaveRename(r: HistoryRecord, name: string): void;
  onCancelRename(): void;
  onDelete(id: string): void;
}

function RenameEditor({ record, saving, onSave, onCancel }: {
  record: HistoryRecord;
  saving: boolean;
  onSave(name: string): void;
  onCancel(): void;
}) {
  const { t } = useTranslation('history');
  const [name, setName] = useState(record.file_name);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const keep = (e: React.MouseEvent) => e.preventDefault(); // the field keeps the focus
  return (
    <span className="flex items-center gap-1" onClick={(e) => e.stopPropagation()}>
      <input ref={field} value={name} disabled={saving} aria-label={t('renameField')}
        onChange={(e) => setName(e.target.value)}
        onBlur={() => !saving && onSave(name)}
        onKeyDown={(e) => {
          if (e.nativeEvent.isComposing) return;
          if (e.key === 'Enter') {
            e.preventDefault();
            onSave(name);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            if (!saving) onCancel();
          }
        }}
        className="h-7 min-w-0 flex-1 rounded border border-tk-line bg-tk-canvas px-2 text-sm" />
      <button type="button" disabled={saving} onMouseDown={keep} onClick={() => onSave(name)}
        title={t('saveRename')} aria-label={t('saveRename')} className="rounded px-1 hover:bg-tk-hover">✓</button>
      <button type="button" disabled={saving} onMouseDown={keep} onClick={() => !saving && onCancel()}
        title={t('cancelRename')} aria-label={t('cancelRename')} className="rounded px-1 hover:bg-tk-hover">✕</button>
    </span>
  );
}

const HistoryRow = memo(function HistoryRow(p: RowProps) {
  const { t } = useTranslation('history');
  const r = p.record;
  return (
    <div role="row" className={`${GRID} group cursor-pointer border-t border-tk-line hover:bg-tk-hover [contain-intrinsic-size:auto_2.75rem] [content-visibility:auto]`}
      data-testid="history-row" data-task-id={r.task_id} onClick={() => p.onRow(r)}>
      <div role="cell" className="px-3 py-2" onClick={(e) => e.stopPropagation()}>
        <input type="checkbox" aria-label={t('selectRow', { name: r.file_name })} checked={p.selected}
          disabled={p.checkboxDisabled} onChange={() => p.onToggle(r.task_id)} />
      </div>
      <div role="cell" className="min-w-0 px-3 py-2 text-sm">
        {p.editing ? (
          <RenameEditor record={r} saving={p.savingRename} onSave={(n) => p.onSaveRename(r, n)} onCancel={p.onCancelRename} />
        ) : (
          <span className="flex items-center gap-2">
            <FileKindIcon kind={r.file_kind} />
            <span className="truncate" title={r.file_name} data-testid="history-name">{r.file_name}</span>
          </span>
        )}
      </div>
      <div role="cell" className="px-3 py-2 text-xs tabular-nums text-tk-muted">{completionTimeFull(r.completed_at_ms, currentLocale())}</div>
      <div role="cell" className="px-3 py-2 text-right" onClick={(e) => e.stopPropagation()}>
        {!p.anySelected && !p.editing && (
          <span className="inline-flex gap-1 opacity-0 focus-within:opacity-100 group-hover:opacity-100">
            <button type="button" disabled={p.locked} onClick={() => p.onStartRename(r.task_id)} title={t('rename')} aria-label={t('rename')}
              className="inline-flex items-center rounded px-1 py-0.5 hover:bg-tk-hover disabled:opacity-40">{icons.pencil}</button>
            <button type="button" disabled={p.locked} onClick={() => p.onDelete(r.task_id)} title={t('delete')} aria-label={t('delete')}
              className="inline-flex items-center rounded px-1 py-0.5 hover:bg-tk-hover disabled:opacity-40">{icons.trash}</button>
          </span>
        )}
      </div>
    </div>
  );
});

function Pager({ page, count, disabled, onPage }: { page: number; count: number; disabled: boolean; onPage(p: number): void }) {
  const { t } = useTranslation('history');
  const [text, setText] = useState(String(page));
  useEffect(() => setText(String(page)), [page]);
  const commit = () => {
    const target = committedPage(text, page, count);
    if (target === null) setText(String(page));
    else onPage(target);
  };
  const btn = 'rounded px-2 py-1 text-sm hover:bg-tk-hover disabled:cursor-not-allowed disabled:opacity-40';
  return (
    <div className="flex items-center justify-end gap-2 px-3 py-2 text-sm" data-testid="pager">
      <button type="button" className={btn} disabled={disabled || page <= 1} onClick={() => onPage(page - 1)}
        title={t('previousPage')} aria-label={t('previousPage')}>‹</button>
      <input aria-label={t('pageField')} value={text} disabled={disabled} inputMode="numeric"
        className="h-7 w-12 rounded border border-tk-line bg-tk-canvas text-center"
        onFocus={(e) => e.target.select()}
        onChange={(e) => setText(e.target.value.replace(/\D+/g, ''))}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
          else if (e.key === 'Escape') setText(String(page));
        }} />
      <span data-testid="page-count">/ {count}</span>
      <button type="button" className={btn} disabled={disabled || page >= count} onClick={() => onPage(page + 1)}
        title={t('nextPage')} aria-label={t('nextPage')}>›</button>
    </div>
  );
}

export default function HistoryPage() {
  const { t } = useTranslation('history');
  const navigate = useNavigate();
  const history = useTranscriptionStore((s) => s.history);
  const [returning] = useState(takeReturnPosition);
  const [searchText, setSearchText] = useState('');
  const query = searchText.trim();
  const answer = useSearch(query, history);
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const [page, setPage] = useState(returning?.page ?? 1);
  const [editing, setEditing] = useState<string | null>(null);
  const [renameSaving, setRenameSaving] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const busy = useRef(false);
  const scroller = useRef<HTMLDivElement>(null);

  const shown = useMemo(() => shownRecords(history, query, answer), [history, query, answer]);
  const searching = isSearching(query, answer);
  const count = pageCount(shown.length);
  const { page: shownPage, rows } = pageRows(shown, page);
  const selectedShown = useMemo(() => shown.filter((r) => selection.has(r.task_id)), [shown, selection]);
  const anySelected = selectedShown.length > 0;
  const locked = exporting || deleting || renameSaving !== null;

  useLayoutEffect(() => {
    if (returning && scroller.current) scroller.current.scrollTop = returning.scrollTop;
  }, [returning]);

  const goTo = (p: number) => {
    setPage(p);
    if (scroller.current) scroller.current.scrollTop = 0;
  };

  const onRow = (r: HistoryRecord) => {
    if (exporting || deleting || editing === r.task_id) return;
    if (anySelected) {
      if (!searching) toggle(r.task_id);
      return;
    }
    saveReturnPosition(shownPage, scroller.current?.scrollTop ?? 0);
    navigate(`/history/${encodeURIComponent(r.task_id)}`, { state: { from: '/history' } });
  };
  const toggle = (id: string) =>
    setSelection((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const pageAllSelected = rows.length > 0 && rows.every((r) => selection.has(r.task_id));
  const pageSomeSelected = rows.some((r) => selection.has(r.task_id));
  const togglePage = () =>
    setSelection((s) => {
      const next = new Set(s);
      for (const r of rows) {
        if (pageAllSelected) next.delete(r.task_id);
        else next.add(r.task_id);
      }
      return next;
    });

  const saveRename = async (r: HistoryRecord, edited: string) => {
    if (renameSaving !== null) return;
    const name = edited.trim();
    if (name === '') {
      toast.error(t('renameEmpty'));
      return;
    }
    if (name === r.file_name) {
      setEditing(null);
      return;
    }
    toast.dismiss();
    setRenameSaving(r.task_id);
    try {
      await invokeCommand('rename_history_record', { taskId: r.task_id, fileName: name });
      useTranscriptionStore.getState().renameHistoryRecord(r.task_id, name);
      setEditing(null);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setRenameSaving(null);
    }
  };

  const runDelete = async (ids: string[]) => {
    if (busy.current || renameSaving !== null || ids.length === 0) return;
    busy.current = true;
    setDeleting(true);
    toast.dismiss();
    try {
      const deleted = new Set(await deleteRecords(ids));
      setSelection((s) => new Set([...s].filter((id) => !deleted.has(id))));
    } finally {
      busy.current = false;
      setDeleting(false);
    }
  };

  const runExport = async (format: ExportFormat) => {
    if (busy.current || renameSaving !== null || selectedShown.length === 0) return;
    busy.current = true;
    setExporting(true);
    toast.dismiss();
    try {
      const exported = new Set(await exportRecords(selectedShown, format));
      setSelection((s) => new Set([...s].filter((id) => !exported.has(id))));
    } finally {
      busy.current = false;
      setExporting(false);
    }
  };

  if (history.length === 0) {
    return (
      <section className="flex h-full flex-col items-center justify-center gap-3 text-tk-muted" data-page="history">
        <span className="[&>svg]:size-12" aria-hidden="true">{icons.history}</span>
        <p className="text-sm" data-testid="history-empty">{t('empty')}</p>
      </section>
    );
  }

  const checkboxDisabled = exporting || deleting || searching;
  return (
    <section className="flex h-full flex-col p-4" data-page="history">
      <div className="mb-3 flex items-center gap-3">
        <span className="text-sm text-tk-muted" data-testid="selected-count">
          {anySelected ? t('selected', { count: selectedShown.length }) : ''}
        </span>
        <div className="flex-1" />
        <input type="search" value={searchText} placeholder={t('search')} aria-label={t('search')}
          disabled={locked}
          onChange={(e) => {
            setSearchText(e.target.value);
            setSelection(new Set());
            goTo(1);
          }}
          className="h-8 w-64 rounded-md border border-tk-line bg-tk-surface px-2 text-sm" />
        <ExportMenu iconTitle={t('exportSelected')} disabled={!anySelected || locked} busy={exporting}
          onChoose={(f) => void runExport(f)} />
        <button type="button" disabled={!anySelected || locked} onClick={() => void runDelete(selectedShown.map((r) => r.task_id))}
          title={deleting ? t('deleting') : t('deleteSelected')} aria-label={deleting ? t('deleting') : t('deleteSelected')}
          className="inline-flex h-8 items-center gap-1 rounded-md border border-tk-line px-3 text-xs hover:bg-tk-hover disabled:cursor-not-allowed disabled:opacity-50">
          {deleting && <Spinner />}
          {deleting ? t('deleting') : icons.trash}
        </button>
      </div>
      <div ref={scroller} className="min-h-0 flex-1 overflow-auto rounded-lg bg-tk-surface" data-testid="history-scroller">
        <div role="table" className="text-left">
          <div role="row" className={`${GRID} sticky top-0 z-10 bg-tk-surface text-xs text-tk-muted`}>
              <div role="columnheader" className="px-3 py-2">
                <input type="checkbox" aria-label={t('selectPage')} checked={pageAllSelected}
                  ref={(el) => {
                    if (el) el.indeterminate = pageSomeSelected && !pageAllSelected;
                  }}
                  disabled={checkboxDisabled || rows.length === 0} onChange={togglePage} />
              </div>
              <div role="columnheader" className="px-3 py-2 font-medium">{t('columns.name')}</div>
              <div role="columnheader" className="px-3 py-2 font-medium">{t('columns.completed')}</div>
              <div role="columnheader" className="px-3 py-2 text-right font-medium">{t('columns.actions')}</div>
          </div>
            {rows.length === 0 ? (
              <div role="row"><div role="cell" className="px-3 py-6 text-center text-sm text-tk-muted" data-testid="history-status">
                {searching ? t('loading') : t('noMatch')}
              </div></div>
            ) : (
              rows.map((r) => (
                <HistoryRow key={r.task_id} record={r} selected={selection.has(r.task_id)} anySelected={anySelected}
                  editing={editing === r.task_id} savingRename={renameSaving === r.task_id} locked={locked}
                  checkboxDisabled={checkboxDisabled} onRow={onRow} onToggle={toggle}
                  onStartRename={setEditing} onSaveRename={(rec, n) => void saveRename(rec, n)}
                  onCancelRename={() => setEditing(null)} onDelete={(id) => void runDelete([id])} />
              ))
            )}
        </div>
      </div>
      {count > 1 && <Pager page={shownPage} count={count} disabled={locked || searching} onPage={goTo} />}
    </section>
  );
}
