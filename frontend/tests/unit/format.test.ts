import { describe, expect, it } from 'vitest';
import { formatBytes, formatPercent } from '../../src/services/format';

describe('formatBytes', () => {
  it.each([
    [undefined, 'en', '-'],
    [null, 'en', '-'],
    [0, 'en', '-'],
    [-5, 'en', '-'],
    [Number.NaN, 'en', '-'],
    [1, 'en', '1 B'],
    [1023, 'en', '1,023 B'],
    [1024, 'en', '1 KB'],
    [1536, 'en', '1.5 KB'],
    [10 * 1024, 'en', '10 KB'],
    [10.6 * 1024, 'en', '11 KB'],
    [1024 ** 2 * 9.94, 'en', '9.9 MB'],
    [1024 ** 3 * 2.25, 'en', '2.3 GB'],
    [1024 ** 4 * 3, 'en', '3,072 GB'],
    [1536, 'de', '1,5 KB'],
  ])('%s in %s is %s', (count, locale, expected) => {
    expect(formatBytes(count as number, locale)).toBe(expected);
  });
});

describe('formatPercent', () => {
  it.each([
    [0, 'en', '0%'],
    [42.4, 'en', '42%'],
    [99.6, 'en', '100%'],
    [100, 'en', '100%'],
    [50, 'de', '50\u00a0%'],
  ])('%s in %s is %s', (value, locale, expected) => {
    expect(formatPercent(value, locale)).toBe(expected);
  });
});
