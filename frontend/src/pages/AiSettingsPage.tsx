import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate, useParams } from 'react-router';
import { AccountDialog, usePageAccount } from '../ai/AccountDialog';
import {
  getAiSettings,
  OFFICIAL_PROVIDER_ID,
  providerChoices,
  REASONING_LEVELS,
  setDefaultAiModel,
  type AiSettingsView,
  type ModelEntry,
  type ModelSelection,
  type ProviderChoice,
  type ProviderView,
} from '../ai/ai_settings';
import {
  completeForSave,
  editingCopyOf,
  listInput,
  mergeFetchedModels,
  newEditingCopy,
  parseOutputLimit,
  saveInput,
  testInput,
  type EditingCopy,
} from '../ai/provider_form';
import { Button } from '../components/Button';
import { Select } from '../components/Select';
import { Spinner } from '../components/Spinner';
import { icons } from '../layout/icons';
import { errorText, invokeCommand } from '../services/command';
import { confirmDialog } from '../services/platform';
import { toast } from '../services/toast';

const NEW_ID = 'new';
const MASK = '••••••••••••';

const eye = (
  <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" aria-hidden="true">
    <path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z" />
    <circle cx="12" cy="12" r="3" />
  </svg>
);
const shield = (
  <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" aria-hidden="true">
    <path d="M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z" />
  </svg>
);
const brand = (letter: string) => (
  <span aria-hidden="true" className="flex h-5 w-5 items-center justify-center rounded bg-tk-primary text-[11px] font-bold text-white">
    {letter}
  </span>
);

function cardIcon(choice: ProviderChoice): ReactNode {
  if (choice.id === OFFICIAL_PROVIDER_ID) return shield;
  if (choice.provider?.preset_id === 'deepseek') return brand('D');
  if (choice.provider?.preset_id === 'openai') return brand('O');
  return icons.settings;
}

function Field({ label, children, extra }: { label: string; children: ReactNode; extra?: ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <div className="flex items-center gap-2 text-sm font-medium">
        <span>{label}</span>
        {extra}
      </div>
      {children}
    </div>
  );
}

const inputClass =
  'h-9 w-full rounded-md border border-tk-line bg-tk-canvas px-3 text-sm outline-none focus:border-tk-primary disabled:opacity-60';

