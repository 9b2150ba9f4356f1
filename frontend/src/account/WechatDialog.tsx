import { useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../components/Button';
import { Modal } from '../components/Modal';
import { Spinner } from '../components/Spinner';
import { EmailCodeForm } from './code_fields';
import { WechatMark } from './icons';
import { useController, useSnapshot } from './use_controller';
import { WechatLogin, type WechatState } from './wechat_login';

const STARTING: WechatState = { view: { kind: 'loading' }, attempt: 0, busy: false, emailForm: false };

export function WechatDialog({ automatic, onSignedIn, onClose }: {
  /** Opened by the page itself: offers the e-mail form instead. */
  automatic: boolean;
  onSignedIn: () => void;
  onClose: () => void;
}) {
  const { t } = useTranslation('account');
  // The controller outlives renders: it reaches the page's current callbacks through refs.
  const hooks = useRef({ onSignedIn, onClose });
  hooks.current = { onSignedIn, onClose };
  const login = useController(() => {
    const c = new WechatLogin({ onSignedIn: () => hooks.current.onSignedIn(), onDone: () => hooks.current.onClose() });
    void c.start();
    return c;
  }, (c) => c.end());
  const state = useSnapshot(login, STARTING);
  const { view, busy } = state;
  const emailForm = view.kind === 'bind' && state.emailForm;
  const title = emailForm ? t('bind.title') : t('wechat.title');

  return (
    <Modal open title={title} onClose={onClose} closable={!busy} maxWidth={view.kind === 'bind' ? 340 : 280}>
      <div data-testid="wechat-dialog" data-state={view.kind} data-attempt={state.attempt}>
        {view.kind === 'loading' && (
          <div className="flex h-[300px] items-center justify-center"><Spinner size={20} /></div>
        )}
        {view.kind === 'authorizing' && (
          <div className="flex min-h-[300px] flex-col items-center justify-center gap-4 text-center">
            <WechatMark size={56} />
            <p className="text-sm text-tk-muted">{t('wechat.browserHint')}</p>
            <Button data-testid="wechat-open-browser" onClick={() => void login?.openInBrowser()}>
              {t('wechat.browser')}
            </Button>
            <p className="flex items-center gap-2 text-xs text-tk-muted"><Spinner /> {t('wechat.waiting')}</p>
            {automatic && (
              <Button variant="secondary" size="sm" data-testid="wechat-use-email" onClick={onClose}>
                {t('wechat.useEmail')}
              </Button>
            )}
          </div>
        )}
        {view.kind === 'failed' && (
          <div className="flex h-[300px] flex-col items-center justify-center gap-4">
            <WechatMark size={56} />
            <Button data-testid="wechat-retry" onClick={() => login?.retry()}>{t('wechat.retry')}</Button>
          </div>
        )}
        {view.kind === 'bind' && !emailForm && (
          <div className="flex flex-col gap-4" data-testid="wechat-bind">
            <p className="text-sm">{t('wechat.bindHint')}</p>
            <div className="flex flex-col gap-2">
              <Button variant="secondary" disabled={busy} onClick={() => login?.showEmailForm(true)}>
                {t('wechat.addEarlier')}
              </Button>
              <Button data-testid="wechat-continue" disabled={busy} onClick={() => void login?.register()}>
                {busy && <Spinner />}
                {t('wechat.continue')}
              </Button>
            </div>
          </div>
        )}
        {emailForm && (
          <EmailCodeForm hint={t('bind.hint')} submitLabel={t('bind.submit')} busy={busy}
            onSubmit={(email, code) => void login?.bindEmail(email, code)}>
            <Button variant="secondary" disabled={busy} onClick={() => void login?.register()}>{t('wechat.skip')}</Button>
          </EmailCodeForm>
        )}
      </div>
    </Modal>
  );
}
