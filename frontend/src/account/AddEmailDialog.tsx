import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Modal } from '../components/Modal';
import { errorCode, errorText, invokeCommand } from '../services/command';
import { logWarn } from '../services/log';
import { toast } from '../services/toast';
import { EmailCodeForm } from './code_fields';

/** Adds an e-mail to the signed-in account. */
export function AddEmailDialog({ onAdded, onClose }: { onAdded: () => void; onClose: () => void }) {
  const { t } = useTranslation('account');
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const submit = async (email: string, code: string) => {
    if (busy) return;
    setBusy(true);
    try {
      await invokeCommand('bind_account_email', { email, code });
    } catch (e) {
      if (!alive.current) return;
      logWarn('[account][ui] add_email_failed', { code: errorCode(e) });
      toast.error(errorText(e));
      setBusy(false);
      return;
    }
    if (!alive.current) return;
    toast.success(t('toast.emailAdded'));
    onAdded();
    onClose();
  };
  return (
    <Modal open title={t('bind.title')} onClose={onClose} closable={!busy} maxWidth={340}>
      <div data-testid="add-email-dialog">
        <EmailCodeForm hint={t('addEmail.hint')} submitLabel={t('bind.submit')} busy={busy}
          onSubmit={(email, code) => void submit(email, code)} />
      </div>
    </Modal>
  );
}
