import type { TranscriptSegment } from '../../src/transcript/types';

let nextId = 1;

/** A segment; ids count up unless given. */
export function seg(text: string, start: number, end: number, extra: Partial<TranscriptSegment> = {}): TranscriptSegment {
  return { id: nextId++, start_ms: start, end_ms: end, speaker: null, speaker_name: null, text, ...extra };
}
