// The fields shared by the sign-in form and the two e-mail dialogs.
import { useId, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../components/Button';
import { Spinner } from '../components/Spinner';
import { isValidCode, isValidEmail } from './account_rules';
import { CodeSender, type CodeSenderState } from './code_sender';
import { useController, useSnapshot } from './use_controller';

const IDLE: CodeSenderState = { sending: false, countdown: 0 };

export const inputClass =
  'h-10 w-full rounded-md border border-tk-line bg-tk-canvas px-3 text-sm text-tk-fg outline-none focus:border-tk-primary';

/** A form's own code sender; it ends with the form. */
export function useCodeSender(): { sender: CodeSender | null; state: CodeSenderState } {
  const sender = useController(() => new CodeSender(), (s) => s.end());
  return { sender, state: useSnapshot(sender, IDLE) };
}

export function CodeRow({ code, onCode, email, sender, state, onEnter }: {
  code: string;
  onCode: (v: string) => void;
  email: string;
  sender: CodeSender | null;
  state: CodeSenderState;
  onEnter?: () => void;
}) {
  const { t } = useTranslation('account');
  const id = useId();
  const disabled = email === '' || !sender || state.sending || state.countdown > 0;
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className="text-xs text-tk-muted">{t('field.code')}</label>
      <div className="flex gap-2">
        <input id={id} data-testid="code-input" className={`${inputClass} tracking-[0.3em]`} inputMode="numeric"
          autoComplete="one-time-code" maxLength={12} value={code} onChange={(e) => onCode(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && onEnter) {
              e.preventDefault();
              onEnter();
            }
          }} />
        <Button variant="secondary" className="shrink-0 whitespace-nowrap" data-testid="send-code" disabled={disabled}
          onClick={() => void sender?.send(email)}>
          {state.sending && <Spinner />}
          {CodeSender.label(state)}
        </Button>
      </div>
    </div>
  );
}

/** The e-mail form of the two dialogs: both fields must be valid to submit. */
export function EmailCodeForm({ hint, submitLabel, busy, onSubmit, children }: {
  hint: string;
  submitLabel: string;
  busy: boolean;
  onSubmit: (email: string, code: string) => void;
  /** Further buttons beside the submit. */
  children?: ReactNode;
}) {
  const { t } = useTranslation('account');
  const emailId = useId();
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const { sender, state } = useCodeSender();
  const ready = isValidEmail(email) && isValidCode(code) && !busy;
  const submit = () => {
    if (ready) onSubmit(email.trim(), code.trim());
  };
  return (
    <form className="flex flex-col gap-3" data-testid="email-code-form"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}>
      <p className="text-xs text-tk-muted">{hint}</p>
      <div className="flex flex-col gap-1">
        <label htmlFor={emailId} className="text-xs text-tk-muted">{t('field.email')}</label>
        <input id={emailId} data-testid="email-input" className={inputClass} type="email" autoComplete="email"
          data-autofocus value={email} onChange={(e) => setEmail(e.target.value)} />
      </div>
      <CodeRow code={code} onCode={setCode} email={email} sender={sender} state={state} onEnter={submit} />
      <div className="flex gap-2">
        <Button type="submit" className="flex-1" data-testid="email-form-submit" disabled={!ready}>
          {busy && <Spinner />}
          {submitLabel}
        </Button>
        {children}
      </div>
    </form>
  );
}
