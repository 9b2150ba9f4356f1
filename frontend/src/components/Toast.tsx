import { useTranslation } from 'react-i18next';
import { toast, useToastStore } from '../services/toast';

export function ToastHost() {
  const { t } = useTranslation('common');
  const current = useToastStore((s) => s.current);
  if (!current) return null;
  const isError = current.kind === 'error';
  return (
    <div
      key={current.id}
      role={isError ? 'alert' : 'status'}
      aria-live={isError ? 'assertive' : 'polite'}
      data-testid="toast"
      data-toast-id={current.id}
      data-kind={current.kind}
      className={`fixed right-4 top-12 z-50 flex max-w-sm items-start gap-3 rounded-md px-4 py-3 text-sm text-white shadow-lg ${
        isError ? 'bg-tk-danger' : 'bg-tk-success'
      }`}
    >
      <span className="flex-1 break-words">{current.message}</span>
      <button type="button" aria-label={t('toast.close')} title={t('toast.close')} onClick={toast.dismiss}>
        ✕
      </button>
    </div>
  );
}
