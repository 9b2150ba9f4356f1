// Colours a speaker name that opens a top-level paragraph ("**Speaker 1:** text") like the
// transcript does. Names are compared without whitespace: the service writes "Speaker 1",
// some interface languages write the same label without the space.
import type { Emphasis, Paragraph, PhrasingContent, Root } from 'mdast';

const NAME = /^([^:：\r\n]{1,20})[:：]/u;
const squeeze = (s: string) => s.replace(/\s+/gu, '');

/** A colour token ("--color-speaker-blue") or a class as given; the label's colour class. */
export function speakerColorClass(color: string): string {
  return color.startsWith('--color-') ? color.slice('--color-'.length) : color;
}

function candidate(p: Paragraph): { text: string; used: number } | null {
  const [first, second] = p.children;
  if (first?.type === 'text') return { text: first.value, used: 1 };
  if (first?.type !== 'strong') return null;
  const bold = first.children.map((c) => (c.type === 'text' ? c.value : null));
  if (bold.includes(null)) return null;
  const after = second?.type === 'text' ? second.value : null;
  return { text: bold.join('') + (after ?? ''), used: after === null ? 1 : 2 };
}

export function highlightSpeakers(tree: Root, colors: ReadonlyMap<string, string>): void {
  if (colors.size === 0) return;
  const byName = new Map<string, string>();
  for (const [name, color] of colors) byName.set(squeeze(name), speakerColorClass(color));
  for (const node of tree.children) {
    if (node.type !== 'paragraph') continue;
    const found = candidate(node);
    if (!found) continue;
    const match = NAME.exec(found.text);
    const color = match ? byName.get(squeeze(match[1])) : undefined;
    if (!match || color === undefined) continue;
    const label: Emphasis = {
      type: 'emphasis',
      children: [{ type: 'text', value: match[0] }],
      data: { hName: 'span', hProperties: { className: ['ai-speaker', color] } },
    };
    const rest = found.text.slice(match[0].length);
    const replaced: PhrasingContent[] = rest === '' ? [label] : [label, { type: 'text', value: rest }];
    node.children.splice(0, found.used, ...replaced);
  }
}

/** The tree plug-in: `[remarkSpeakerHighlight, colourMap]`. */
export function remarkSpeakerHighlight(colors: ReadonlyMap<string, string>) {
  return (tree: Root) => highlightSpeakers(tree, colors);
}
