// Speaker labels and their colours.
import { i18n } from '../i18n/instance';
import type { TranscriptSegment } from './types';

/** The eight colour tokens, in palette order (defined in styles.css for both themes). */
export const SPEAKER_COLOR_TOKENS = [
  '--color-speaker-blue',
  '--color-speaker-orange',
  '--color-speaker-emerald',
  '--color-speaker-violet',
  '--color-speaker-rose',
  '--color-speaker-cyan',
  '--color-speaker-amber',
  '--color-speaker-fuchsia',
] as const;

export function speakerLabel(p: { speaker: number | null; speaker_name: string | null }): string {
  if (p.speaker_name !== null && p.speaker_name !== undefined) return p.speaker_name;
  return i18n.t('result.speaker', { ns: 'transcription', number: p.speaker ?? '' });
}

/**
 * `speakerLabel` for many segments or paragraphs at once: each speaker number is translated once
 * (a translation call costs far more than the lookup, and transcripts hold thousands of them).
 */
export function speakerLabeller(): (p: { speaker: number | null; speaker_name: string | null }) => string {
  const byNumber = new Map<number | null, string>();
  return (p) => {
    if (p.speaker_name !== null && p.speaker_name !== undefined) return p.speaker_name;
    const key = p.speaker ?? null;
    let label = byNumber.get(key);
    if (label === undefined) {
      label = speakerLabel(p);
      byNumber.set(key, label);
    }
    return label;
  };
}

/** Label → colour token: each new label of a segment with a speaker and text takes the next colour. */
export function speakerColorMap(segments: readonly TranscriptSegment[]): Map<string, string> {
  const map = new Map<string, string>();
  const labelOf = speakerLabeller();
  for (const s of segments) {
    if (s.speaker === null || s.speaker === undefined || s.text.trim() === '') continue;
    const label = labelOf(s);
    if (!map.has(label)) map.set(label, SPEAKER_COLOR_TOKENS[map.size % SPEAKER_COLOR_TOKENS.length]);
  }
  return map;
}

export function speakerColor(token: string | undefined): string | undefined {
  return token ? `rgb(var(${token}))` : undefined;
}
