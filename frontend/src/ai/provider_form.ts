// One editing copy of a chat-completions provider and the rules the form applies before it
// sends anything: the output limit, the required fields, fetched models merged into the rows.
// The typed key lives only here and in command arguments; a revealed key never enters it.
import type { ModelEntry, ProviderConfig, ProviderView } from './ai_settings';

export interface EditingCopy {
  id?: string;
  preset_id?: string;
  name: string;
  api_base_url: string;
  /** What the user typed; empty keeps the stored key. */
  api_key: string;
  models: ModelEntry[];
  config: ProviderConfig;
  /** The output limit as typed; read through `parseOutputLimit`. */
  output_limit_text: string;
}

export function newEditingCopy(): EditingCopy {
  return {
    name: '',
    api_base_url: '',
    api_key: '',
    models: [{ id: '', name: '' }],
    config: { max_output_tokens: null, output_token_parameter: 'max_completion_tokens', reasoning_effort: 'default' },
    output_limit_text: '',
  };
}

export function editingCopyOf(p: ProviderView): EditingCopy {
  return {
    id: p.id,
    ...(p.preset_id !== null ? { preset_id: p.preset_id } : {}),
    name: p.name,
    api_base_url: p.api_base_url,
    api_key: '',
    models: p.models.map((m) => ({ ...m })),
    config: { ...p.config },
    output_limit_text: p.config.max_output_tokens === null ? '' : String(p.config.max_output_tokens),
  };
}

/** Blank: no limit; else a whole number above 0 within the safe integer range. */
export function parseOutputLimit(text: string): { ok: true; value: number | null } | { ok: false } {
  const t = text.trim();
  if (t === '') return { ok: true, value: null };
  if (!/^\d+$/.test(t)) return { ok: false };
  const value = Number(t);
  return value > 0 && Number.isSafeInteger(value) ? { ok: true, value } : { ok: false };
}

/** The form's fields are complete enough to save. */
export function completeForSave(copy: EditingCopy): boolean {
  return copy.name.trim() !== '' && copy.api_base_url.trim() !== '' && copy.models.every((m) => m.id.trim() !== '');
}

const withKey = (key: string) => (key === '' ? {} : { api_key: key });

function configWithLimit(copy: EditingCopy, limit: number | null): ProviderConfig {
  return { ...copy.config, max_output_tokens: limit };
}

export function saveInput(copy: EditingCopy, limit: number | null) {
  return {
    ...(copy.id !== undefined ? { id: copy.id } : copy.preset_id !== undefined ? { preset_id: copy.preset_id } : {}),
    name: copy.name,
    api_base_url: copy.api_base_url,
    ...withKey(copy.api_key),
    models: copy.models,
    config: configWithLimit(copy, limit),
  };
}

export function testInput(copy: EditingCopy, limit: number | null) {
  return {
    ...(copy.id !== undefined ? { provider_id: copy.id } : {}),
    api_base_url: copy.api_base_url,
    ...withKey(copy.api_key),
    model: copy.models[0] ?? { id: '', name: '' },
    config: configWithLimit(copy, limit),
  };
}

export function listInput(copy: EditingCopy) {
  return {
    ...(copy.id !== undefined ? { provider_id: copy.id } : {}),
    api_base_url: copy.api_base_url,
    ...withKey(copy.api_key),
  };
}

/**
 * Rows with a blank id go; the others stay in their order; each listed model whose trimmed id
 * is new (compared trimmed) is appended with its trimmed id.
 */
export function mergeFetchedModels(rows: ModelEntry[], listed: ModelEntry[]): { models: ModelEntry[]; added: number } {
  const models = rows.filter((m) => m.id.trim() !== '');
  const present = new Set(models.map((m) => m.id.trim()));
  let added = 0;
  for (const m of listed) {
    const id = m.id.trim();
    if (id === '' || present.has(id)) continue;
    present.add(id);
    models.push({ id, name: m.name });
    added += 1;
  }
  return { models, added };
}
