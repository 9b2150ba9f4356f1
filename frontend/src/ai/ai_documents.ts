// The AI documents of one transcript as the AI service answers them, and the small rules of
// what the panel shows for them.
import type { AiProgress } from './ai_state_controller';

export const LABELLED_SCENES = ['meeting', 'job_interview', 'course', 'interview', 'voice_memo'] as const;
export type LabelledScene = (typeof LABELLED_SCENES)[number];
export type Scene = LabelledScene | 'other';

interface Authored {
  markdown: string;
  provider: 'byok' | 'official';
  model: string;
  byok_provider_name: string | null;
  generated_at_ms: number;
}

/** The organised document. */
export interface AiResult extends Authored {
  scene: Scene | null;
}

/** The scene document made from the organised one. */
export interface AiSceneResult extends Authored {
  stale: boolean;
}

export type PanelTab = 'organize' | 'scene';

/** The scene that gets a document of its own: none for an absent or "other" scene. */
export function documentScene(result: AiResult | null): LabelledScene | null {
  const scene = result?.scene;
  return scene && (LABELLED_SCENES as readonly string[]).includes(scene) ? (scene as LabelledScene) : null;
}

/** The `ai` namespace key and values of the organised document's status text. */
export function progressStatus(progress: AiProgress | null | undefined): [string, Record<string, number>?] {
  switch (progress?.stage) {
    case 'outlining':
      return ['status.outlining'];
    case 'classifying':
      return ['status.classifying'];
    case 'section':
      return ['status.section', { index: progress.index, total: progress.total }];
    default:
      return ['status.organizing'];
  }
}

/** Provider · model · date and time, for the line above a document. */
export function metaLine(result: Authored, names: { appName: string; yourKey: string }, locale: string): string {
  const provider =
    result.provider === 'byok' ? result.byok_provider_name?.trim() || names.yourKey : names.appName;
  const when = new Intl.DateTimeFormat(locale, { dateStyle: 'short', timeStyle: 'short' }).format(result.generated_at_ms);
  return [provider, result.model, when].join(' · ');
}
