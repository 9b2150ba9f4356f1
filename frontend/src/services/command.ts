import { bridgeCall } from '../bridge/bridge';
import { i18n } from '../i18n/instance';

export const INTERNAL_ERROR_CODE = '400900';
const FALLBACK_TEXT = 'Operation failed';

function translationsReady(): boolean {
  return i18n.isInitialized === true;
}

/** The error of every failed command call. */
export class AppCommandError extends Error {
  readonly code: string;
  readonly fallbackMessage?: string;

  constructor(code: string, fallbackMessage?: string) {
    super(fallbackMessage ?? code);
    this.name = 'AppCommandError';
    this.code = code;
    this.fallbackMessage = fallbackMessage;
  }

  override toString(): string {
    return this.message;
  }
}

type Coded = { code: string; message?: string };

/** A code and message from an AppCommandError or any object with a text or finite number code. */
function codedParts(value: unknown): Coded | null {
  if (value instanceof AppCommandError) return { code: value.code, message: value.fallbackMessage };
  if (value === null || typeof value !== 'object') return null;
  const { code, message } = value as { code?: unknown; message?: unknown };
  let text: string | null = null;
  if (typeof code === 'string') text = code;
  else if (typeof code === 'number' && Number.isFinite(code)) text = String(code);
  if (text === null) return null;
  return { code: text, message: typeof message === 'string' ? message : undefined };
}

export function toAppCommandError(value: unknown): AppCommandError {
  if (value instanceof AppCommandError) return value;
  const parts = codedParts(value);
  if (parts) return new AppCommandError(parts.code, parts.message);
  return new AppCommandError(INTERNAL_ERROR_CODE, errorText(value));
}

function fallbackText(): string {
  if (!translationsReady()) return FALLBACK_TEXT;
  return i18n.t('fallback', { ns: 'errors', defaultValue: FALLBACK_TEXT });
}

export function errorText(value: unknown): string {
  const parts = codedParts(value);
  if (parts) {
    if (translationsReady() && i18n.exists(parts.code, { ns: 'errors' })) {
      return i18n.t(parts.code, { ns: 'errors' });
    }
    const trimmed = parts.message?.trim() ?? '';
    return trimmed !== '' ? trimmed : fallbackText();
  }
  if (value instanceof Error && value.message !== '') return value.message;
  if (typeof value === 'string' && value.trim() !== '') return value;
  return fallbackText();
}

export function errorCode(value: unknown): string | undefined {
  return codedParts(value)?.code;
}

export function errorMessage(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object') {
    try {
      return JSON.stringify(value);
    } catch {
      // falls through to the text form
    }
  }
  return String(value);
}

/** Calls a backend command; rejects only with an AppCommandError. */
export async function invokeCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  try {
    return (await bridgeCall(name, args)) as T;
  } catch (e) {
    throw toAppCommandError(e);
  }
}
