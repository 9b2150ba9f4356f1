import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  RECENT_EMAILS_KEY,
  displayName,
  isValidCode,
  isValidEmail,
  readRecentEmails,
  rememberEmail,
} from '../../src/account/account_rules';
import { countText, durationText } from '../../src/account/usage_text';
import { UI_LANGUAGES, type UiLanguage } from '../../src/i18n';
import { translationsIn } from './setup';

describe('input rules on trimmed text', () => {
  it.each([
    [' a@b.co ', true],
    ['user.name+tag@mail.example.org', true],
    ['a@b', false],
    ['a@@b.c', false],
    ['a b@c.d', false],
    ['@b.co', false],
    ['a@.co', false],
    ['', false],
  ])('e-mail %j valid: %s', (text, valid) => expect(isValidEmail(text)).toBe(valid));

  it.each([
    ['123456', true],
    [' 123456 ', true],
    ['12345', false],
    ['1234567', false],
    ['12a456', false],
    ['１２３４５６', false],
    ['', false],
  ])('code %j valid: %s', (text, valid) => expect(isValidCode(text)).toBe(valid));
});

describe('recent e-mails', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.unstubAllGlobals());

  it('a new sign-in goes first, a repeat moves first without a copy, at most five stay', () => {
    for (const e of ['1@x.io', '2@x.io', '3@x.io', '4@x.io', '5@x.io']) rememberEmail(e);
    expect(readRecentEmails()).toEqual(['5@x.io', '4@x.io', '3@x.io', '2@x.io', '1@x.io']);
    rememberEmail('6@x.io');
    expect(readRecentEmails()).toEqual(['6@x.io', '5@x.io', '4@x.io', '3@x.io', '2@x.io']);
    rememberEmail('5@x.io');
    expect(readRecentEmails()).toEqual(['5@x.io', '6@x.io', '4@x.io', '3@x.io', '2@x.io']);
    expect(JSON.parse(localStorage.getItem(RECENT_EMAILS_KEY)!)).toEqual(readRecentEmails());
  });

  it.each([
    ['unreadable JSON', '["a@x.io"', []],
    ['a non-array', '{"0":"a@x.io"}', []],
    ['a text', '"a@x.io"', []],
    ['non-text entries', '[1, null, "a@x.io", {"e":"b@x.io"}, "c@x.io"]', ['a@x.io', 'c@x.io']],
  ])('%s reads as the texts it holds', (_name, stored, expected) => {
    localStorage.setItem(RECENT_EMAILS_KEY, stored);
    expect(readRecentEmails()).toEqual(expected);
    rememberEmail('n@x.io');
    expect(readRecentEmails()).toEqual(['n@x.io', ...expected]);
  });

  it('a failing storage write is ignored and a failing read reads as empty', () => {
    const stored = new Map<string, string>([[RECENT_EMAILS_KEY, '["old@x.io"]']]);
    const failing = {
      getItem: (k: string) => stored.get(k) ?? null,
      setItem: () => {
        throw new Error('quota');
      },
    };
    vi.stubGlobal('localStorage', failing);
    expect(rememberEmail('a@x.io')).toEqual(['a@x.io', 'old@x.io']);
    expect(readRecentEmails()).toEqual(['old@x.io']);
    failing.getItem = () => {
      throw new Error('denied');
    };
    expect(readRecentEmails()).toEqual([]);
  });
});

describe('display name', () => {
  it.each([
    [{ id: 'u', email: 'a@x.io', nickname: 'Ann' }, { text: 'a@x.io' }],
    [{ id: 'u', email: '', nickname: 'Ann' }, { text: 'Ann' }],
    [{ id: 'u', email: null, nickname: null }, { key: 'profile.wechatUser' }],
    [{ id: 'u' }, { key: 'profile.wechatUser' }],
    [null, { key: 'profile.signedIn' }],
  ])('%j is shown as %j', (user, expected) => expect(displayName(user)).toEqual(expected));
});

const S = 1000;
const MIN = 60 * S;
const H = 60 * MIN;
const D = 24 * H;

// Per language: 59 s, 60 s, 1 h, 1 h 1 min, 1 d, 1 d 1 h 1 min (the minute dropped), 1,234 d.
const DURATIONS: Record<UiLanguage, string[]> = {
  en: ['59 s', '1 min', '1 h', '1 h 1 min', '1 d', '1 d 1 h', '1,234 d'],
  'zh-Hans': ['59 秒', '1 分钟', '1 小时', '1 小时 1 分钟', '1 天', '1 天 1 小时', '1,234 天'],
  'zh-Hant': ['59 秒', '1 分鐘', '1 小時', '1 小時 1 分鐘', '1 天', '1 天 1 小時', '1,234 天'],
  ja: ['59 秒', '1 分', '1 時間', '1 時間 1 分', '1 日', '1 日 1 時間', '1,234 日'],
  ko: ['59초', '1분', '1시간', '1시간 1분', '1일', '1일 1시간', '1,234일'],
};
const COUNTS: Record<UiLanguage, [string, string]> = {
  en: ['12,345', '12,345'],
  'zh-Hans': ['12,345 个', '12,345 次'],
  'zh-Hant': ['12,345 個', '12,345 次'],
  ja: ['12,345 件', '12,345 回'],
  ko: ['12,345개', '12,345회'],
};

describe('usage texts', () => {
  beforeEach(() => translationsIn('en'));

  it.each(UI_LANGUAGES)('durations in %s', (language) => {
    const ms = [59999, 60 * S, H, H + MIN, D, D + H + MIN, 1234 * D + 59 * MIN];
    expect(ms.map((m) => durationText(m, language))).toEqual(DURATIONS[language]);
  });

  it.each(UI_LANGUAGES)('grouped counts in %s', (language) => {
    expect([countText('files', 12345, language), countText('recordings', 12345, language)]).toEqual(COUNTS[language]);
  });

  it('a count of one takes no plural form and zero reads as seconds', () => {
    expect(countText('files', 1, 'en')).toBe('1');
    expect(durationText(0, 'en')).toBe('0 s');
  });
});
