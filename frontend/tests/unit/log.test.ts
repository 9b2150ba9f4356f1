import { describe, expect, it } from 'vitest';
import { formatLogLine, logError, logInfo, logWarn, parseStackFrame } from '../../src/services/log';
import { installTransport, mockTransport } from '../../src/bridge/bridge';
import { useMock } from './setup';

describe('formatLogLine', () => {
  it.each([
    ['no fields', '[app][ui] window_show_failed', undefined, '[app][ui] window_show_failed'],
    ['a text field', '[app][ui] x', { error: 'boom' }, '[app][ui] x error=boom'],
    ['white-space runs become one "_" each', '[app][ui] x', { error: 'a  b\t\nc d' }, '[app][ui] x error=a_b_c_d'],
    ['null is written null', '[app][ui] x', { theme: null }, '[app][ui] x theme=null'],
    ['undefined is left out', '[app][ui] x', { theme: undefined, error: 'e' }, '[app][ui] x error=e'],
    ['numbers and booleans as text', '[task][ui] y', { count: 3, ok: false }, '[task][ui] y count=3 ok=false'],
    ['fields keep their order', '[a][ui] z', { b: 1, a: 2 }, '[a][ui] z b=1 a=2'],
    ['an empty text stays empty', '[a][ui] z', { v: '' }, '[a][ui] z v='],
  ])('%s', (_name, message, fields, expected) => {
    expect(formatLogLine(message, fields)).toBe(expected);
  });
});

describe('log records on the shell channel', () => {
  it.each([
    ['info', logInfo, 3],
    ['warn', logWarn, 4],
    ['error', logError, 5],
  ] as const)('%s goes out with level %i and the caller location', async (_n, fn, level) => {
    const mock = useMock();
    function callerOfTheLog() {
      fn('[app][ui] tray_labels_sync_failed', { error: 'x y' });
    }
    callerOfTheLog();
    await Promise.resolve();
    const call = mock.calls.find((c) => c.cmd === 'plugin:log|log');
    expect(call?.args.level).toBe(level);
    expect(call?.args.message).toBe('[app][ui] tray_labels_sync_failed error=x_y');
    expect(String(call?.args.location)).toContain('callerOfTheLog');
    expect(String(call?.args.file)).toContain('log.test.ts');
    expect(call?.args.line).toBeGreaterThan(0);
  });

  it('never throws, whatever the channel does', async () => {
    installTransport({
      kind: 'mock',
      call: () => {
        throw new Error('sync failure');
      },
      start: () => undefined,
    });
    expect(() => logError('[app][ui] a')).not.toThrow();
    const failing = mockTransport({ 'plugin:log|log': () => Promise.reject(new Error('async failure')) });
    installTransport(failing);
    expect(() => logWarn('[app][ui] b', { v: { toString: null } })).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
    expect(failing.calls).toHaveLength(1);
  });
});

describe('parseStackFrame', () => {
  it.each([
    ['V8 named', 'Error\n    at emit (http://x/a.js:1:2)\n    at logInfo (http://x/a.js:3:4)\n    at start (http://x/main.js:10:20)', { fn: 'start', file: 'http://x/main.js', line: 10, column: 20 }],
    ['V8 anonymous', 'Error\n    at emit (a.js:1:2)\n    at logInfo (a.js:3:4)\n    at http://x/main.js:5:6', { fn: '<anonymous>', file: 'http://x/main.js', line: 5, column: 6 }],
    ['JavaScriptCore', 'emit@kv://localhost/a.js:1:2\nlogInfo@kv://localhost/a.js:3:4\nstart@kv://localhost/main.js:7:8', { fn: 'start', file: 'kv://localhost/main.js', line: 7, column: 8 }],
  ])('%s', (_n, stack, expected) => {
    expect(parseStackFrame(stack, 2)).toEqual(expected);
  });
  it('gives null for a short or missing stack', () => {
    expect(parseStackFrame(undefined, 2)).toBeNull();
    expect(parseStackFrame('Error\n    at emit (a.js:1:2)', 2)).toBeNull();
  });
});
