import { describe, expect, it } from 'vitest';
import { readStoredPreference, resolvePreference } from '../../src/i18n';
import { listen } from '../../src/services/events';
import { useMock } from './setup';

const logLines = (mock: ReturnType<typeof useMock>) =>
  mock.calls.filter((c) => c.cmd === 'plugin:log|log').map((c) => [c.args.level, c.args.message]);

describe('stored language preference', () => {
  it.each([
    ['system', 'system'],
    ['ja', 'ja'],
    ['zh-Hant', 'zh-Hant'],
    ['de', 'system'],
    ['', 'system'],
    [null, 'system'],
  ])('stored %o starts as %s', async (stored, expected) => {
    const mock = useMock({ get_ui_locale: () => stored });
    expect(await readStoredPreference()).toBe(expected);
    expect(logLines(mock)).toEqual([]);
  });

  it('a failed read counts as "system" and is logged', async () => {
    const mock = useMock({ get_ui_locale: () => { throw { code: '412001', message: '设置读取失败' }; } });
    expect(await readStoredPreference()).toBe('system');
    await Promise.resolve();
    expect(logLines(mock)).toEqual([[4, '[settings][ui] ui_locale_read_failed error=设置读取失败']]);
  });
});

describe('resolving a preference', () => {
  it.each([
    ['ko', 'fr-FR', 'ko'],
    ['system', 'zh-TW', 'zh-Hant'],
    ['system', 'zh-Latn', 'en'],
    ['system', null, 'en'],
  ])('%s with OS %s gives %s', async (pref, os, expected) => {
    useMock({ 'plugin:os|locale': () => os });
    expect(await resolvePreference(pref as 'system')).toBe(expected);
  });

  it('a failed OS locale read gives "en" and is logged', async () => {
    const mock = useMock({ 'plugin:os|locale': () => { throw 'Command plugin:os|locale not allowed by ACL'; } });
    expect(await resolvePreference('system')).toBe('en');
    await Promise.resolve();
    expect(logLines(mock)).toEqual([
      [4, '[settings][ui] system_locale_read_failed error=Command_plugin:os|locale_not_allowed_by_ACL'],
    ]);
  });
});

describe('event subscription', () => {
  it('delivers payloads until unsubscribed, to every handler of the event', async () => {
    const mock = useMock();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stopA = await listen('model://state-changed', (p) => a.push(p));
    const stopB = await listen('model://state-changed', (p) => b.push(p));
    await listen('recording://event', () => a.push('wrong event'));
    mock.emit('model://state-changed', null);
    stopA();
    mock.emit('model://state-changed', { n: 2 });
    stopB();
    mock.emit('model://state-changed', { n: 3 });
    expect(a).toEqual([null]);
    expect(b).toEqual([null, { n: 2 }]);
  });
});
