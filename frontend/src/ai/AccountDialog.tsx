// The official service's account, opened from its card on the AI services page: who is
// signed in and "Sign out", or the e-mail sign-in with its WeChat way.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { displayName } from '../account/account_rules';
import { AccountState, type AccountSnapshot } from '../account/account_state';
import { SignInForm } from '../account/SignInForm';
import { useController, useSnapshot } from '../account/use_controller';
import { WechatDialog } from '../account/WechatDialog';
import { Button } from '../components/Button';
import { Modal } from '../components/Modal';
import { Spinner } from '../components/Spinner';

const CHECKING: AccountSnapshot = { checking: true, loggedIn: false, user: null };

/** The page's account state: read from the cache when the page opens. */
export function usePageAccount(): { account: AccountState | null; snapshot: AccountSnapshot } {
  const account = useController(() => {
    const a = new AccountState();
    void a.readCache();
    return a;
  }, (a) => a.leave());
  return { account, snapshot: useSnapshot(account, CHECKING) };
}

export function AccountDialog({ account, snapshot, open, onClose }: {
  account: AccountState | null;
  snapshot: AccountSnapshot;
  open: boolean;
  onClose: () => void;
}) {
  const { t } = useTranslation('byok');
  const [signingIn, setSigningIn] = useState(false);
  const [wechat, setWechat] = useState(false);
  if (!open || !account) return null;
  const name = displayName(snapshot.user);
  const login = async (email: string, code: string) => {
    setSigningIn(true);
    const ok = await account.login(email, code);
    setSigningIn(false);
    if (ok) onClose();
    return ok;
  };
  return (
    <>
      <Modal open title={t('account.title')} onClose={onClose} closable={!signingIn} maxWidth={400} lockScroll>
        <div data-testid="account-dialog">
          {snapshot.checking ? (
            <Spinner />
          ) : snapshot.loggedIn ? (
            <div className="flex flex-col gap-4">
              <p className="text-sm" data-testid="account-name">
                {'text' in name ? name.text : t(name.key === 'profile.wechatUser' ? 'account.wechatUser' : name.key, { ns: name.key === 'profile.wechatUser' ? 'byok' : 'account' })}
              </p>
              <Button variant="secondary" data-testid="account-sign-out"
                onClick={() => void account.logout().then((ok) => ok && onClose())}>
                {t('account.signOut')}
              </Button>
            </div>
          ) : (
            <SignInForm login={login} onWechat={() => setWechat(true)} />
          )}
        </div>
      </Modal>
      {wechat && (
        <WechatDialog automatic={false}
          onSignedIn={() => {
            setWechat(false);
            onClose();
            void account.reload();
          }}
          onClose={() => setWechat(false)} />
      )}
    </>
  );
}
