import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { ContactDialog, useLogExport } from '../components/ContactDialog';
import { Select } from '../components/Select';
import { Switch } from '../components/Switch';
import { useMountedRef } from '../components/use_mounted';
import { UI_LOCALE_PREFERENCES, type UiLocalePreference } from '../i18n';
import { errorText, invokeCommand } from '../services/command';
import { openFolderDialog, openUrl } from '../services/platform';
import { ABOUT_LINKS, siteAddress } from '../services/site';
import { toast } from '../services/toast';
import { LinkRow, PathBox, SettingRow, SettingsCard } from '../settings/settings_parts';
import {
  changeModelRoot,
  chooseUiLocale,
  downloadingModelId,
  openModelRoot,
  refreshModelState,
  toggleAutoStart,
  useSettingsPageStore,
} from '../settings/settings_state';
import { setThemePreference, useThemeStore, type ThemePreference } from '../theme/theme_store';

/** The languages' own names, the same in every language. */
const LANGUAGE_NAMES: Record<Exclude<UiLocalePreference, 'system'>, string> = {
  'zh-Hans': '简体中文',
  'zh-Hant': '繁體中文',
  en: 'English',
  ja: '日本語',
  ko: '한국어',
};
const LANGUAGE_ORDER: UiLocalePreference[] = ['system', 'zh-Hans', 'zh-Hant', 'en', 'ja', 'ko'];
const THEMES: ThemePreference[] = ['system', 'light', 'dark'];

// The update card brings the update store with it (the dialog's module shares it).
const UpdateSettings = lazy(() => import('../update/UpdateSettings'));

function LanguageRow() {
  const { t } = useTranslation('settings');
  const value = useSettingsPageStore((s) => s.uiLocale);
  const options = LANGUAGE_ORDER.map((v) => ({ value: v, label: v === 'system' ? t('language.system') : LANGUAGE_NAMES[v] }));
  return (
    <SettingRow title={t('language.title')} testId="row-language">
      <Select label={t('language.select')} value={value} options={options} className="w-48"
        onChange={(v) => {
          if ((UI_LOCALE_PREFERENCES as readonly string[]).includes(v)) void chooseUiLocale(v as UiLocalePreference);
        }} />
    </SettingRow>
  );
}

function AppearanceRow() {
  const { t } = useTranslation('settings');
  const { preference, ready, saving } = useThemeStore();
  const choose = async (v: string) => {
    const next = v as ThemePreference;
    if (!THEMES.includes(next) || next === useThemeStore.getState().preference) return;
    toast.dismiss();
    try {
      await setThemePreference(next);
      toast.success(t('appearance.updated'));
    } catch (e) {
      toast.error(errorText(e));
    }
  };
  return (
    <SettingRow title={t('appearance.title')} testId="row-appearance">
      <Select label={t('appearance.select')} value={preference} disabled={!ready || saving} className="w-48"
        options={THEMES.map((v) => ({ value: v, label: t(`appearance.${v}`) }))} onChange={(v) => void choose(v)} />
    </SettingRow>
  );
}

function AutoStartRow() {
  const { t } = useTranslation('settings');
  const on = useSettingsPageStore((s) => s.autoStart);
  const busy = useSettingsPageStore((s) => s.autoStartLoading || s.autoStartSaving);
  return (
    <SettingRow title={t('autoStart.title')} testId="row-auto-start">
      <Switch on={on} label={t('autoStart.toggle')} disabled={busy} onToggle={() => void toggleAutoStart()} />
    </SettingRow>
  );
}

function ModelStorageRow() {
  const { t } = useTranslation('settings');
  const root = useSettingsPageStore((s) => s.modelState?.model_root ?? null);
  const blocked = useSettingsPageStore((s) => s.migrationTarget !== null || downloadingModelId(s) !== null);
  return (
    <SettingRow title={t('storage.title')} testId="row-model-storage">
      <PathBox path={root} placeholder={t('storage.reading')} onOpen={() => void openModelRoot()}
        onChange={() => void changeModelRoot()} changeDisabled={blocked} testId="model-root" />
    </SettingRow>
  );
}