export default function AiSettingsPage() {
  const { t } = useTranslation('byok');
  const navigate = useNavigate();
  const { providerId: rawId } = useParams();
  const providerId = rawId ?? null;

  const [view, setView] = useState<AiSettingsView | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [copy, setCopy] = useState<EditingCopy | null>(null);
  const [busy, setBusy] = useState<null | 'save' | 'test' | 'fetch' | 'deleteKey' | 'deleteProvider' | 'default'>(null);
  const busyRef = useRef(false);
  // The key field: shown or hidden, and a revealed key that lives only in the field.
  const [shown, setShown] = useState(false);
  const [revealed, setRevealed] = useState<string | null>(null);
  const [revealing, setRevealing] = useState(false);
  const revealSeq = useRef(0);
  const [limitInvalid, setLimitInvalid] = useState(false);
  const [accountOpen, setAccountOpen] = useState(false);
  const { account, snapshot: accountSnapshot } = usePageAccount();
  const signedIn = accountSnapshot.loggedIn;

  const forgetReveal = useCallback(() => {
    revealSeq.current += 1;
    setShown(false);
    setRevealed(null);
    setRevealing(false);
  }, []);

  const load = useCallback(async () => {
    forgetReveal();
    setLoading(true);
    setLoadError(null);
    try {
      setView(await getAiSettings());
    } catch (e) {
      setLoadError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [forgetReveal]);

  useEffect(() => {
    void load();
  }, [load]);

  const providers = view?.byok.providers ?? null;
  const editing = providerId !== null ? (providers?.find((p) => p.id === providerId) ?? null) : null;

  // The route decides the editing copy once the settings are loaded.
  useEffect(() => {
    forgetReveal();
    setLimitInvalid(false);
    if (providers === null) return;
    if (providerId === null) setCopy(null);
    else if (providerId === NEW_ID) setCopy(newEditingCopy());
    else {
      const p = providers.find((x) => x.id === providerId);
      if (p) setCopy(editingCopyOf(p));
      else navigate('/settings/ai', { replace: true });
    }
    // Only the route and a new load change the copy; actions rebuild it themselves.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [providerId, view === null, forgetReveal]);

  /** One action at a time: the others are ignored while it runs. */
  const run = useCallback(async (kind: NonNullable<typeof busy>, action: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(kind);
    try {
      await action();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      busyRef.current = false;
      setBusy(null);
    }
  }, []);

  const makeDefault = (selection: ModelSelection) =>
    run('default', async () => {
      setView(await setDefaultAiModel(selection));
    });

  const reloadQuietly = async () => {
    forgetReveal();
    try {
      setView(await getAiSettings());
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  const checkedLimit = (c: EditingCopy): { value: number | null } | null => {
    const limit = parseOutputLimit(c.output_limit_text);
    if (!limit.ok) {
      setLimitInvalid(true);
      toast.error(t('errors.outputLimit'));
      return null;
    }
    return { value: limit.value };
  };

  const save = () =>
    run('save', async () => {
      if (!copy) return;
      const limit = checkedLimit(copy);
      if (!limit) return;
      if (!completeForSave(copy)) {
        toast.error(t('errors.incomplete'));
        return;
      }
      const saved = await invokeCommand<ProviderView>('save_byok_provider', { input: saveInput(copy, limit.value) });
      setCopy(editingCopyOf(saved));
      await reloadQuietly();
      if (providerId === NEW_ID) navigate(`/settings/ai/${encodeURIComponent(saved.id)}`, { replace: true });
      toast.success(t('done.saved'));
    });

  const test = () =>
    run('test', async () => {
      if (!copy) return;
      const limit = checkedLimit(copy);
      if (!limit) return;
      await invokeCommand('test_byok_connection', { input: testInput(copy, limit.value) });
      toast.success(t('form.testSucceeded', { model: copy.models[0]?.id ?? '' }));
    });

  const fetchModels = () =>
    run('fetch', async () => {
      if (!copy) return;
      const listed = await invokeCommand<ModelEntry[]>('list_byok_models', { input: listInput(copy) });
      if (listed.length === 0) {
        toast.error(t('form.fetchEmpty'));
        return;
      }
      const merged = mergeFetchedModels(copy.models, listed);
      setCopy((c) => (c ? { ...c, models: merged.models } : c));
      toast.success(merged.added > 0 ? t('form.fetchAdded', { count: merged.added }) : t('form.fetchNone'));
    });

  const ask = async (message: string, title: string): Promise<boolean> => {
    try {
      return await confirmDialog(message, { title, kind: 'warning', okLabel: title, cancelLabel: t('confirm.cancel') });
    } catch (e) {
      toast.error(errorText(e));
      return false;
    }
  };

  const deleteKey = () =>
    run('deleteKey', async () => {
      if (!copy?.id) return;
      if (!(await ask(t('confirm.deleteKey', { name: copy.name }), t('form.deleteKey')))) return;
      const updated = await invokeCommand<ProviderView>('delete_byok_api_key', { providerId: copy.id });
      setCopy(editingCopyOf(updated));
      await reloadQuietly();
      toast.success(t('done.keyDeleted'));
    });

  const deleteProvider = () =>
    run('deleteProvider', async () => {
      if (!copy?.id || editing?.is_builtin) return;
      if (!(await ask(t('confirm.deleteProvider', { name: copy.name }), t('form.deleteProvider')))) return;
      await invokeCommand('delete_byok_provider', { providerId: copy.id });
      navigate(-1);
      await reloadQuietly();
      toast.success(t('done.providerDeleted'));
    });

  const toggleKey = async () => {
    if (!copy) return;
    if (shown) {
      setShown(false);
      setRevealed(null);
      return;
    }
    if (copy.api_key !== '') {
      setShown(true);
      return;
    }
    if (!copy.id || !editing?.has_api_key) return;
    const seq = ++revealSeq.current;
    setRevealing(true);
    try {
      const key = await invokeCommand<string>('reveal_byok_api_key', { providerId: copy.id });
      if (seq !== revealSeq.current) return;
      setRevealed(key);
      setShown(true);
    } catch (e) {
      if (seq === revealSeq.current) toast.error(errorText(e));
    } finally {
      if (seq === revealSeq.current) setRevealing(false);
    }
  };

  const onList = providerId === null;
  const title = onList ? t('page.title') : copy && copy.name.trim() !== '' ? copy.name : t('page.custom');
  const disabled = busy !== null;

  let body: ReactNode;
  if (loading && view === null) {
    body = (
      <p className="flex items-center gap-2 text-sm text-tk-muted" data-testid="ai-settings-loading">
        <Spinner /> {t('loading')}
      </p>
    );
  } else if (loadError !== null && view === null) {
    body = (
      <div role="alert" data-testid="ai-settings-load-failed"
        className="flex items-center gap-3 rounded-md border border-tk-amber/40 bg-tk-amber/10 px-3 py-2 text-sm text-tk-amber">
        <span className="flex-1">{loadError}</span>
        <Button variant="secondary" size="sm" disabled={loading} onClick={() => void load()}>
          {t('retry')}
        </Button>
      </div>
    );
  } else if (onList) {
    const choices = providerChoices(view, t('appName', { ns: 'common' }));
    const def = view?.default_model ?? null;
    body = (
      <>
        <p className="text-sm text-tk-muted">{t('hint')}</p>
        <div className="grid grid-cols-1 gap-4 min-[920px]:grid-cols-2" data-testid="provider-list">
          {choices.map((c) => {
            const isDefault = def?.provider_id === c.id;
            const shownModel = isDefault ? (c.models.find((m) => m.id === def?.model_id) ?? c.models[0]) : c.models[0];
            const press = () =>
              void makeDefault({ provider_id: c.id, model_id: isDefault && def ? def.model_id : (c.models[0]?.id ?? '') });
            return (
              <div key={c.id} data-testid={`provider-card-${c.id}`} data-default={isDefault} data-preset={c.provider?.preset_id ?? undefined}
                className={`flex flex-col rounded-lg border bg-tk-surface ${isDefault ? 'border-tk-primary ring-1 ring-tk-primary' : 'border-tk-line'}`}>
                <div className="flex items-start gap-3 p-4">
                  <button type="button" aria-pressed={isDefault} disabled={disabled} onClick={press}
                    data-testid="provider-card-press"
                    className="flex min-w-0 flex-1 items-center gap-3 text-left disabled:cursor-not-allowed">
                    <span className="text-tk-primary">{cardIcon(c)}</span>
                    <span className="min-w-0 flex-1">
                      <span className="flex items-center gap-2">
                        <span className="truncate text-sm font-medium">{c.name}</span>
                        {isDefault && (
                          <span className="rounded bg-tk-primary/10 px-1.5 py-0.5 text-[11px] text-tk-primary" data-testid="default-badge">
                            {t('default')}
                          </span>
                        )}
                      </span>
                      {!(isDefault && c.models.length > 1) && (
                        <span className="block truncate text-xs text-tk-muted" data-testid="model-line">{shownModel?.name || shownModel?.id || ''}</span>
                      )}
                    </span>
                  </button>
                  {isDefault && c.models.length > 1 && (
                    <Select label={t('modelsLabel')} value={def?.model_id ?? ''} disabled={disabled}
                      options={c.models.map((m) => ({ value: m.id, label: m.name || m.id }))}
                      onChange={(model) => void makeDefault({ provider_id: c.id, model_id: model })} />
                  )}
                </div>
                {c.provider ? (
                  <button type="button" onClick={() => navigate(`/settings/ai/${encodeURIComponent(c.id)}`)}
                    data-testid="provider-open"
                    className="flex items-center justify-between border-t border-tk-line px-4 py-2 text-xs hover:bg-tk-hover">
                    <span className={c.provider.has_api_key ? 'text-tk-muted' : 'text-tk-amber'}>
                      {c.provider.has_api_key ? t('keySaved') : t('keyRequired')}
                    </span>
                    <span className="flex items-center gap-1">
                      {c.provider.has_api_key ? t('editSettings') : t('configure')} {icons.chevron}
                    </span>
                  </button>
                ) : (
                  <button type="button" disabled={disabled} onClick={() => {
                      // Opening the dialog reads the account again.
                      void account?.reload({ quiet: true });
                      setAccountOpen(true);
                    }} data-testid="account-button"
                    className="border-t border-tk-line px-4 py-2 text-left text-xs hover:bg-tk-hover disabled:opacity-50">
                    {signedIn ? t('account.signedIn') : t('account.signIn')}
                  </button>
                )}
              </div>
            );
          })}
          <button type="button" onClick={() => navigate(`/settings/ai/${NEW_ID}`)} data-testid="provider-add"
            className="flex min-h-24 items-center justify-center gap-2 rounded-lg border border-dashed border-tk-line text-sm text-tk-muted hover:bg-tk-hover">
            {icons.plus} {t('addCustom')}
          </button>
        </div>
        <AccountDialog account={account} snapshot={accountSnapshot} open={accountOpen} onClose={() => setAccountOpen(false)} />
      </>
    );
  } else if (copy) {
    const stored = editing?.has_api_key ?? false;
    const keyValue = revealed !== null && copy.api_key === '' ? revealed : copy.api_key;
    const hasKey = copy.api_key !== '' || stored;
    const first = copy.models[0]?.id.trim() ?? '';
    const set = (patch: Partial<EditingCopy>) => setCopy((c) => (c ? { ...c, ...patch } : c));
    body = (
      <form className="flex max-w-2xl flex-col gap-5" data-testid="provider-form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <fieldset disabled={disabled} className="flex flex-col gap-5">
          <Field label={t('form.name')}>
            <input className={inputClass} value={copy.name} data-testid="provider-name" aria-label={t('form.name')}
              onChange={(e) => set({ name: e.target.value })} />
          </Field>
          <Field label={t('form.url')}>
            <input type="url" className={inputClass} value={copy.api_base_url} placeholder={t('form.urlPlaceholder')}
              data-testid="provider-url" aria-label={t('form.url')} onChange={(e) => set({ api_base_url: e.target.value })} />
            <p className="text-xs text-tk-muted">{t('form.urlHint')}</p>
          </Field>
          <Field label={t('form.apiKey')}
            extra={stored && <span className="text-xs font-normal text-tk-muted" data-testid="key-saved">{t('form.keySavedBadge')}</span>}>
            <div className="flex items-center gap-2">
              <input type={shown ? 'text' : 'password'} className={inputClass} value={keyValue} autoComplete="off"
                spellCheck={false} aria-label={t('form.apiKey')} data-testid="provider-key" disabled={revealing}
                placeholder={stored ? MASK : t('form.keyPlaceholder')}
                onChange={(e) => {
                  // Typing replaces a revealed key with what was typed.
                  setRevealed(null);
                  set({ api_key: e.target.value });
                }} />
              <button type="button" onClick={() => void toggleKey()} data-testid="key-eye"
                aria-label={shown ? t('form.hideKey') : t('form.showKey')} title={shown ? t('form.hideKey') : t('form.showKey')}
                disabled={revealing || (copy.api_key === '' && !stored)}
                className="rounded-md p-2 text-tk-muted hover:bg-tk-hover disabled:opacity-50">
                {revealing ? <Spinner /> : eye}
              </button>
            </div>
          </Field>
          <div className="flex flex-col gap-1">
            <div>
              <Button variant="secondary" size="sm" data-testid="provider-test" onClick={() => void test()}
                disabled={disabled || copy.api_base_url.trim() === '' || first === '' || !hasKey}>
                {busy === 'test' && <Spinner />} {t('form.test')}
              </Button>
            </div>
            <p className="text-xs text-tk-muted">{t('form.testHint', { model: first === '' ? '—' : first })}</p>
          </div>
          <Field label={t('form.modelsTitle')}>
            <ul className="flex flex-col gap-2" data-testid="model-rows">
              {copy.models.map((m, i) => (
                <li key={i} className="flex items-center gap-2">
                  <input className={inputClass} value={m.id} placeholder={t('form.modelId')}
                    aria-label={t('form.modelLabel', { number: i + 1 })} data-testid="model-id"
                    onChange={(e) => set({ models: copy.models.map((x, j) => (j === i ? { id: e.target.value, name: '' } : x)) })} />
                  {copy.models.length > 1 && (
                    <button type="button" aria-label={t('form.removeModel', { model: m.id })} data-testid="model-remove"
                      onClick={() => set({ models: copy.models.filter((_, j) => j !== i) })}
                      className="rounded-md p-2 text-tk-muted hover:bg-tk-hover">
                      {icons.close}
                    </button>
                  )}
                </li>
              ))}
            </ul>
            <div className="flex gap-2">
              <Button variant="secondary" size="sm" data-testid="model-add"
                onClick={() => set({ models: [...copy.models, { id: '', name: '' }] })}>
                {icons.plus} {t('form.addModel')}
              </Button>
              <Button variant="secondary" size="sm" data-testid="models-fetch" onClick={() => void fetchModels()}
                disabled={disabled || copy.api_base_url.trim() === '' || !hasKey}>
                {busy === 'fetch' ? t('form.fetching') : t('form.fetch')}
              </Button>
            </div>
            <p className="text-xs text-tk-muted">{t('form.modelsHint')}</p>
          </Field>
          <details className="rounded-md border border-tk-line p-3" data-testid="advanced">
            <summary className="cursor-pointer text-sm font-medium">{t('form.advanced')}</summary>
            <div className="mt-3 flex flex-col gap-4">
              <p className="text-xs text-tk-muted">{t('form.urlHint')}</p>
              <Field label={t('form.reasoning')}>
                <Select label={t('form.reasoning')} value={copy.config.reasoning_effort}
                  options={REASONING_LEVELS.map((l) => ({ value: l, label: t(`reasoningLevels.${l}`) }))}
                  onChange={(v) => set({ config: { ...copy.config, reasoning_effort: v as EditingCopy['config']['reasoning_effort'] } })} />
                <p className="text-xs text-tk-muted">{t('form.reasoningHint')}</p>
              </Field>
              <Field label={t('form.outputLimit')}>
                <input inputMode="numeric" className={`${inputClass} ${limitInvalid ? 'border-tk-red' : ''}`}
                  aria-invalid={limitInvalid} value={copy.output_limit_text} placeholder={t('form.outputLimitPlaceholder')}
                  aria-label={t('form.outputLimit')} data-testid="output-limit"
                  onChange={(e) => {
                    setLimitInvalid(!parseOutputLimit(e.target.value).ok);
                    set({ output_limit_text: e.target.value });
                  }} />
              </Field>
              {stored && (
                <div>
                  <Button variant="secondary" size="sm" data-testid="key-delete" onClick={() => void deleteKey()}>
                    {t('form.deleteKey')}
                  </Button>
                </div>
              )}
            </div>
          </details>
          <div className="flex items-center gap-2">
            <Button type="submit" data-testid="provider-save">
              {busy === 'save' && <Spinner />} {t('form.save')}
            </Button>
            {editing && !editing.is_builtin && (
              <Button variant="secondary" data-testid="provider-delete" onClick={() => void deleteProvider()}>
                {t('form.deleteProvider')}
              </Button>
            )}
          </div>
        </fieldset>
      </form>
    );
  }

  return (
    <section className="mx-auto flex w-full max-w-[72rem] flex-col gap-4 p-6" data-page="ai-settings">
      <header className="flex items-center gap-3">
        <button type="button" disabled={disabled} onClick={() => navigate(onList ? '/settings' : '/settings/ai')}
          data-testid="ai-settings-back"
          className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-sm text-tk-muted hover:bg-tk-hover disabled:opacity-50">
          {icons.back}
          {t('back', { ns: 'common' })}
        </button>
        <h1 className="text-xl font-semibold" data-testid="ai-settings-title">{title}</h1>
      </header>
      {body}
    </section>
  );
}
