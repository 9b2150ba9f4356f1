// The maker's contact details and the log export; reachable from the task page, the settings
// page and the model preparation panel.
import { useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText, invokeCommand } from '../services/command';
import { openUrl, saveFileDialog } from '../services/platform';
import { SITE_URL, SUPPORT_EMAIL } from '../services/site';
import { toast } from '../services/toast';
import { Button } from './Button';
import { Modal } from './Modal';

/** Where users reach the maker. */
export const CONTACT_DETAILS = { email: SUPPORT_EMAIL, website: SITE_URL } as const;

const two = (n: number) => String(n).padStart(2, '0');

/** "kestrovale-logs-YYYYMMDD-HHMM.txt" in local time. */
export function logExportFileName(now: Date): string {
  const date = `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}`;
  return `kestrovale-logs-${date}-${two(now.getHours())}${two(now.getMinutes())}.txt`;
}

export async function exportLogs(t: (key: string) => string): Promise<void> {
  const path = await saveFileDialog({
    title: t('contact.exportTitle'),
    defaultPath: logExportFileName(new Date()),
    filters: [{ name: 'TXT', extensions: ['txt'] }],
  });
  if (!path) return;
  await invokeCommand('export_logs', { path });
  toast.success(t('contact.exported'));
}

/** The log export as an action: one at a time, toasts dismissed first, a failure as an error toast. */
export function useLogExport(): () => Promise<void> {
  const { t } = useTranslation('common');
  const busy = useRef(false);
  return async () => {
    if (busy.current) return;
    busy.current = true;
    toast.dismiss();
    try {
      await exportLogs((k) => t(k));
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      busy.current = false;
    }
  };
}

export function ContactDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation('common');
  const run = useLogExport();
  return (
    <Modal open={open} title={t('contact.title')} onClose={onClose} closeLabel={t('contact.close')}>
      <dl className="mb-4 grid grid-cols-[auto_1fr] gap-x-4 gap-y-2 text-sm">
        <dt className="text-tk-muted">{t('contact.email')}</dt>
        <dd>
          <a href={`mailto:${CONTACT_DETAILS.email}`} className="text-tk-primary" onClick={(e) => {
            e.preventDefault();
            openUrl(`mailto:${CONTACT_DETAILS.email}`).catch((err) => toast.error(errorText(err)));
          }}>{CONTACT_DETAILS.email}</a>
        </dd>
        <dt className="text-tk-muted">{t('contact.website')}</dt>
        <dd>
          <a href={CONTACT_DETAILS.website} className="text-tk-primary" onClick={(e) => {
            e.preventDefault();
            openUrl(CONTACT_DETAILS.website).catch((err) => toast.error(errorText(err)));
          }}>{CONTACT_DETAILS.website}</a>
        </dd>
      </dl>
      <div className="flex items-center gap-3 border-t border-tk-line pt-3">
        <p className="flex-1 text-xs text-tk-muted">{t('contact.hint')}</p>
        <Button variant="secondary" size="sm" onClick={() => void run()}>{t('contact.exportLogs')}</Button>
      </div>
    </Modal>
  );
}
