// The state of one AI document of one transcript as the AI service holds it. The page keeps
// no document of its own: it reads the service's state on mount, after every change event
// for its task, after a start and on retry. Every read takes a number and only the newest
// answer is applied, so a late answer never overwrites a newer one.
import { errorText, invokeCommand } from '../services/command';
import { APP_EVENTS, listen, type Unsubscribe } from '../services/events';
import { toast } from '../services/toast';
import type { ModelSelection } from './ai_settings';

export type AiProgress =
  | { stage: 'organizing' | 'outlining' | 'classifying' }
  | { stage: 'section'; index: number; total: number };

export interface AiDocumentState<R> {
  current_result: R | null;
  is_generating: boolean;
  draft: string | null;
  thinking: string | null;
  progress?: AiProgress | null;
  error: { code: string; message: string } | null;
}

export const emptyAiState = <R>(): AiDocumentState<R> => ({
  current_result: null,
  is_generating: false,
  draft: null,
  thinking: null,
  progress: null,
  error: null,
});

export interface AiControllerSnapshot<R> {
  state: AiDocumentState<R>;
  loading: boolean;
  queryError: string | null;
  /** The local start flag or the service's own. */
  generating: boolean;
}

export interface AiCommands {
  read: string;
  start: string;
  /** Extra arguments of the start command, looked up at the moment of the call. */
  startArgs?: () => Record<string, unknown>;
}

export class AiStateController<R> {
  private seq = 0;
  private mounted = false;
  private subscription = 0;
  private unsubscribe: Unsubscribe | null = null;
  private seenRunning = false;
  private starting = false;
  private value: AiControllerSnapshot<R> = { state: emptyAiState<R>(), loading: true, queryError: null, generating: false };
  private localGenerating = false;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly taskId: string,
    private readonly commands: AiCommands,
  ) {}

  snapshot = (): AiControllerSnapshot<R> => this.value;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private write(patch: Partial<AiControllerSnapshot<R>>): void {
    const next = { ...this.value, ...patch };
    next.generating = this.localGenerating || next.state.is_generating;
    this.value = next;
    for (const l of [...this.listeners]) l();
  }

  /** Subscribes to the change event and reads once the subscription is in place. */
  async mount(): Promise<void> {
    this.mounted = true;
    this.unsubscribe?.();
    this.unsubscribe = null;
    const mine = ++this.subscription;
    this.seq += 1; // answers of the earlier subscription are dropped
    let un: Unsubscribe | null = null;
    try {
      un = await listen<{ task_id?: string }>(APP_EVENTS.aiContentChanged, (p) => {
        if (mine === this.subscription && p?.task_id === this.taskId) void this.refresh();
      });
    } catch {
      // Without the event the state is still read on start and retry.
    }
    if (!this.mounted || mine !== this.subscription) {
      un?.();
      return;
    }
    this.unsubscribe = un;
    await this.refresh();
  }

  unmount(): void {
    this.mounted = false;
    this.subscription += 1;
    this.seq += 1;
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  retry(): Promise<void> {
    return this.mount();
  }

  async refresh(): Promise<void> {
    const mine = ++this.seq;
    try {
      const state = await invokeCommand<AiDocumentState<R>>(this.commands.read, { taskId: this.taskId });
      if (mine !== this.seq || !this.mounted) return;
      if (state.is_generating) this.seenRunning = true;
      else if (this.seenRunning) {
        this.seenRunning = false;
        if (state.error) toast.error(errorText(state.error));
      }
      this.write({ state, queryError: null, loading: false });
    } catch (e) {
      if (mine !== this.seq || !this.mounted) return;
      this.write({ queryError: errorText(e), loading: false });
    }
  }

  /** Starts a generation; nothing while a start is in flight or the state is generating. */
  async generate(selection: ModelSelection): Promise<void> {
    if (this.starting || this.value.state.is_generating) return;
    this.starting = true;
    this.seq += 1;
    this.localGenerating = true;
    this.seenRunning = true;
    this.write({});
    const subscription = this.subscription;
    try {
      await invokeCommand(this.commands.start, { taskId: this.taskId, selection, ...(this.commands.startArgs?.() ?? {}) });
      if (subscription === this.subscription && this.mounted) await this.refresh();
    } catch (e) {
      this.seenRunning = false;
      toast.error(errorText(e));
      if (this.mounted) await this.refresh();
    } finally {
      this.starting = false;
      this.localGenerating = false;
      if (this.mounted) this.write({});
    }
  }
}
