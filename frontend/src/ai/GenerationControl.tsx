// The round start button at the page's bottom right, with the provider and model picker in
// an options card above it. The picker stores the default model: the same setting the AI
// services page marks as "Default".
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { Select } from '../components/Select';
import { Spinner } from '../components/Spinner';
import { useMountedRef } from '../components/use_mounted';
import { errorText } from '../services/command';
import { toast } from '../services/toast';
import {
  effectiveSelection,
  getAiSettings,
  providerChoices,
  setDefaultAiModel,
  usableSelection,
  type AiSettingsView,
  type ModelSelection,
} from './ai_settings';

export interface GenerationControlProps {
  /** The shown document's controller state. */
  generating: boolean;
  hasResult: boolean;
  /** The controller loads or has a query error. */
  unready: boolean;
  onGenerate(selection: ModelSelection): void;
  disabled?: boolean;
  labels: { generate: string; regenerate: string; generating: string };
}

function SparkIcon() {
  return (
    <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <path d="M12 3l1.9 5.1L19 10l-5.1 1.9L12 17l-1.9-5.1L5 10l5.1-1.9z" />
      <path d="M19 16l.8 2.2L22 19l-2.2.8L19 22l-.8-2.2L16 19l2.2-.8z" />
    </svg>
  );
}

function useAiSettings() {
  const mounted = useMountedRef();
  const [view, setView] = useState<AiSettingsView | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const loads = useRef(0);
  const load = useCallback(() => {
    const n = ++loads.current;
    setLoading(true);
    setLoadError(null);
    getAiSettings()
      .then((v) => {
        if (!mounted.current || n !== loads.current) return;
        setView(v);
        setLoading(false);
      })
      .catch((e) => {
        if (!mounted.current || n !== loads.current) return;
        setLoadError(errorText(e));
        setLoading(false);
      });
  }, [mounted]);
  useEffect(load, [load]);
  return { view, setView, loading, loadError, load };
}

export function GenerationControl(p: GenerationControlProps) {
  const { t } = useTranslation('ai');
  const { t: tc } = useTranslation('common');
  const navigate = useNavigate();
  const mounted = useMountedRef();
  const settings = useAiSettings();
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const root = useRef<HTMLDivElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const disclosure = useRef<HTMLButtonElement>(null);

  const choices = providerChoices(settings.view, tc('appName')).filter((c) => c.configured);
  const selection = effectiveSelection(settings.view);
  const usable = settings.view ? usableSelection(selection, choices) : null;
  const shownProvider = choices.find((c) => c.id === selection.provider_id) ?? null;
  const shownModel = shownProvider?.models.find((m) => m.id === selection.model_id) ?? null;
  const settingsUnready = settings.loading || settings.loadError !== null;

  useEffect(() => {
    if (!open) return;
    const onPress = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPress, true);
    return () => document.removeEventListener('pointerdown', onPress, true);
  }, [open]);

  const save = async (next: ModelSelection) => {
    if (savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    try {
      const view = await setDefaultAiModel(next);
      if (mounted.current) settings.setView(view);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      savingRef.current = false;
      if (mounted.current) setSaving(false);
    }
  };
  const chooseProvider = (id: string) => {
    const c = choices.find((x) => x.id === id);
    if (c && c.models.length > 0) void save({ provider_id: c.id, model_id: c.models[0].id });
  };
  const chooseModel = (id: string) => {
    if (shownProvider) void save({ provider_id: shownProvider.id, model_id: id });
  };

  const label = p.generating ? p.labels.generating : p.hasResult ? p.labels.regenerate : p.labels.generate;
  const tooltip = usable ? `${label} · ${usable.provider.name} / ${usable.model.name}` : `${label} · ${t('control.selectProvider')}`;
  const mainDisabled = settingsUnready || saving || p.unready || p.generating || p.disabled === true;

  const start = () => {
    setOpen(false);
    if (!usable) {
      navigate('/settings/ai');
      return;
    }
    p.onGenerate(selection);
  };

  return (
    <div
      ref={root}
      className="group absolute bottom-6 right-6 z-20 flex flex-col items-end gap-2"
      data-testid="ai-control"
      onKeyDown={(e) => {
        if (e.key === 'Escape' && open) {
          e.stopPropagation();
          setOpen(false);
          disclosure.current?.focus();
        }
      }}
    >
      {open && (
        <div
          ref={card}
          className="w-64 rounded-lg border border-tk-line bg-tk-surface p-3 shadow-lg"
          data-testid="ai-options"
          onBlur={(e) => {
            if (!root.current?.contains(e.relatedTarget as Node | null)) setOpen(false);
          }}
        >
          {settings.loadError !== null ? (
            <div className="flex flex-col gap-2 text-sm text-tk-danger">
              <span>{settings.loadError}</span>
              <button type="button" className="self-start rounded-md border border-tk-line px-3 py-1 text-xs text-tk-fg hover:bg-tk-hover" onClick={settings.load}>
                {t('control.retry')}
              </button>
            </div>
          ) : (
            <div className="flex flex-col gap-2 text-xs">
              <span className="font-medium text-tk-muted">{t('control.provider')}</span>
              <Select
                label={t('control.provider')}
                value={shownProvider?.id ?? ''}
                placeholder={t('control.selectProvider')}
                options={choices.map((c) => ({ value: c.id, label: c.name }))}
                disabled={settings.loading || saving}
                onChange={chooseProvider}
              />
              <span className="font-medium text-tk-muted">{t('control.model')}</span>
              <Select
                label={t('control.model')}
                value={shownModel?.id ?? ''}
                placeholder={t('control.selectModel')}
                options={(shownProvider?.models ?? []).map((m) => ({ value: m.id, label: m.name || m.id }))}
                disabled={settings.loading || saving || !shownProvider}
                onChange={chooseModel}
              />
            </div>
          )}
        </div>
      )}
      <div className="flex items-center gap-2">
        <button
          ref={disclosure}
          type="button"
          aria-label={t('control.options')}
          title={t('control.options')}
          aria-expanded={open}
          className={`h-8 w-8 items-center justify-center rounded-full border border-tk-line bg-tk-surface text-tk-muted shadow hover:text-tk-fg ${
            open ? 'inline-flex' : 'hidden group-focus-within:inline-flex group-hover:inline-flex'
          }`}
          onClick={() => setOpen((o) => !o)}
        >
          <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
            <path d="M6 15l6-6 6 6" />
          </svg>
        </button>
        <button
          type="button"
          aria-label={label}
          title={tooltip}
          data-testid="ai-generate"
          disabled={mainDisabled}
          className="inline-flex h-11 w-11 items-center justify-center rounded-full bg-tk-primary text-white shadow-lg hover:opacity-90 disabled:cursor-not-allowed disabled:opacity-50"
          onClick={start}
        >
          {p.generating ? <Spinner size={18} /> : <SparkIcon />}
        </button>
      </div>
    </div>
  );
}
