// The cheap mode for drafts: GitHub Flavored Markdown and speaker labels, no maths, no diagrams.
import { useMemo } from 'react';
import Markdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { sharedComponents } from './components';
import { untrustedUrlTransform } from './link_check';
import { rehypeLongRuns } from './long_runs';
import { remarkSpeakerHighlight } from './speaker_highlight';

export interface MarkdownModeProps {
  markdown: string;
  speakerColors: ReadonlyMap<string, string>;
}

export default function StreamingMarkdown({ markdown, speakerColors }: MarkdownModeProps) {
  const plugins = useMemo(() => [remarkGfm, [remarkSpeakerHighlight, speakerColors] as const], [speakerColors]);
  return (
    <Markdown
      remarkPlugins={plugins as never}
      rehypePlugins={[rehypeLongRuns]}
      skipHtml
      urlTransform={untrustedUrlTransform}
      components={sharedComponents}
    >
      {markdown}
    </Markdown>
  );
}
