// One WeChat sign-in dialog: the session at the service, its polling, the bind decision and
// the account actions. The provider's page (with the QR code) opens in the system browser;
// the outcome reaches us only through the poll.
import { i18n } from '../i18n';
import { errorCode, errorText, invokeCommand } from '../services/command';
import { logWarn } from '../services/log';
import { openUrl } from '../services/platform';
import { toast } from '../services/toast';

export const PROVIDER = 'wechat';
export const POLL_INTERVAL_MS = 1500;
/** Transport failures in a row that are retried quietly; the next one ends the session. */
export const POLL_TRANSPORT_RETRIES = 9;
const TRANSPORT_FAILURE = '401003';
const BIND_EXPIRED = '402017';
const UNEXPECTED_RESPONSE = '401004';

export interface ExternalLoginStart {
  authorizeUrl: string;
  state: string;
  pollSecret: string;
}

interface PollAnswer {
  status?: unknown;
  bindToken?: unknown;
  avatarUrl?: unknown;
}

export type WechatView =
  | { kind: 'loading' }
  | { kind: 'authorizing'; start: ExternalLoginStart }
  | { kind: 'bind'; bindToken: string; avatarUrl: string | null }
  | { kind: 'failed' };

export interface WechatState {
  view: WechatView;
  /** Raised to start a new session. */
  attempt: number;
  busy: boolean;
  emailForm: boolean;
}

export interface WechatLoginHooks {
  /** The account is signed in: the page reloads it. */
  onSignedIn: () => void;
  /** The dialog should close (after a sign-in). */
  onDone: () => void;
}

const text = (key: string) => i18n.t(key, { ns: 'account' });

export class WechatLogin {
  private value: WechatState = { view: { kind: 'loading' }, attempt: 0, busy: false, emailForm: false };
  private session = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private transportFailures = 0;
  private ended = false;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly hooks: WechatLoginHooks) {}

  snapshot = (): WechatState => this.value;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private write(patch: Partial<WechatState>): void {
    if (this.ended) return;
    this.value = { ...this.value, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private live(session: number): boolean {
    return !this.ended && session === this.session;
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  /** Starts a session: the dialog opened, or the attempt number went up. */
  async start(): Promise<void> {
    if (this.ended) return;
    this.clearTimer();
    this.session += 1;
    const session = this.session;
    this.transportFailures = 0;
    this.write({ view: { kind: 'loading' }, emailForm: false });
    let start: ExternalLoginStart;
    try {
      start = await invokeCommand<ExternalLoginStart>('external_login_start', { provider: PROVIDER });
    } catch (e) {
      if (!this.live(session)) return;
      logWarn('[account][ui] wechat_start_failed', { code: errorCode(e) });
      toast.error(errorText(e));
      this.write({ view: { kind: 'failed' } });
      return;
    }
    if (!this.live(session)) return;
    this.write({ view: { kind: 'authorizing', start } });
    this.schedulePoll(session, start);
  }

  /** "Get a new QR code", or an expired bind authorisation: a new session. */
  retry(): void {
    if (this.ended) return;
    this.write({ attempt: this.value.attempt + 1 });
    void this.start();
  }

  private schedulePoll(session: number, start: ExternalLoginStart): void {
    this.clearTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.poll(session, start);
    }, POLL_INTERVAL_MS);
  }

  private async poll(session: number, start: ExternalLoginStart): Promise<void> {
    let answer: PollAnswer;
    try {
      answer = await invokeCommand<PollAnswer>('external_login_poll', {
        provider: PROVIDER,
        loginState: start.state,
        pollSecret: start.pollSecret,
      });
    } catch (e) {
      if (!this.live(session)) return;
      const code = errorCode(e);
      if (code === TRANSPORT_FAILURE && this.transportFailures < POLL_TRANSPORT_RETRIES) {
        this.transportFailures += 1;
        this.schedulePoll(session, start);
        return;
      }
      logWarn('[account][ui] wechat_poll_failed', { code, transportFailures: this.transportFailures });
      toast.error(errorText(e));
      this.write({ view: { kind: 'failed' } });
      return;
    }
    if (!this.live(session)) return;
    this.transportFailures = 0;
    const status = answer?.status;
    switch (status) {
      case 'PENDING':
        this.schedulePoll(session, start);
        return;
      case 'SUCCESS':
        toast.success(text('toast.signedIn'));
        this.finish();
        return;
      case 'BIND_REQUIRED':
        this.write({
          view: {
            kind: 'bind',
            bindToken: typeof answer.bindToken === 'string' ? answer.bindToken : '',
            avatarUrl: typeof answer.avatarUrl === 'string' ? answer.avatarUrl : null,
          },
          emailForm: false,
        });
        return;
      case 'EXPIRED':
        this.write({ view: { kind: 'failed' } });
        return;
      default:
        logWarn('[account][ui] wechat_not_authorized', { status: typeof status === 'string' ? status : null });
        toast.error(text('wechat.incomplete'));
        this.write({ view: { kind: 'failed' } });
    }
  }

  private finish(): void {
    this.clearTimer();
    this.write({ busy: false });
    this.hooks.onSignedIn();
    this.hooks.onDone();
  }

  /** Opens the provider's sign-in page in the system browser (http and https only). */
  async openInBrowser(): Promise<void> {
    const view = this.value.view;
    if (view.kind !== 'authorizing') return;
    let scheme = '';
    try {
      scheme = new URL(view.start.authorizeUrl).protocol;
    } catch {
      // an unparsable address has no scheme
    }
    if (scheme !== 'https:' && scheme !== 'http:') {
      logWarn('[account][ui] wechat_authorize_url_refused', { scheme: scheme || null });
      toast.error(errorText({ code: UNEXPECTED_RESPONSE }));
      return;
    }
    try {
      await openUrl(view.start.authorizeUrl);
    } catch (e) {
      logWarn('[account][ui] wechat_browser_open_failed', { code: errorCode(e) });
      toast.error(errorText(e));
    }
  }

  showEmailForm(shown: boolean): void {
    if (this.value.view.kind === 'bind' && !this.value.busy) this.write({ emailForm: shown });
  }

  register(): Promise<void> {
    const view = this.value.view;
    if (view.kind !== 'bind') return Promise.resolve();
    return this.runAction('external_login_register', {
      provider: PROVIDER,
      bindToken: view.bindToken,
      avatarUrl: view.avatarUrl,
    });
  }

  bindEmail(email: string, code: string): Promise<void> {
    const view = this.value.view;
    if (view.kind !== 'bind') return Promise.resolve();
    return this.runAction('external_login_bind_email', {
      provider: PROVIDER,
      bindToken: view.bindToken,
      email: email.trim(),
      code: code.trim(),
      avatarUrl: view.avatarUrl,
    });
  }

  private async runAction(command: string, args: Record<string, unknown>): Promise<void> {
    if (this.ended || this.value.busy) return;
    const session = this.session;
    this.write({ busy: true });
    try {
      await invokeCommand(command, args);
    } catch (e) {
      if (!this.live(session)) return;
      const code = errorCode(e);
      logWarn('[account][ui] wechat_account_action_failed', { command, code });
      toast.error(errorText(e));
      this.write({ busy: false });
      // The bind authorisation expired: a new session with a new QR code.
      if (code === BIND_EXPIRED) this.retry();
      return;
    }
    if (!this.live(session)) return;
    toast.success(text('toast.signedIn'));
    this.finish();
  }

  /** The dialog closed: polling and late answers end here. */
  end(): void {
    this.clearTimer();
    this.ended = true;
    this.listeners.clear();
  }
}
