import { memo } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { Spinner } from '../components/Spinner';
import { currentLocale } from '../i18n';
import { icons } from '../layout/icons';
import { displayName, presentationOf, ratingPercent } from '../model/model_presentation';
import type { DownloadProgress, ModelInfo } from '../model/model_types';
import { formatPercent } from '../services/format';
import { deleteModel, downloadModel, selectModel, useDownloadingModelId, useSettingsPageStore } from '../settings/settings_state';

function Notice({ text, testId }: { text: string; testId: string }) {
  return (
    <p role="status" data-testid={testId}
      className="flex items-center gap-2 rounded-md border border-tk-amber/40 bg-tk-amber/10 px-3 py-2 text-sm text-tk-amber">
      <span className="shrink-0">{icons.alert}</span>
      <span>{text}</span>
    </p>
  );
}

function Rating({ label, value }: { label: string; value: number | null }) {
  const { t } = useTranslation('settings');
  const text = value === null ? t('models.notRated') : t('models.rating', { value });
  return (
    <div className="flex items-center gap-2 text-xs">
      <span className="w-16 shrink-0 text-tk-muted">{label}</span>
      <div role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={5} aria-valuenow={value ?? undefined}
        aria-valuetext={text} title={text} data-testid="rating"
        className="h-1.5 flex-1 overflow-hidden rounded-full bg-tk-line">
        {value !== null && <div className="h-full rounded-full bg-tk-primary" style={{ width: `${ratingPercent(value)}%` }} />}
      </div>
    </div>
  );
}

/** The words under a card that is not ready, when the reason is known. */
function cardProblem(m: ModelInfo): 'unsupported' | 'checkFailed' | 'incomplete' | null {
  if (m.ready) return null;
  if (!m.download_available) return 'unsupported';
  if (m.check_failed) return 'checkFailed';
  if (m.files_ready) return 'incomplete';
  return null;
}

interface CardProps {
  model: ModelInfo;
  /** The model under download, whoever started it. */
  downloadingId: string | null;
  /** The progress of this model's download while it runs. */
  progress: number | null;
}

const ModelCard = memo(function ModelCard({ model: m, downloadingId, progress }: CardProps) {
  const { t } = useTranslation('settings');
  const p = presentationOf(m.id);
  const name = displayName(m.id, m.name);
  const anyDownload = downloadingId !== null;
  const downloading = downloadingId === m.id;
  const problem = cardProblem(m);
  let action = null;
  if (downloading || !m.ready) {
    action = (
      <button type="button" data-testid="model-download" disabled={anyDownload || !m.download_available}
        onClick={() => void downloadModel(m)}
        className={`relative z-10 inline-flex h-8 min-w-[84px] items-center justify-center gap-1.5 rounded-md bg-tk-primary px-3 text-xs font-medium text-white disabled:cursor-not-allowed ${
          downloading ? 'tabular-nums' : 'disabled:opacity-50'
        }`}>
        {downloading ? (
          <>
            <Spinner />
            <span data-testid="model-download-percent">{formatPercent(progress ?? 0, currentLocale())}</span>
          </>
        ) : m.download_available ? t('models.download') : t('models.unavailable')}
      </button>
    );
  } else if (!m.is_default) {
    action = (
      <button type="button" data-testid="model-delete" aria-label={t('models.deleteLabel', { name })} disabled={anyDownload}
        onClick={() => void deleteModel(m, name)}
        className="relative z-10 inline-flex h-8 items-center rounded-md border border-tk-danger/50 px-3 text-xs font-medium text-tk-danger hover:bg-tk-danger/10 disabled:cursor-not-allowed disabled:opacity-50">
        {t('models.delete')}
      </button>
    );
  }
  return (
    <div data-testid="model-card" data-model-id={m.id}
      className={`relative flex flex-col gap-3 overflow-hidden rounded-lg border bg-tk-surface p-4 ${
        m.is_default ? 'border-tk-blue ring-1 ring-tk-blue' : 'border-tk-line'
      } ${m.ready ? 'hover:bg-tk-hover' : ''}`}>
      {m.ready && (
        // The whole card chooses the model; the delete button lies above it.
        <button type="button" data-testid="model-select" aria-pressed={m.is_default} aria-label={t('models.select', { name })}
          disabled={anyDownload} onClick={() => void selectModel(m)}
          className="absolute inset-0 rounded-lg focus-visible:outline-2 focus-visible:outline-tk-primary" />
      )}
      <div className="pointer-events-none relative flex items-start gap-2">
        <h2 className="min-w-0 flex-1 truncate text-sm font-semibold" data-testid="model-name">{name}</h2>
        {m.is_default && (
          <span className="inline-flex shrink-0 items-center gap-1 rounded-full bg-tk-blue/15 px-2 py-0.5 text-xs text-tk-blue"
            data-testid="model-default-badge">
            {icons.check}
            {t('models.default')}
          </span>
        )}
      </div>
      {p.tags.length > 0 && (
        <ul className="pointer-events-none relative flex flex-wrap gap-1.5" data-testid="model-tags">
          {p.tags.map((tag) => (
            <li key={tag} className="rounded bg-tk-canvas px-1.5 py-0.5 text-xs text-tk-muted">{t(`models.tags.${tag}`)}</li>
          ))}
        </ul>
      )}
      <div className="pointer-events-none relative flex flex-col gap-1.5">
        <Rating label={t('models.accuracy')} value={p.accuracy} />
        <Rating label={t('models.speed')} value={p.speed} />
      </div>
      {p.note !== null && <p className="pointer-events-none relative text-xs text-tk-muted" data-testid="model-note">{t(`models.notes.${p.note}`)}</p>}
      {(action !== null || problem !== null) && (
        <div className="pointer-events-none relative flex items-center justify-end gap-3 [&>button]:pointer-events-auto">
          {problem !== null && <p className="mr-auto text-xs text-tk-amber" data-testid="model-problem">{t(`models.problem.${problem}`)}</p>}
          {action}
        </div>
      )}
      {downloading && (
        <div role="progressbar" aria-label={name} aria-valuemin={0} aria-valuemax={100} aria-valuenow={progress ?? 0}
          className="absolute inset-x-0 bottom-0 h-1 bg-tk-line" data-testid="model-download-bar">
          <div className="h-full bg-tk-primary transition-[width]" style={{ width: `${progress ?? 0}%` }} />
        </div>
      )}
    </div>
  );
});

