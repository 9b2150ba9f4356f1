// Shown by the import page in place of its drop area while the default model is prepared.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../components/Button';
import { ContactDialog } from '../components/ContactDialog';
import { currentLocale } from '../i18n';
import { errorText } from '../services/command';
import { retryDownload, useModelPreparationStore } from '../stores/model_preparation_store';
import { preparationStatusLine } from './preparation_text';

export function PreparationPanel() {
  const { t } = useTranslation('settings');
  const { downloadEvent, error, remainingSeconds } = useModelPreparationStore();
  const [contact, setContact] = useState(false);
  const percent = Math.round(downloadEvent?.progress ?? 0);
  if (error !== null) {
    return (
      <div className="flex flex-col items-center gap-3 py-10 text-center" data-testid="preparation-panel" data-state="failed">
        <span className="text-3xl text-tk-danger" aria-hidden="true">⚠</span>
        <h2 className="text-base font-semibold">{t('preparation.failedTitle')}</h2>
        <p className="text-sm text-tk-muted">{errorText(error)}</p>
        <div className="flex gap-2">
          <Button variant="secondary" onClick={() => setContact(true)}>{t('preparation.contact')}</Button>
          <Button onClick={() => void retryDownload()}>{t('preparation.resume')}</Button>
        </div>
        <ContactDialog open={contact} onClose={() => setContact(false)} />
      </div>
    );
  }
  return (
    <div className="flex flex-col items-center gap-3 py-10 text-center" data-testid="preparation-panel" data-state="downloading">
      <span className="text-3xl text-tk-primary" aria-hidden="true">⤓</span>
      <h2 className="text-base font-semibold">{t('preparation.title')}</h2>
      <p className="max-w-md text-sm text-tk-muted">{t('preparation.text')}</p>
      <div
        role="progressbar"
        aria-label={t('preparation.progressLabel')}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        className="h-2 w-full max-w-md overflow-hidden rounded-full bg-tk-line"
      >
        <div className="h-full bg-tk-primary transition-[width]" style={{ width: `${percent}%` }} />
      </div>
      <p className="text-xs text-tk-muted" data-testid="preparation-status">
        {preparationStatusLine(downloadEvent, remainingSeconds, currentLocale())}
      </p>
    </div>
  );
}
