import { describe, expect, it } from 'vitest';
import { isUiLocalePreference, resolveUiLanguage } from '../../src/i18n/languages';

describe('resolveUiLanguage', () => {
  it.each([
    ['zh-TW', 'zh-Hant'],
    ['zh-HK', 'zh-Hant'],
    ['zh-MO', 'zh-Hant'],
    ['zh-SG', 'zh-Hans'],
    ['zh-CN', 'zh-Hans'],
    ['zh', 'zh-Hans'],
    ['zh-Hans-HK', 'zh-Hans'],
    ['zh-Hant-CN', 'zh-Hant'],
    ['ZH-hant', 'zh-Hant'],
    ['zh-tw', 'zh-Hant'],
    ['zh-Latn', null],
    ['fr-FR', null],
    ['de', null],
    ['en-GB', 'en'],
    ['EN', 'en'],
    ['ja-JP', 'ja'],
    ['ko-KR', 'ko'],
    ['zh_TW.UTF-8', null],
    ['', null],
    [null, null],
    [undefined, null],
  ])('%s gives %s', (tag, expected) => {
    expect(resolveUiLanguage(tag as string | null | undefined)).toBe(expected);
  });
});

describe('stored ui_locale values', () => {
  it.each([
    ['system', true],
    ['en', true],
    ['zh-Hans', true],
    ['zh-Hant', true],
    ['ja', true],
    ['ko', true],
    ['de', false],
    ['', false],
    ['EN', false],
    [null, false],
    [3, false],
  ])('%s allowed: %s', (value, allowed) => {
    expect(isUiLocalePreference(value)).toBe(allowed);
  });
});
