import { useTranslation } from 'react-i18next';

/** A page whose content arrives later: its title in the page's own namespace. */
export function Placeholder({ ns, titleKey = 'page.title', testId }: { ns: string; titleKey?: string; testId: string }) {
  const { t } = useTranslation(ns);
  return (
    <section className="p-6" data-page={testId}>
      <h1 className="text-xl font-semibold">{t(titleKey)}</h1>
    </section>
  );
}
