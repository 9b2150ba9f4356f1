// The settings page's update card: the check button, whose label follows the flow, and the
// automatic-updates switch, drawn on and inert (the start-up check is always on).
import { useTranslation } from 'react-i18next';
import { Button } from '../components/Button';
import { errorText } from '../services/command';
import { toast } from '../services/toast';
import { useUpdateStore } from './update_store';

export default function UpdateSettings() {
  const { t } = useTranslation('settings');
  const phase = useUpdateStore((s) => s.phase);
  const isChecking = useUpdateStore((s) => s.isChecking);

  const label =
    phase === 'ready'
      ? t('update.restart')
      : phase === 'downloading'
        ? t('update.updating')
        : isChecking
          ? t('update.checking')
          : t('update.check');

  const onPress = async () => {
    const store = useUpdateStore.getState();
    if (store.phase === 'ready') {
      await store.relaunch();
      return;
    }
    toast.dismiss();
    try {
      const result = await store.checkManually();
      if (result === 'none') toast.success(t('update.latest'));
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  return (
    <section className="divide-y divide-tk-line rounded-lg border border-tk-line bg-tk-surface" data-testid="update-settings">
      <div className="flex items-center justify-between gap-4 px-4 py-3">
        <span className="text-sm">{t('update.title')}</span>
        <Button
          variant="secondary"
          size="sm"
          disabled={isChecking || phase === 'downloading'}
          onClick={() => void onPress()}
          data-testid="update-check"
        >
          {label}
        </Button>
      </div>
      <div className="flex items-center justify-between gap-4 px-4 py-3">
        <span className="text-sm">{t('autoUpdate.title')}</span>
        <button
          type="button"
          role="switch"
          aria-checked="true"
          aria-label={t('autoUpdate.toggle')}
          disabled
          className="relative h-5 w-9 cursor-not-allowed rounded-full bg-tk-primary opacity-60"
          data-testid="auto-update-switch"
        >
          <span className="absolute right-0.5 top-0.5 h-4 w-4 rounded-full bg-white" />
        </button>
      </div>
    </section>
  );
}
