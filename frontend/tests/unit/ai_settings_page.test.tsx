import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { effectiveSelection, providerChoices, usableSelection, type AiSettingsView, type ProviderView } from '../../src/ai/ai_settings';
import { editingCopyOf, mergeFetchedModels, newEditingCopy, parseOutputLimit, saveInput, testInput } from '../../src/ai/provider_form';
import type { MockHandler, MockTransport } from '../../src/bridge/bridge';
import AiSettingsPage from '../../src/pages/AiSettingsPage';
import { toast, useToastStore } from '../../src/services/toast';
import { deferred, renderAt, settle, unmount } from './render';
import { translationsIn, useMock } from './setup';

const provider = (fields: Partial<ProviderView> = {}): ProviderView => ({
  id: 'custom-1',
  preset_id: null,
  is_builtin: false,
  name: 'My API',
  api_base_url: 'https://llm.example.com/v1',
  models: [{ id: 'm-1', name: 'Model One' }],
  config: { max_output_tokens: null, output_token_parameter: 'max_completion_tokens', reasoning_effort: 'default' },
  has_api_key: true,
  ...fields,
});
const DEEPSEEK = provider({
  id: 'deepseek', preset_id: 'deepseek', is_builtin: true, name: 'DeepSeek', has_api_key: false,
  models: [{ id: 'deepseek-chat', name: 'DeepSeek Chat' }, { id: 'deepseek-reasoner', name: 'DeepSeek Reasoner' }],
});
const view = (providers: ProviderView[], default_model: AiSettingsView['default_model'] = null): AiSettingsView => ({
  default_model,
  byok: { providers },
});

describe('provider choices and the effective selection', () => {
  const settings = view([DEEPSEEK, provider()], null);
  it('puts the official entry first and marks configured providers by their key', () => {
    const choices = providerChoices(settings, 'Kestrovale');
    expect(choices.map((c) => [c.id, c.name, c.configured])).toEqual([
      ['kestrovale', 'Kestrovale', true],
      ['deepseek', 'DeepSeek', false],
      ['custom-1', 'My API', true],
    ]);
    expect(choices[0].models.map((m) => m.id)).toEqual(['deepseek-flash', 'deepseek-pro']);
  });
  it.each([
    ['no stored default: the official first model', null, { provider_id: 'kestrovale', model_id: 'deepseek-flash' }, true],
    ['a configured provider and listed model', { provider_id: 'custom-1', model_id: 'm-1' }, null, true],
    ['a provider without a key', { provider_id: 'deepseek', model_id: 'deepseek-chat' }, null, false],
    ['a model no longer listed', { provider_id: 'custom-1', model_id: 'gone' }, null, false],
    ['an unknown provider', { provider_id: 'other', model_id: 'm-1' }, null, false],
  ])('%s', (_, stored, expected, usable) => {
    const sel = effectiveSelection(view(settings.byok.providers, stored));
    expect(sel).toEqual(expected ?? stored);
    expect(usableSelection(sel, providerChoices(settings, 'K')) !== null).toBe(usable);
  });
});

