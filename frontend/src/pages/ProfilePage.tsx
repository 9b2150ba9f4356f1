import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Spinner } from '../components/Spinner';
import { readRecentEmails } from '../account/account_rules';
import { AccountState, type AccountSnapshot } from '../account/account_state';
import { AddEmailDialog } from '../account/AddEmailDialog';
import { markAutoDialogClosed, shouldOpenAutomatically } from '../account/auto_dialog';
import { ProfileCard } from '../account/ProfileCard';
import { SignInForm } from '../account/SignInForm';
import { UsageCard } from '../account/UsageCard';
import { useController, useSnapshot } from '../account/use_controller';
import { WechatDialog } from '../account/WechatDialog';

const CHECKING: AccountSnapshot = { checking: true, loggedIn: false, user: null };

type WechatOpen = null | { automatic: boolean };

export default function ProfilePage() {
  const { t } = useTranslation('account');
  const account = useController(() => {
    const a = new AccountState();
    void a.reload();
    return a;
  }, (a) => a.leave());
  const { checking, loggedIn, user } = useSnapshot(account, CHECKING);
  const [wechat, setWechat] = useState<WechatOpen>(null);
  const [addingEmail, setAddingEmail] = useState(false);

  // Decided once per visit, when the first read has settled.
  const decided = useRef(false);
  useEffect(() => {
    if (decided.current || !account || checking) return;
    decided.current = true;
    if (shouldOpenAutomatically(loggedIn, readRecentEmails())) setWechat({ automatic: true });
  }, [account, checking, loggedIn]);

  const closeWechat = useCallback(() => {
    setWechat((open) => {
      if (open?.automatic) markAutoDialogClosed();
      return null;
    });
  }, []);
  const reload = useCallback(() => void account?.reload(), [account]);

  return (
    <section className="mx-auto flex w-full max-w-[56rem] flex-col gap-4 p-6" data-page="profile">
      {checking && (
        <p className="flex items-center justify-end gap-2 text-xs text-tk-muted" data-testid="account-checking">
          <Spinner /> {t('status.checking')}
        </p>
      )}
      {account && !checking && (loggedIn ? (
        <ProfileCard user={user} logout={() => account.logout()} onAddEmail={() => setAddingEmail(true)} />
      ) : (
        <SignInForm login={(email, code) => account.login(email, code)} onWechat={() => setWechat({ automatic: false })} />
      ))}
      <UsageCard />
      {wechat && <WechatDialog automatic={wechat.automatic} onSignedIn={reload} onClose={closeWechat} />}
      {addingEmail && <AddEmailDialog onAdded={reload} onClose={() => setAddingEmail(false)} />}
    </section>
  );
}