function RecordingLocationRow() {
  const { t } = useTranslation('settings');
  const [dir, setDir] = useState<string | null>(null);
  const mounted = useMountedRef();
  const changing = useRef(false);
  useEffect(() => {
    let alive = true;
    invokeCommand<unknown>('get_recording_dir')
      .then((d) => alive && typeof d === 'string' && setDir(d))
      .catch((e) => alive && toast.error(errorText(e)));
    return () => {
      alive = false;
    };
  }, []);
  const open = () => invokeCommand('open_recording_dir').catch((e) => mounted.current && toast.error(errorText(e)));
  const change = async () => {
    if (changing.current) return;
    changing.current = true;
    try {
      const chosen = await openFolderDialog({ title: t('recordingDir.chooseTitle'), defaultPath: dir ?? undefined });
      if (typeof chosen !== 'string' || chosen === '' || !mounted.current) return;
      toast.dismiss();
      const stored = await invokeCommand<unknown>('set_recording_dir', { dir: chosen });
      if (!mounted.current) return;
      setDir(typeof stored === 'string' ? stored : chosen);
      toast.success(t('recordingDir.updated'));
    } catch (e) {
      if (mounted.current) toast.error(errorText(e));
    } finally {
      changing.current = false;
    }
  };
  return (
    <SettingRow title={t('recordingDir.title')} testId="row-recording-dir">
      <PathBox path={dir} placeholder={t('recordingDir.loading')} onOpen={() => void open()} onChange={() => void change()}
        testId="recording-dir" />
    </SettingRow>
  );
}

function AnalyticsRow() {
  const { t } = useTranslation('settings');
  // Drawn on until the stored value is known.
  const [enabled, setEnabled] = useState(true);
  const [known, setKnown] = useState(false);
  const [writing, setWriting] = useState(false);
  const mounted = useMountedRef();
  useEffect(() => {
    let alive = true;
    invokeCommand<unknown>('get_analytics_enabled')
      .then((v) => {
        if (!alive) return;
        setEnabled(v === true);
        setKnown(true);
      })
      .catch((e) => alive && toast.error(errorText(e)));
    return () => {
      alive = false;
    };
  }, []);
  const toggle = async () => {
    if (!known || writing) return;
    setWriting(true);
    toast.dismiss();
    try {
      const stored = await invokeCommand<unknown>('set_analytics_enabled', { enabled: !enabled });
      if (mounted.current && typeof stored === 'boolean') setEnabled(stored);
    } catch (e) {
      if (mounted.current) toast.error(errorText(e));
    } finally {
      if (mounted.current) setWriting(false);
    }
  };
  return (
    <SettingRow title={t('about.analytics')} testId="row-analytics">
      <Switch on={enabled} reports="checked" label={t('about.analytics')} disabled={!known || writing} onToggle={() => void toggle()} />
    </SettingRow>
  );
}

function AboutCard() {
  const { t } = useTranslation('settings');
  const version = useSettingsPageStore((s) => s.appVersion);
  const exportLogs = useLogExport();
  const [contact, setContact] = useState(false);
  const open = (address: string) => openUrl(address).catch((e) => toast.error(errorText(e)));
  return (
    <>
      <h2 className="mt-2 px-1 text-sm font-semibold text-tk-muted">{t('about.title')}</h2>
      <SettingsCard testId="card-about">
        <LinkRow title={t('about.contact')} onClick={() => setContact(true)} testId="row-contact" />
        <LinkRow title={t('about.exportLogs')} onClick={() => void exportLogs()} testId="row-export-logs" />
        <AnalyticsRow />
        <div className="flex flex-col gap-1 px-4 py-4" data-testid="about-info">
          <span className="text-sm font-semibold" data-testid="app-version">
            {t('appName', { ns: 'common' })} v{version}
          </span>
          <span className="text-xs text-tk-muted">{t('about.description')}</span>
          <span className="mt-1 flex flex-wrap gap-4 text-xs">
            {ABOUT_LINKS.map((l) => {
              const address = siteAddress(l.path);
              return (
                <a key={l.key} href={address} data-testid={`about-link-${l.key}`} className="text-tk-primary hover:underline"
                  onClick={(e) => {
                    e.preventDefault();
                    void open(address);
                  }}>
                  {t(`about.${l.key}`)}
                </a>
              );
            })}
          </span>
        </div>
      </SettingsCard>
      <ContactDialog open={contact} onClose={() => setContact(false)} />
    </>
  );
}

export default function SettingsPage() {
  const { t } = useTranslation('settings');
  const navigate = useNavigate();
  return (
    <section className="mx-auto flex w-full max-w-[56rem] flex-col gap-4 p-6" data-page="settings">
      <h1 className="text-xl font-semibold">{t('page.title')}</h1>
      <SettingsCard testId="card-general">
        <LanguageRow />
        <AppearanceRow />
        <AutoStartRow />
      </SettingsCard>
      <SettingsCard testId="card-models">
        <LinkRow title={t('models.title')} testId="row-models"
          onClick={() => {
            navigate('/settings/models');
            refreshModelState();
          }} />
        <ModelStorageRow />
      </SettingsCard>
      <SettingsCard testId="card-ai">
        <LinkRow title={t('page.title', { ns: 'byok' })} onClick={() => navigate('/settings/ai')} testId="row-ai" />
      </SettingsCard>
      <SettingsCard testId="card-recording">
        <RecordingLocationRow />
      </SettingsCard>
      <Suspense fallback={null}>
        <UpdateSettings />
      </Suspense>
      <AboutCard />
    </section>
  );
}
