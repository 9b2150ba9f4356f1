// How the model management page presents each catalogue model: the name shown, language
// tags, reference ratings (0 to 5) and a note. A model without an entry gets its catalogue
// name and nothing else.
import { i18n } from '../i18n/instance';

export type LanguageTag = 'zh' | 'en' | 'dialects' | 'ja' | 'ko' | 'yue' | 'multilingual';
export type ModelNote = 'low' | 'high';

export interface ModelPresentation {
  /** A translated name ("models.names.<key>"), a fixed one, or none: the catalogue name. */
  name?: { key: string } | { text: string };
  tags: LanguageTag[];
  accuracy: number | null;
  speed: number | null;
  note: ModelNote | null;
}

const QWEN_TAGS: LanguageTag[] = ['zh', 'en', 'dialects', 'ja', 'multilingual'];

export const MODEL_PRESENTATION: Readonly<Record<string, ModelPresentation>> = {
  'paraformer-large-zh-cn': { name: { key: 'paraformerZh' }, tags: ['zh'], accuracy: 4, speed: 4.75, note: null },
  'paraformer-large-en': { name: { key: 'paraformerEn' }, tags: ['en'], accuracy: 4, speed: 4.75, note: null },
  'paraformer-large-zh-cn-contextual': { tags: ['zh'], accuracy: 4, speed: 4.75, note: null },
  'sensevoice-small': { name: { text: 'SenseVoice' }, tags: ['zh', 'en', 'ja', 'ko', 'yue'], accuracy: 4, speed: 4.75, note: null },
  'qwen3-asr-0.6b-q6-k': { name: { text: 'Qwen3-ASR 0.6B' }, tags: QWEN_TAGS, accuracy: 4.25, speed: 3, note: 'low' },
  'qwen3-asr-1.7b-q5-k-m': { name: { text: 'Qwen3-ASR 1.7B' }, tags: QWEN_TAGS, accuracy: 4.5, speed: 2, note: 'high' },
  'whisper-small-q5-1': { name: { text: 'Whisper Small' }, tags: ['en', 'multilingual'], accuracy: 3.5, speed: 4, note: null },
  'whisper-large-v3-turbo-q5-0': {
    name: { text: 'Whisper Large-v3 Turbo' },
    tags: ['en', 'multilingual'],
    accuracy: 4.25,
    speed: 3,
    note: 'low',
  },
};

const NO_PRESENTATION: ModelPresentation = { tags: [], accuracy: null, speed: null, note: null };

export function presentationOf(id: string): ModelPresentation {
  return Object.prototype.hasOwnProperty.call(MODEL_PRESENTATION, id) ? MODEL_PRESENTATION[id] : NO_PRESENTATION;
}

/** The name a card shows, in the current language. */
export function displayName(id: string, catalogueName: string): string {
  const name = presentationOf(id).name;
  if (!name) return catalogueName;
  return 'text' in name ? name.text : i18n.t(`models.names.${name.key}`, { ns: 'settings' });
}

/** The width a rating bar is filled to. */
export const ratingPercent = (value: number) => Math.min(100, Math.max(0, value * 20));
