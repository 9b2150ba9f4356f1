import { lazy, Suspense } from 'react';
import { useTranslation } from 'react-i18next';

// The update card brings the update store with it (the dialog's module shares it).
const UpdateSettings = lazy(() => import('../update/UpdateSettings'));

export default function SettingsPage() {
  const { t } = useTranslation('settings');
  return (
    <section className="mx-auto max-w-[56rem] space-y-4 p-6" data-page="settings">
      <h1 className="text-xl font-semibold">{t('page.title')}</h1>
      <Suspense fallback={null}>
        <UpdateSettings />
      </Suspense>
    </section>
  );
}
