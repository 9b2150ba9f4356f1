import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { Select } from '../components/Select';
import { currentLocale } from '../i18n';
import { useImportController } from '../import/import_controller';
import { useSettingControl } from '../import/setting_control';
import { FileKindIcon } from '../components/FileKindIcon';
import { PreparationPanel } from '../model/PreparationPanel';
import { errorMessage, invokeCommand } from '../services/command';
import { APP_EVENTS, useEventListener } from '../services/events';
import { logWarn } from '../services/log';
import { usePreparationVisible } from '../stores/model_preparation_store';
import { useTranscriptionStore } from '../stores/transcription_store';
import { completionTimeShort, durationText } from '../transcript/time_format';
import type { HistoryRecord, TranscriptionResult } from '../transcript/types';

/** The languages the default model accepts; re-read whenever the model state changes. */
export function useModelLanguages(): string[] {
  const [languages, setLanguages] = useState<string[]>([]);
  const reads = useRef(0);
  const load = () => {
    reads.current += 1;
    const read = reads.current;
    invokeCommand<string[]>('get_default_model_languages')
      .then((list) => read === reads.current && setLanguages(Array.isArray(list) ? list : []))
      .catch((e) => logWarn('[model][ui] default_model_languages_failed', { error: errorMessage(e) }));
  };
  useEffect(load, []);
  useEventListener(APP_EVENTS.modelStateChanged, load);
  return languages;
}

type Preview = { kind: 'text'; text: string; endMs: number | null } | { kind: 'failed' };

export function previewOf(result: TranscriptionResult): { text: string; endMs: number | null } {
  const text = result.segments
    .map((s) => s.text.trim())
    .filter((s) => s !== '')
    .join(' ');
  const last = result.segments[result.segments.length - 1];
  return { text, endMs: last ? last.end_ms : null };
}

function useRecentResults(): { records: HistoryRecord[]; previews: Map<string, Preview> } {
  const history = useTranscriptionStore((s) => s.history);
  const records = useMemo(
    () => [...history].sort((a, b) => b.completed_at_ms - a.completed_at_ms).slice(0, 2),
    [history],
  );
  const [previews, setPreviews] = useState(new Map<string, Preview>());
  const loads = useRef(0);
  useEffect(() => {
    loads.current += 1;
    const load = loads.current;
    void Promise.allSettled(
      records.map((r) => invokeCommand<TranscriptionResult>('get_transcription_result', { taskId: r.task_id })),
    ).then((answers) => {
      if (load !== loads.current) return;
      const next = new Map<string, Preview>();
      answers.forEach((a, i) =>
        next.set(records[i].task_id, a.status === 'fulfilled' ? { kind: 'text', ...previewOf(a.value) } : { kind: 'failed' }),
      );
      setPreviews(next);
    });
  }, [records]);
  return { records, previews };
}

function RecentResults() {
  const { t } = useTranslation('transcription');
  const navigate = useNavigate();
  const { records, previews } = useRecentResults();
  const locale = currentLocale();
  return (
    <section className="rounded-lg border border-tk-line bg-tk-surface p-4" data-testid="recent">
      <h2 className="mb-3 text-sm font-semibold">{t('recent.title')}</h2>
      {records.length === 0 ? (
        <p className="text-sm text-tk-muted">{t('recent.empty')}</p>
      ) : (
        <ul className="flex flex-col gap-2">
          {records.map((r) => {
            const p = previews.get(r.task_id);
            const preview =
              p === undefined ? '' : p.kind === 'failed' ? t('recent.loadFailed') : p.text === '' ? t('recent.noPreview') : p.text;
            return (
              <li key={r.task_id}>
                <button
                  type="button"
                  data-testid="recent-item"
                  onClick={() => navigate(`/history/${encodeURIComponent(r.task_id)}`, { state: { from: '/' } })}
                  className="flex w-full items-center gap-3 rounded-md px-3 py-2 text-left hover:bg-tk-hover"
                >
                  <FileKindIcon kind={r.file_kind} />
                  <span className="min-w-0 flex-1">
                    <span className="block truncate text-sm font-medium" title={r.file_name}>{r.file_name}</span>
                    <span className="block truncate text-xs text-tk-muted" data-testid="recent-preview">{preview}</span>
                  </span>
                  <span className="shrink-0 text-xs tabular-nums text-tk-muted" data-testid="recent-duration">
                    {durationText(p?.kind === 'text' ? p.endMs : null)}
                  </span>
                  <span className="shrink-0 text-xs tabular-nums text-tk-muted">{completionTimeShort(r.completed_at_ms, locale)}</span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export default function ImportPage() {
  const { t } = useTranslation('transcription');
  const navigate = useNavigate();
  const { controller, isSubmitting } = useImportController(() => navigate('/tasks'));
  const preparing = usePreparationVisible();
  const speakers = useSettingControl<boolean>('get_speaker_diarization_enabled', 'set_speaker_diarization_enabled', 'enabled', false);
  const language = useSettingControl<string>('get_transcription_language', 'set_transcription_language', 'language', 'auto');
  const languages = useModelLanguages();
  const settingsReady = speakers.ready && language.ready;
  const disabled = isSubmitting || !settingsReady;

  const open = () => {
    if (isSubmitting || !settingsReady) return;
    void controller.pick();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      open();
    }
  };
  const shownLanguage = languages.includes(language.value) ? language.value : 'auto';

  return (
    <section className="mx-auto flex max-w-[56rem] flex-col gap-4 p-6" data-page="import">
      <div className="rounded-lg border border-tk-line bg-tk-surface p-4">
        {preparing ? (
          <PreparationPanel />
        ) : (
          <div
            role="button"
            tabIndex={0}
            aria-disabled={disabled}
            data-testid="drop-area"
            onClick={open}
            onKeyDown={onKey}
            className={`flex cursor-pointer flex-col items-center gap-2 rounded-lg border-2 border-dashed border-tk-line px-6 py-12 text-center hover:border-tk-primary ${
              disabled ? 'cursor-not-allowed opacity-70' : ''
            }`}
          >
            <span className="text-3xl text-tk-primary" aria-hidden="true">⇪</span>
            <span className="text-base font-medium">{isSubmitting ? t('import.submitting') : t('import.dropTitle')}</span>
            <span className="text-xs text-tk-muted">{t('import.dropHint')}</span>
          </div>
        )}
        <div className="mt-4 flex flex-wrap gap-3">
          {languages.length > 0 && (
            <Select
              label={t('import.language')}
              value={shownLanguage}
              disabled={disabled}
              options={languages.map((code) => ({ value: code, label: t(`languages.${code}`, { defaultValue: code }) }))}
              onChange={(v) => language.update(v)}
            />
          )}
          <Select
            label={t('import.speakers')}
            value={speakers.value ? 'true' : 'false'}
            disabled={disabled}
            options={[
              { value: 'false', label: t('import.speakersOff') },
              { value: 'true', label: t('import.speakersOn') },
            ]}
            onChange={(v) => speakers.update(v === 'true')}
          />
        </div>
      </div>
      <RecentResults />
    </section>
  );
}