describe('the form rules', () => {
  it.each([
    ['', { ok: true, value: null }],
    ['  ', { ok: true, value: null }],
    ['4096', { ok: true, value: 4096 }],
    [' 12 ', { ok: true, value: 12 }],
    ['0', { ok: false }],
    ['-5', { ok: false }],
    ['1.5', { ok: false }],
    ['abc', { ok: false }],
    ['1e3', { ok: false }],
    ['9007199254740992', { ok: false }],
  ])('output limit %j', (text, expected) => {
    expect(parseOutputLimit(text)).toEqual(expected);
  });

  it('fetched models: the blank row goes, the new model follows the stored one, 1 added', () => {
    const merged = mergeFetchedModels(
      [{ id: 'm-1', name: 'Model One' }, { id: ' ', name: '' }],
      [{ id: ' m-1 ', name: 'dup' }, { id: 'm-2 ', name: 'Two' }, { id: '', name: 'blank' }],
    );
    expect(merged).toEqual({ models: [{ id: 'm-1', name: 'Model One' }, { id: 'm-2', name: 'Two' }], added: 1 });
  });

  it('sends the key only when typed, the preset only for a copy without id, no provider id for a new one', () => {
    const stored = editingCopyOf(provider({ preset_id: 'openai' }));
    expect(saveInput(stored, null)).not.toHaveProperty('api_key');
    expect(saveInput(stored, null)).not.toHaveProperty('preset_id');
    expect(saveInput({ ...stored, api_key: 'sk-typed' }, 7)).toMatchObject({ id: 'custom-1', api_key: 'sk-typed', config: { max_output_tokens: 7 } });
    const fresh = { ...newEditingCopy(), api_base_url: 'https://x.example/v1', api_key: 'sk-new', models: [{ id: 'a', name: '' }] };
    expect(testInput(fresh, null)).toEqual({
      api_base_url: 'https://x.example/v1',
      api_key: 'sk-new',
      model: { id: 'a', name: '' },
      config: { max_output_tokens: null, output_token_parameter: 'max_completion_tokens', reasoning_effort: 'default' },
    });
  });
});

