// The navigation's entry for the default model's preparation: progress, or the failure with a retry.
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { currentLocale } from '../i18n';
import { formatPercent } from '../services/format';
import { useLayoutStore } from '../layout/layout_store';
import { isVisible, retryDownload, useModelPreparationStore } from '../stores/model_preparation_store';

const RING_RADIUS = 7;

function Ring({ percent }: { percent: number }) {
  const c = 2 * Math.PI * RING_RADIUS;
  return (
    <svg width="18" height="18" viewBox="0 0 18 18" aria-hidden="true" data-testid="model-ring">
      <circle cx="9" cy="9" r={RING_RADIUS} fill="none" stroke="rgb(var(--color-line))" strokeWidth="2" />
      <circle cx="9" cy="9" r={RING_RADIUS} fill="none" stroke="rgb(var(--color-primary))" strokeWidth="2"
        strokeDasharray={`${(c * percent) / 100} ${c}`} transform="rotate(-90 9 9)" strokeLinecap="round" />
    </svg>
  );
}

export function ModelStatusItem() {
  const { t } = useTranslation('settings');
  const navigate = useNavigate();
  const expanded = useLayoutStore((s) => s.isSidebarExpanded);
  const state = useModelPreparationStore();
  if (!isVisible(state)) return null;
  const failed = state.error !== null;
  const percent = Math.round(state.downloadEvent?.progress ?? 0);
  const percentText = formatPercent(percent, currentLocale());
  const label = failed ? t('preparation.navFailed') : t('preparation.navPreparing');
  const tooltip = failed ? label : `${label} ${percentText}`;
  return (
    <button
      type="button"
      data-testid="model-status"
      data-state={failed ? 'failed' : 'preparing'}
      title={expanded ? undefined : tooltip}
      aria-label={tooltip}
      onClick={() => (failed ? void retryDownload() : navigate('/'))}
      className="flex w-full flex-col gap-1 rounded-md px-3 py-2 text-left text-xs hover:bg-tk-hover"
    >
      {failed ? (
        <span className="flex items-center gap-2 text-tk-danger">
          <span aria-hidden="true">⚠</span>
          {expanded && <span>{label}</span>}
        </span>
      ) : expanded ? (
        <>
          <span className="flex justify-between text-tk-fg"><span>{label}</span><span>{percentText}</span></span>
          <span className="h-1 w-full overflow-hidden rounded-full bg-tk-line">
            <span className="block h-full bg-tk-primary" style={{ width: `${percent}%` }} />
          </span>
        </>
      ) : (
        <Ring percent={percent} />
      )}
    </button>
  );
}
