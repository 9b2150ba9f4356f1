// The AI settings as the AI service keeps them, the provider choices built from them and the
// effective model selection; shared by the AI services page and the document panel.
import { invokeCommand } from '../services/command';

export interface ModelSelection {
  provider_id: string;
  model_id: string;
}

export interface ModelEntry {
  id: string;
  name: string;
}

export const REASONING_LEVELS = ['default', 'none', 'minimal', 'low', 'medium', 'high', 'xhigh', 'max'] as const;
export type ReasoningEffort = (typeof REASONING_LEVELS)[number];

export interface ProviderConfig {
  max_output_tokens: number | null;
  output_token_parameter: 'max_tokens' | 'max_completion_tokens';
  reasoning_effort: ReasoningEffort;
}

export interface ProviderView {
  id: string;
  preset_id: string | null;
  is_builtin: boolean;
  name: string;
  api_base_url: string;
  models: ModelEntry[];
  config: ProviderConfig;
  has_api_key: boolean;
}

export interface AiSettingsView {
  default_model: ModelSelection | null;
  byok: { providers: ProviderView[] };
}

/** The vendor's own service: needs no key. */
export const OFFICIAL_PROVIDER_ID = 'kestrovale';
export const OFFICIAL_MODELS: ModelEntry[] = [
  { id: 'deepseek-flash', name: 'DeepSeek Flash' },
  { id: 'deepseek-pro', name: 'DeepSeek Pro' },
];

export interface ProviderChoice {
  id: string;
  name: string;
  models: ModelEntry[];
  configured: boolean;
  /** The stored provider; absent for the official entry. */
  provider?: ProviderView;
}

/** The official entry first, then every stored provider in stored order. */
export function providerChoices(view: AiSettingsView | null, appName: string): ProviderChoice[] {
  const official: ProviderChoice = { id: OFFICIAL_PROVIDER_ID, name: appName, models: OFFICIAL_MODELS, configured: true };
  const stored = (view?.byok.providers ?? []).map((p) => ({
    id: p.id,
    name: p.name,
    models: p.models,
    configured: p.has_api_key,
    provider: p,
  }));
  return [official, ...stored];
}

/** The stored default, else the official entry's first model. */
export function effectiveSelection(view: AiSettingsView | null): ModelSelection {
  return view?.default_model ?? { provider_id: OFFICIAL_PROVIDER_ID, model_id: OFFICIAL_MODELS[0].id };
}

/** The offered entry and model of a selection, when both are offered. */
export function usableSelection(
  selection: ModelSelection,
  choices: ProviderChoice[],
): { provider: ProviderChoice; model: ModelEntry } | null {
  const provider = choices.find((c) => c.configured && c.id === selection.provider_id);
  const model = provider?.models.find((m) => m.id === selection.model_id);
  return provider && model ? { provider, model } : null;
}

export const getAiSettings = () => invokeCommand<AiSettingsView>('get_ai_settings');
export const setDefaultAiModel = (selection: ModelSelection) =>
  invokeCommand<AiSettingsView>('set_default_ai_model', { selection });