describe('AI services page', () => {
  let mock: MockTransport;
  let toasts: string[] = [];
  let stopToasts = () => undefined as void;
  const callsOf = (cmd: string) => mock.calls.filter((c) => c.cmd === cmd);
  const $ = (testId: string, root: ParentNode = document) => root.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
  const install = (handlers: Record<string, MockHandler>) => {
    mock = useMock({ has_access_token: () => false, ...handlers });
  };
  const type = async (el: HTMLElement | null, value: string) => {
    const input = el as HTMLInputElement;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      setter.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const click = async (el: HTMLElement | null) => {
    await act(async () => el!.click());
    await settle();
  };
  const open = async (path: string) => {
    const r = await renderAt(<AiSettingsPage />, path, '/settings/ai/:providerId?');
    await settle();
    return r;
  };

  beforeEach(async () => {
    await translationsIn('en');
    toast.dismiss();
    toasts = [];
    stopToasts = useToastStore.subscribe((s) => {
      if (s.current) toasts.push(`${s.current.kind}: ${s.current.message}`);
    });
  });
  afterEach(async () => {
    stopToasts();
    await unmount();
  });

  it('a new provider saved: the route moves to its id, the key field empties and shows "Key saved"', async () => {
    const saved = provider({ id: 'custom-9', name: 'Fresh', models: [{ id: 'fresh-model', name: 'fresh-model' }] });
    let settings = view([DEEPSEEK]);
    install({
      get_ai_settings: () => settings,
      save_byok_provider: () => {
        settings = view([DEEPSEEK, saved]);
        return saved;
      },
    });
    const { router } = await open('/settings/ai/new');
    expect($('ai-settings-title')!.textContent).toBe('Custom API');
    await type($('provider-name'), 'Fresh');
    await type($('provider-url'), 'https://llm.example.com/v1');
    await type($('provider-key'), 'sk-secret-typed');
    await type($('model-id'), 'fresh-model');
    await click($('provider-save'));
    await settle();
    expect(callsOf('save_byok_provider')[0].args).toEqual({
      input: {
        name: 'Fresh',
        api_base_url: 'https://llm.example.com/v1',
        api_key: 'sk-secret-typed',
        models: [{ id: 'fresh-model', name: '' }],
        config: { max_output_tokens: null, output_token_parameter: 'max_completion_tokens', reasoning_effort: 'default' },
      },
    });
    expect(router.state.location.pathname).toBe('/settings/ai/custom-9');
    expect(($('provider-key') as HTMLInputElement).value).toBe('');
    expect($('key-saved')?.textContent).toBe('Key saved');
    expect(toasts).toContain('success: AI service saved');
    // The typed key reached the command's arguments only.
    expect(document.body.innerHTML).not.toContain('sk-secret-typed');
  });

  it.each(['0', '-5', '1.5', 'abc'])('output limit %j blocks Save and Test with its message', async (limit) => {
    install({ get_ai_settings: () => view([provider()]) });
    await open('/settings/ai/custom-1');
    await type($('output-limit'), limit);
    await click($('provider-save'));
    await click($('provider-test'));
    expect(callsOf('save_byok_provider')).toEqual([]);
    expect(callsOf('test_byok_connection')).toEqual([]);
    expect(toasts.filter((t) => t === 'error: The output limit must be a positive integer, or left blank.')).toHaveLength(2);
    expect($('output-limit')!.getAttribute('aria-invalid')).toBe('true');
  });

  it('fetch merges the listed models and reports 1 added', async () => {
    install({
      get_ai_settings: () => view([provider()]),
      list_byok_models: () => [{ id: 'm-1', name: 'Model One' }, { id: 'm-2', name: 'm-2' }],
    });
    await open('/settings/ai/custom-1');
    await click($('model-add'));
    await click($('models-fetch'));
    expect([...document.querySelectorAll<HTMLInputElement>('[data-testid="model-id"]')].map((i) => i.value)).toEqual(['m-1', 'm-2']);
    expect(toasts).toContain('success: Added 1 models. Save to apply.');
    expect(callsOf('list_byok_models')[0].args).toEqual({ input: { provider_id: 'custom-1', api_base_url: 'https://llm.example.com/v1' } });
  });

  it('a reveal answered after another provider opened is dropped', async () => {
    const reveal = deferred<string>();
    install({ get_ai_settings: () => view([provider(), provider({ id: 'custom-2', name: 'Second' })]), reveal_byok_api_key: () => reveal.promise });
    const { router } = await open('/settings/ai/custom-1');
    await click($('key-eye'));
    await act(async () => router.navigate('/settings/ai/custom-2'));
    await settle();
    await act(async () => reveal.resolve('sk-revealed-late'));
    await settle();
    const key = $('provider-key') as HTMLInputElement;
    expect([key.value, key.type]).toEqual(['', 'password']);
    expect(document.body.innerHTML).not.toContain('sk-revealed-late');
  });

  it('a built-in provider has no "Delete provider"; its key can still be deleted', async () => {
    install({ get_ai_settings: () => view([{ ...DEEPSEEK, has_api_key: true }]) });
    await open('/settings/ai/deepseek');
    expect($('provider-delete')).toBeNull();
    expect($('key-delete')).not.toBeNull();
  });

  it('an unknown provider id returns to the list', async () => {
    install({ get_ai_settings: () => view([provider()]) });
    const { router } = await open('/settings/ai/vanished');
    expect(router.state.location.pathname).toBe('/settings/ai');
  });

  it('pressing the default card saves its current default model again; another card its first model', async () => {
    const settings = view([DEEPSEEK, provider()], { provider_id: 'deepseek', model_id: 'deepseek-reasoner' });
    install({ get_ai_settings: () => settings, set_default_ai_model: () => settings });
    await open('/settings/ai');
    const card = (id: string) => $(`provider-card-${id}`)!;
    expect(card('deepseek').getAttribute('data-default')).toBe('true');
    await click($('provider-card-press', card('deepseek')));
    await click($('provider-card-press', card('custom-1')));
    expect(callsOf('set_default_ai_model').map((c) => c.args)).toEqual([
      { selection: { provider_id: 'deepseek', model_id: 'deepseek-reasoner' } },
      { selection: { provider_id: 'custom-1', model_id: 'm-1' } },
    ]);
    expect($('account-button')!.textContent).toBe('Sign in to Kestrovale');
  });

  it('a failed load shows its text with Retry, which loads again', async () => {
    let fail = true;
    install({
      get_ai_settings: () => {
        if (fail) throw { code: '417013', message: 'm' };
        return view([]);
      },
    });
    await open('/settings/ai');
    expect($('ai-settings-load-failed')).not.toBeNull();
    fail = false;
    await click($('ai-settings-load-failed')!.querySelector('button'));
    expect($('provider-list')).not.toBeNull();
  });
});
