// Sends sign-in codes for one form and counts the 60 seconds before the next may go.
import { currentLocale, i18n } from '../i18n';
import { errorCode, errorText, invokeCommand } from '../services/command';
import { logWarn } from '../services/log';
import { toast } from '../services/toast';
import { isValidEmail } from './account_rules';

export const CODE_COUNTDOWN_SECONDS = 60;
const INVALID_EMAIL = '402011';

export interface CodeSenderState {
  sending: boolean;
  /** Seconds left before another code may be asked for; 0 when idle. */
  countdown: number;
}

export class CodeSender {
  private value: CodeSenderState = { sending: false, countdown: 0 };
  private timer: ReturnType<typeof setInterval> | null = null;
  private ended = false;
  private readonly listeners = new Set<() => void>();

  snapshot = (): CodeSenderState => this.value;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get disabled(): boolean {
    return this.value.sending || this.value.countdown > 0;
  }

  static label(state: CodeSenderState): string {
    return state.countdown > 0
      ? i18n.t('code.retryIn', { ns: 'account', seconds: state.countdown })
      : i18n.t('code.send', { ns: 'account' });
  }

  private write(patch: Partial<CodeSenderState>): void {
    if (this.ended) return;
    this.value = { ...this.value, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private startCountdown(): void {
    this.write({ countdown: CODE_COUNTDOWN_SECONDS });
    this.timer = setInterval(() => {
      const left = this.value.countdown - 1;
      this.write({ countdown: Math.max(0, left) });
      if (left <= 0) this.stopTimer();
    }, 1000);
  }

  private stopTimer(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  async send(email: string): Promise<void> {
    if (this.ended || this.disabled) return;
    const address = email.trim();
    if (!isValidEmail(address)) {
      toast.error(errorText({ code: INVALID_EMAIL }));
      return;
    }
    this.write({ sending: true });
    try {
      await invokeCommand('send_email_code', { email: address, locale: currentLocale() });
      if (this.ended) return;
      this.startCountdown();
      toast.success(i18n.t('code.sent', { ns: 'account' }));
    } catch (e) {
      if (this.ended) return;
      logWarn('[account][ui] send_code_failed', { code: errorCode(e) });
      toast.error(errorText(e));
    } finally {
      this.write({ sending: false });
    }
  }

  /** The form went away: the countdown ends with it. */
  end(): void {
    this.stopTimer();
    this.ended = true;
    this.listeners.clear();
  }
}