function progressOf(id: string, downloadingId: string | null, last: DownloadProgress | null): number | null {
  if (downloadingId !== id) return null;
  return last !== null && last.model_id === id ? last.progress : 0;
}

export default function ModelsPage() {
  const { t } = useTranslation('settings');
  const navigate = useNavigate();
  const state = useSettingsPageStore((s) => s.modelState);
  const last = useSettingsPageStore((s) => s.lastProgress);
  const downloadingId = useDownloadingModelId();
  const models = state?.models ?? null;
  const failedNotice =
    last !== null && last.phase === 'failed' && models !== null && models.some((m) => m.id === last.model_id && !m.ready);
  const phaseNotice = models === null && downloadingId !== null;
  return (
    <section className="mx-auto flex w-full max-w-[72rem] flex-col gap-4 p-6" data-page="models">
      <header className="flex items-center gap-3">
        <button type="button" onClick={() => navigate('/settings')} data-testid="models-back"
          className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-sm text-tk-muted hover:bg-tk-hover">
          {icons.back}
          {t('back', { ns: 'common' })}
        </button>
        <h1 className="text-xl font-semibold">{t('models.title')}</h1>
      </header>
      <p className="text-sm text-tk-muted">{t('models.hint')}</p>
      {state !== null && !state.default_model_ready && <Notice text={t('models.notReady')} testId="notice-not-ready" />}
      {failedNotice && <Notice text={t('models.downloadFailed')} testId="notice-download-failed" />}
      {phaseNotice && (
        <Notice testId="notice-progress"
          text={`${t(`phase.${last?.phase ?? 'starting'}`)} · ${formatPercent(last !== null && last.model_id === downloadingId ? last.progress : 0, currentLocale())}`} />
      )}
      {models === null ? (
        <div className="flex justify-center py-10 text-tk-muted" data-testid="models-loading">
          <Spinner size={24} label={t('models.reading')} />
        </div>
      ) : (
        <div className="grid grid-cols-1 gap-4 min-[920px]:grid-cols-2" data-testid="model-list">
          {models.map((m) => (
            <ModelCard key={m.id} model={m} downloadingId={downloadingId} progress={progressOf(m.id, downloadingId, last)} />
          ))}
        </div>
      )}
      {models !== null && <p className="text-xs text-tk-muted" data-testid="ratings-note">{t('models.ratingsNote')}</p>}
    </section>
  );
}
