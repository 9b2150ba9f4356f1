import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../components/Button';
import { Spinner } from '../components/Spinner';
import { errorCode, invokeCommand } from '../services/command';
import { logWarn } from '../services/log';
import { confirmDialog } from '../services/platform';
import { toast } from '../services/toast';
import { displayName, type CachedUserInfo } from './account_rules';
import { PersonIcon, SignOutIcon } from './icons';

function Avatar({ userId }: { userId: string | null }) {
  const [src, setSrc] = useState<string | null>(null);
  const [broken, setBroken] = useState(false);
  useEffect(() => {
    let alive = true;
    setBroken(false);
    invokeCommand<unknown>('account_avatar')
      .then((v) => alive && setSrc(typeof v === 'string' && v !== '' ? v : null))
      .catch((e) => {
        if (!alive) return;
        logWarn('[account][ui] avatar_read_failed', { code: errorCode(e) });
        setSrc(null);
      });
    return () => {
      alive = false;
    };
  }, [userId]);
  return (
    <span className="flex h-16 w-16 shrink-0 items-center justify-center overflow-hidden rounded-full bg-tk-canvas text-tk-muted">
      {src && !broken ? (
        <img src={src} alt="" data-testid="avatar" referrerPolicy="no-referrer" className="h-full w-full object-cover"
          onError={() => setBroken(true)} />
      ) : (
        <PersonIcon />
      )}
    </span>
  );
}

export function ProfileCard({ user, logout, onAddEmail }: {
  user: CachedUserInfo | null;
  logout: () => Promise<boolean>;
  onAddEmail: () => void;
}) {
  const { t } = useTranslation('account');
  const { t: tc } = useTranslation('common');
  const [signingOut, setSigningOut] = useState(false);
  const name = displayName(user);
  const signOut = async () => {
    if (signingOut) return;
    const ok = await confirmDialog(t('profile.signOutConfirm'), {
      title: t('profile.signOut'),
      kind: 'warning',
      okLabel: t('profile.signOut'),
      cancelLabel: tc('dialog.cancel'),
    }).catch(() => false);
    if (!ok) return;
    toast.dismiss();
    setSigningOut(true);
    try {
      await logout();
    } finally {
      setSigningOut(false);
    }
  };
  return (
    <section className="flex items-center gap-4 rounded-lg border border-tk-line bg-tk-surface p-6" data-testid="profile-card">
      <Avatar userId={user?.id ?? null} />
      <div className="min-w-0 flex-1">
        <p className="truncate text-base font-bold" data-testid="display-name">
          {'text' in name ? name.text : t(name.key)}
        </p>
        {user !== null && !user.email && (
          <Button size="sm" variant="secondary" className="mt-2" data-testid="add-email" onClick={onAddEmail}>
            {t('profile.addEmail')}
          </Button>
        )}
      </div>
      <button type="button" data-testid="sign-out" aria-label={t('profile.signOut')} title={t('profile.signOut')}
        disabled={signingOut} onClick={() => void signOut()}
        className="rounded-md p-2 text-tk-muted hover:bg-tk-hover disabled:opacity-50">
        {signingOut ? <Spinner size={16} /> : <SignOutIcon />}
      </button>
    </section>
  );
}
