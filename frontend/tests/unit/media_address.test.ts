import { afterEach, describe, expect, it } from 'vitest';
import { LOCAL_FILE_BASE_GLOBAL, webkitTransport } from '../../src/bridge/bridge';

const g = globalThis as Record<string, unknown>;

describe('the media address of an admitted file in the shell', () => {
  afterEach(() => {
    delete g[LOCAL_FILE_BASE_GLOBAL];
  });

  it.each([
    ['a plain path', '/home/u/a.wav', 'http://127.0.0.1:4000/ab12/%2Fhome%2Fu%2Fa.wav'],
    ['"#", "?", "%" and spaces are encoded', '/m/a #1?x 100%.wav', 'http://127.0.0.1:4000/ab12/%2Fm%2Fa%20%231%3Fx%20100%25.wav'],
    ['non-ASCII names', '/音频/会议.wav', `http://127.0.0.1:4000/ab12/${encodeURIComponent('/音频/会议.wav')}`],
  ])('%s goes to the route the shell gave', (_name, path, expected) => {
    g[LOCAL_FILE_BASE_GLOBAL] = 'http://127.0.0.1:4000/ab12/';
    expect(webkitTransport().convertFileSrc!(path)).toBe(expected);
  });

  it.each([
    ['no route given', undefined],
    ['an empty route', ''],
    ['a route that is not text', 42],
  ])('%s falls back to the local-file scheme', (_name, base) => {
    if (base !== undefined) g[LOCAL_FILE_BASE_GLOBAL] = base;
    expect(webkitTransport().convertFileSrc!('/m/a #1.wav')).toBe('asset://localhost/%2Fm%2Fa%20%231.wav');
  });
});
