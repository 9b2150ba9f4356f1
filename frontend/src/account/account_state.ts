// The account as one display of the profile page sees it. Every read takes a new generation
// and writes only while it is the newest; leaving the page makes every running read stale,
// so a late answer never overwrites a newer one.
import { i18n } from '../i18n';
import { errorCode, errorText, invokeCommand } from '../services/command';
import { logWarn } from '../services/log';
import { toast } from '../services/toast';
import { rememberEmail, type CachedUserInfo } from './account_rules';

export interface AccountSnapshot {
  checking: boolean;
  loggedIn: boolean;
  user: CachedUserInfo | null;
}

export const SIGNED_OUT: AccountSnapshot = { checking: false, loggedIn: false, user: null };

type CacheRead =
  | { outcome: 'signedIn'; generation: number; user: CachedUserInfo | null }
  | { outcome: 'signedOut' | 'failed' | 'stale' };

const text = (key: string) => i18n.t(key, { ns: 'account' });

export class AccountState {
  private value: AccountSnapshot = { checking: true, loggedIn: false, user: null };
  private generation = 0;
  private left = false;
  private readonly listeners = new Set<() => void>();

  snapshot = (): AccountSnapshot => this.value;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The page went away: running reads are stale from now on. */
  leave(): void {
    this.left = true;
    this.generation += 1;
  }

  private current(generation: number): boolean {
    return !this.left && generation === this.generation;
  }

  private write(patch: Partial<AccountSnapshot>): void {
    this.value = { ...this.value, ...patch };
    for (const l of [...this.listeners]) l();
  }

  /** Writes the signed-out value; running reads become stale. */
  signedOut(): void {
    this.generation += 1;
    if (!this.left) this.write(SIGNED_OUT);
  }

  /** Reads the token test and the cached profile. */
  async readCache(): Promise<CacheRead> {
    this.generation += 1;
    const generation = this.generation;
    try {
      const has = await invokeCommand<boolean>('has_access_token');
      if (!this.current(generation)) return { outcome: 'stale' };
      if (has !== true) {
        this.write(SIGNED_OUT);
        return { outcome: 'signedOut' };
      }
      const user = await invokeCommand<CachedUserInfo | null>('get_user_info');
      if (!this.current(generation)) return { outcome: 'stale' };
      this.write({ checking: false, loggedIn: true, user: user ?? null });
      return { outcome: 'signedIn', generation, user: user ?? null };
    } catch (e) {
      if (!this.current(generation)) return { outcome: 'stale' };
      this.write({ checking: false });
      logWarn('[account][ui] account_read_failed', { code: errorCode(e) });
      toast.error(errorText(e));
      return { outcome: 'failed' };
    }
  }

  /** The cache first, then the service's profile; `quiet` keeps a failed fetch off the screen. */
  async reload(options: { quiet?: boolean } = {}): Promise<void> {
    const read = await this.readCache();
    if (read.outcome !== 'signedIn') return;
    try {
      const user = await invokeCommand<CachedUserInfo | null>('sync_user_info');
      if (!this.current(read.generation)) return;
      // A null answer: no valid token is left.
      this.write({ checking: false, loggedIn: user !== null && user !== undefined, user: user ?? null });
    } catch (e) {
      if (!this.current(read.generation)) return;
      logWarn('[account][ui] account_sync_failed', { code: errorCode(e) });
      if (read.user === null && !options.quiet) toast.error(errorText(e));
    }
  }

  /** Signs in with an e-mail code; true when it succeeded. */
  async login(email: string, code: string): Promise<boolean> {
    const address = email.trim();
    try {
      await invokeCommand('email_login', { email: address, code: code.trim() });
    } catch (e) {
      logWarn('[account][ui] email_login_failed', { code: errorCode(e) });
      toast.error(errorText(e));
      return false;
    }
    rememberEmail(address);
    toast.success(text('toast.signedIn'));
    // The backend refreshes the cached profile in the background and tells nobody when it is
    // done: the page fetches it once itself, quietly, so the new e-mail shows at once.
    await this.reload({ quiet: true });
    return true;
  }

  /** Signs out; true when it succeeded. */
  async logout(): Promise<boolean> {
    try {
      await invokeCommand('logout');
    } catch (e) {
      logWarn('[account][ui] logout_failed', { code: errorCode(e) });
      toast.error(errorText(e));
      return false;
    }
    this.signedOut();
    toast.success(text('toast.signedOut'));
    return true;
  }
}
