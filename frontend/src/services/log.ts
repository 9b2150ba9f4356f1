import { bridgeCall } from '../bridge/bridge';

export type LogFields = Record<string, unknown>;
export type LogLevel = 'info' | 'warn' | 'error';

// Level numbers of the shell's log channel.
const LEVEL_NUMBER: Record<LogLevel, number> = { info: 3, warn: 4, error: 5 };

function fieldText(value: unknown): string {
  if (value === null) return 'null';
  let text: string;
  if (typeof value === 'string') text = value;
  else if (value instanceof Error) text = value.message;
  else if (typeof value === 'object') {
    try {
      text = JSON.stringify(value);
    } catch {
      text = String(value);
    }
  } else text = String(value);
  return text.replace(/\s+/g, '_');
}

/** The message, then " key=value" for each defined field; null is "null", white-space runs become "_". */
export function formatLogLine(message: string, fields?: LogFields): string {
  let line = message;
  if (fields) {
    for (const [key, value] of Object.entries(fields)) {
      if (value === undefined) continue;
      line += ` ${key}=${fieldText(value)}`;
    }
  }
  return line;
}

export interface CallerLocation {
  fn: string;
  file: string;
  line: number;
  column: number;
}

// "    at fn (file:1:2)" / "    at file:1:2" (V8) and "fn@file:1:2" (JavaScriptCore, Gecko).
const V8_FRAME = /^\s*at (?:(.*?) \()?(.*?):(\d+):(\d+)\)?$/;
const JSC_FRAME = /^(.*?)@(.*?):(\d+):(\d+)$/;

/** The location of the `depth`-th frame above the caller of this function. */
export function parseStackFrame(stack: string | undefined, depth: number): CallerLocation | null {
  if (!stack) return null;
  const frames = stack
    .split('\n')
    .map((l) => l.trimEnd())
    .filter((l) => V8_FRAME.test(l) || JSC_FRAME.test(l));
  const frame = frames[depth];
  if (!frame) return null;
  const m = V8_FRAME.exec(frame) ?? JSC_FRAME.exec(frame);
  if (!m) return null;
  return {
    fn: m[1] && m[1] !== '' ? m[1] : '<anonymous>',
    file: m[2],
    line: Number(m[3]),
    column: Number(m[4]),
  };
}

function emit(level: LogLevel, message: string, fields?: LogFields): void {
  try {
    const line = formatLogLine(message, fields);
    // Frames: [0] emit, [1] logInfo/logWarn/logError, [2] their caller.
    const where = parseStackFrame(new Error().stack, 2);
    const args: Record<string, unknown> = {
      level: LEVEL_NUMBER[level],
      message: line,
      location: where ? `${where.fn}@${where.file}:${where.line}:${where.column}` : undefined,
      file: where?.file,
      line: where?.line,
      keyValues: {},
    };
    bridgeCall('plugin:log|log', args).catch(() => undefined);
  } catch {
    // Logging never throws.
  }
}

export function logInfo(message: string, fields?: LogFields): void {
  emit('info', message, fields);
}
export function logWarn(message: string, fields?: LogFields): void {
  emit('warn', message, fields);
}
export function logError(message: string, fields?: LogFields): void {
  emit('error', message, fields);
}
