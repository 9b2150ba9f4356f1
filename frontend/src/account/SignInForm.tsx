import { useId, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../components/Button';
import { Spinner } from '../components/Spinner';
import { toast } from '../services/toast';
import { isValidCode, readRecentEmails } from './account_rules';
import { CodeRow, inputClass, useCodeSender } from './code_fields';
import { MailIcon, WechatMark } from './icons';

export const RECENT_EMAILS_LIST = 'recent-login-emails';

export function SignInForm({ login, onWechat }: {
  login: (email: string, code: string) => Promise<boolean>;
  onWechat: () => void;
}) {
  const { t } = useTranslation('account');
  const emailId = useId();
  // The suggestions are the list as it was when the form appeared.
  const [recent] = useState(readRecentEmails);
  const [email, setEmail] = useState(() => recent[0] ?? '');
  const [code, setCode] = useState('');
  const [signingIn, setSigningIn] = useState(false);
  const { sender, state } = useCodeSender();

  const submit = async () => {
    if (signingIn) return;
    if (email.trim() === '' || code.trim() === '') {
      toast.error(t('signIn.missing'));
      return;
    }
    if (!isValidCode(code)) return;
    toast.dismiss();
    setSigningIn(true);
    const ok = await login(email, code);
    setSigningIn(false);
    if (ok) setCode('');
  };

  return (
    <section className="rounded-lg border border-tk-line bg-tk-surface p-6" data-testid="sign-in-form">
      <div className="mb-4 flex items-start gap-3">
        <span className="mt-0.5 text-tk-primary"><MailIcon /></span>
        <div>
          <h2 className="text-base font-semibold">{t('signIn.title')}</h2>
          <p className="mt-1 text-xs text-tk-muted">{t('signIn.description')}</p>
        </div>
      </div>
      <form className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}>
        <div className="flex flex-col gap-1">
          <label htmlFor={emailId} className="text-xs text-tk-muted">{t('field.email')}</label>
          <input id={emailId} data-testid="email-input" className={inputClass} type="email" autoComplete="email"
            list={RECENT_EMAILS_LIST} value={email} onChange={(e) => setEmail(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void submit();
              }
            }} />
          <datalist id={RECENT_EMAILS_LIST}>
            {recent.map((r) => <option key={r} value={r} />)}
          </datalist>
        </div>
        <CodeRow code={code} onCode={setCode} email={email} sender={sender} state={state} onEnter={() => void submit()} />
        <Button type="submit" className="w-full" data-testid="sign-in-submit"
          disabled={email === '' || !isValidCode(code) || signingIn}>
          {signingIn && <Spinner />}
          {t('signIn.submit')}
        </Button>
      </form>
      <div className="my-5 flex items-center gap-3 text-xs text-tk-muted">
        <span className="h-px flex-1 bg-tk-line" />
        {t('signIn.or')}
        <span className="h-px flex-1 bg-tk-line" />
      </div>
      <div className="flex justify-center">
        <button type="button" data-testid="wechat-button" title={t('wechat.button')} aria-label={t('wechat.button')}
          onClick={onWechat}
          className="flex h-11 w-11 items-center justify-center rounded-full border border-tk-line hover:bg-tk-hover">
          <WechatMark />
        </button>
      </div>
    </section>
  );
}
