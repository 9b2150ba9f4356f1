import { describe, expect, it } from 'vitest';
import codesText from './error_codes.txt?raw';
import { resources, NAMESPACES, UI_LANGUAGES } from '../../src/i18n';

type Tree = Record<string, unknown>;

function flatten(tree: Tree, prefix = ''): Map<string, unknown> {
  const out = new Map<string, unknown>();
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v !== null && typeof v === 'object') for (const [kk, vv] of flatten(v as Tree, key)) out.set(kk, vv);
    else out.set(key, v);
  }
  return out;
}

const PLURAL = /_(zero|one|two|few|many|other)$/;

/** A plural key of English is present in a language when that language has the form, or does not use it. */
function hasKey(keys: Map<string, unknown>, key: string, language: string): boolean {
  if (keys.has(key)) return true;
  const m = PLURAL.exec(key);
  if (!m) return false;
  const categories = new Intl.PluralRules(language).resolvedOptions().pluralCategories as string[];
  return !categories.includes(m[1]) && keys.has(key.replace(PLURAL, '_other'));
}

/** The codes the English resource carries. */
const errorCodes = Object.keys(flatten(resources.en.errors as Tree)).filter((k) => /^\d{6}$/.test(k));

describe('translation parity', () => {
  it('every language has every namespace', () => {
    for (const lang of UI_LANGUAGES) {
      expect(Object.keys(resources[lang] ?? {}).sort()).toEqual([...NAMESPACES].sort());
    }
  });

  it.each(UI_LANGUAGES.filter((l) => l !== 'en'))('every English key exists in %s', (lang) => {
    const missing: string[] = [];
    for (const ns of NAMESPACES) {
      const en = flatten(resources.en[ns] as Tree);
      const other = flatten(resources[lang][ns] as Tree);
      for (const key of en.keys()) if (!hasKey(other, key, lang)) missing.push(`${ns}:${key}`);
    }
    expect(missing).toEqual([]);
  });

  it.each(UI_LANGUAGES)('no value of %s is empty or a non-text', (lang) => {
    const bad: string[] = [];
    for (const ns of NAMESPACES) {
      for (const [key, v] of flatten(resources[lang][ns] as Tree)) {
        if (typeof v !== 'string' || v.trim() === '') bad.push(`${ns}:${key}`);
      }
    }
    expect(bad).toEqual([]);
  });

  it.each(UI_LANGUAGES)('%s has the fallback text and every backend error code', (lang) => {
    const errors = flatten(resources[lang].errors as Tree);
    expect(errors.has('fallback')).toBe(true);
    const listed = codesText
      .split('\n')
      .map((l) => l.trim())
      .filter((l) => /^\d{6}$/.test(l));
    expect(listed).toHaveLength(122);
    expect(listed.filter((c) => !errors.has(c))).toEqual([]);
    expect(errorCodes.filter((c) => !listed.includes(c))).toEqual([]);
  });

  it('placeholders of each text match the English ones', () => {
    const names = (s: string) => [...s.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();
    const bad: string[] = [];
    for (const lang of UI_LANGUAGES) {
      for (const ns of NAMESPACES) {
        const en = flatten(resources.en[ns] as Tree);
        const other = flatten(resources[lang][ns] as Tree);
        for (const [key, v] of other) {
          const enKey = en.has(key) ? key : key.replace(PLURAL, '_one');
          const ref = en.get(enKey);
          if (typeof ref === 'string' && JSON.stringify(names(ref)) !== JSON.stringify(names(String(v))))
            bad.push(`${lang}/${ns}:${key}`);
        }
      }
    }
    expect(bad).toEqual([]);
  });

  it('Japanese and Korean have the "_other" plural form alone', () => {
    for (const lang of ['ja', 'ko']) {
      for (const ns of NAMESPACES) {
        const keys = [...flatten(resources[lang][ns] as Tree).keys()];
        expect(keys.filter((k) => /_one$/.test(k))).toEqual([]);
      }
    }
  });
});
