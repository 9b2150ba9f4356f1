import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { AiDocuments } from '../../src/ai/AiDocuments';
import { documentScene, metaLine, progressStatus, type AiResult } from '../../src/ai/ai_documents';
import { emptyAiState } from '../../src/ai/ai_state_controller';
import type { AiSettingsView } from '../../src/ai/ai_settings';
import type { MockTransport } from '../../src/bridge/bridge';
import { useToastStore } from '../../src/services/toast';
import { deferred, renderAt, settle, unmount } from './render';
import { translationsIn, useMock } from './setup';

const doc = (fields: Partial<AiResult> = {}): AiResult => ({
  markdown: '# Notes\n\nDone.',
  provider: 'byok',
  model: 'fake-model',
  byok_provider_name: 'Loopback',
  generated_at_ms: Date.UTC(2026, 11, 16, 9, 30),
  scene: null,
  ...fields,
});

describe('what the panel shows', () => {
  it.each([
    [null, null],
    [doc({ scene: null }), null],
    [doc({ scene: 'other' }), null],
    [doc({ scene: 'meeting' }), 'meeting'],
    [doc({ scene: 'voice_memo' }), 'voice_memo'],
  ] as const)('the scene of %j is %j', (result, scene) => {
    expect(documentScene(result)).toBe(scene);
  });

  it.each([
    [null, 'status.organizing', undefined],
    [{ stage: 'organizing' }, 'status.organizing', undefined],
    [{ stage: 'outlining' }, 'status.outlining', undefined],
    [{ stage: 'classifying' }, 'status.classifying', undefined],
    [{ stage: 'section', index: 2, total: 5 }, 'status.section', { index: 2, total: 5 }],
  ] as const)('progress %j reads %s', (progress, key, values) => {
    expect(progressStatus(progress)).toEqual(values ? [key, values] : [key]);
  });

  it.each([
    ['byok with its name', doc(), 'Loopback'],
    ['byok without a name', doc({ byok_provider_name: ' ' }), 'Your API key'],
    ['official', doc({ provider: 'official', model: 'deepseek-flash', byok_provider_name: null }), 'Kestrovale'],
  ])('meta line, %s', (_, result, provider) => {
    const line = metaLine(result, { appName: 'Kestrovale', yourKey: 'Your API key' }, 'en');
    const [who, model, when] = line.split(' · ');
    expect(who).toBe(provider);
    expect(model).toBe(result.model);
    expect(when).toMatch(/\d/);
  });
});

const settingsView = (fields: Partial<AiSettingsView> = {}): AiSettingsView => ({
  default_model: null,
  byok: {
    providers: [
      {
        id: 'p1', preset_id: null, is_builtin: false, name: 'Loopback', api_base_url: 'http://127.0.0.1:1/v1',
        models: [{ id: 'fake-model', name: 'Fake Model' }], has_api_key: false,
        config: { max_output_tokens: null, output_token_parameter: 'max_tokens', reasoning_effort: 'default' },
      },
    ],
  },
  ...fields,
});

describe('generation control', () => {
  let mock: MockTransport;
  let settings: AiSettingsView;
  let starts: Record<string, unknown>[];
  let hold: ReturnType<typeof deferred<unknown>> | null;

  beforeAll(() => translationsIn('en'));
  beforeEach(() => {
    useToastStore.setState({ current: null });
    settings = settingsView();
    starts = [];
    hold = null;
    mock = useMock({
      get_ai_settings: () => settings,
      get_ai_content_state: () => emptyAiState(),
      get_ai_scene_state: () => emptyAiState(),
      start_ai_generation: async (a) => {
        starts.push(a);
        if (hold) await hold.promise;
        return { ...emptyAiState(), is_generating: true };
      },
    });
  });
  afterEach(unmount);

  const open = async () => {
    const r = await renderAt(
      <AiDocuments taskId="t1" fileName="a.wav" speakerColors={new Map()}>
        <div data-testid="transcript" />
      </AiDocuments>,
      '/history/t1',
    );
    await settle(8);
    return r;
  };
  const main = () => document.querySelector<HTMLButtonElement>('[data-testid="ai-generate"]')!;
  const click = (el: HTMLElement) => act(async () => el.click());

  it('without a stored default: the official entry and DeepSeek Flash; a start sends the speaker word', async () => {
    await open();
    expect(document.querySelector('[data-testid="ai-panel"]')).toBeNull();
    expect(main().getAttribute('aria-label')).toBe('Organize with AI');
    expect(main().title).toBe('Organize with AI · Kestrovale / DeepSeek Flash');
    hold = deferred();
    await click(main());
    await click(main());
    await settle();
    expect(starts).toEqual([{ taskId: 't1', selection: { provider_id: 'kestrovale', model_id: 'deepseek-flash' }, speakerLabel: 'Speaker' }]);
    expect(main().disabled).toBe(true);
    hold.resolve(null);
    await settle();
  });

  it('a default whose key was deleted opens the AI services page and starts nothing', async () => {
    settings = settingsView({ default_model: { provider_id: 'p1', model_id: 'fake-model' } });
    const { router } = await open();
    expect(main().title).toBe('Organize with AI · Select provider');
    await click(main());
    await settle();
    expect(router.state.location.pathname).toBe('/settings/ai');
    expect(starts).toEqual([]);
  });

  it('a failed settings load disables the button and offers Retry in the options card', async () => {
    let fail = true;
    mock.on('get_ai_settings', () => {
      if (fail) throw { code: '000000', message: 'nope' };
      return settings;
    });
    await open();
    expect(main().disabled).toBe(true);
    await click(document.querySelector<HTMLButtonElement>('[aria-label="AI options"]')!);
    const retry = [...document.querySelectorAll<HTMLButtonElement>('[data-testid="ai-options"] button')].find((b) => b.textContent === 'Retry')!;
    fail = false;
    await click(retry);
    await settle();
    expect(main().disabled).toBe(false);
    expect(document.querySelector('[data-testid="ai-options"] select')).not.toBeNull();
  });

  it('choosing a provider stores it with its first model', async () => {
    settings.byok.providers[0].has_api_key = true;
    mock.on('set_default_ai_model', (a) => {
      settings = { ...settings, default_model: a.selection as AiSettingsView['default_model'] };
      return settings;
    });
    await open();
    await click(document.querySelector<HTMLButtonElement>('[aria-label="AI options"]')!);
    const select = document.querySelector<HTMLSelectElement>('select[aria-label="Provider"]')!;
    expect([...select.options].map((o) => o.textContent)).toEqual(['Select provider', 'Kestrovale', 'Loopback']);
    await act(async () => {
      select.value = 'p1';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
    expect(mock.calls.filter((c) => c.cmd === 'set_default_ai_model').map((c) => c.args)).toEqual([
      { selection: { provider_id: 'p1', model_id: 'fake-model' } },
    ]);
    expect(main().title).toBe('Organize with AI · Loopback / Fake Model');
  });
});
