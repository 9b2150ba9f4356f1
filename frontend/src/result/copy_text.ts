// The transcript as copied to the clipboard.
import type { TranscriptParagraph } from '../transcript/paragraphs';
import { speakerLabel } from '../transcript/speakers';
import { timeLabel } from '../transcript/time_format';

export function copyText(paragraphs: readonly TranscriptParagraph[]): string {
  const lastEnd = paragraphs.length > 0 ? paragraphs[paragraphs.length - 1].end_ms : 0;
  return paragraphs
    .map((p) => {
      let head = `[${timeLabel(p.start_ms, lastEnd)}]`;
      if (p.speaker !== null) head += ` ${speakerLabel(p)}`;
      return `${head}\n${p.text}`;
    })
    .join('\n\n');
}
