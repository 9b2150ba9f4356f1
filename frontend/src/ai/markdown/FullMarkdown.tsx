// The mode for finished documents: maths (KaTeX, with its style sheet and fonts) and Mermaid
// diagrams. Loaded lazily, so none of it is in the page until a finished document is shown.
import 'katex/dist/katex.min.css';
import { useMemo } from 'react';
import Markdown, { type Components } from 'react-markdown';
import rehypeKatex from 'rehype-katex';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import type { Element, ElementContent } from 'hast';
import { sharedComponents } from './components';
import { untrustedUrlTransform } from './link_check';
import { rehypeLongRuns } from './long_runs';
import { remarkMathDelimiters } from './math_delimiters';
import { MermaidDiagram } from './MermaidDiagram';
import { remarkSpeakerHighlight } from './speaker_highlight';
import type { MarkdownModeProps } from './StreamingMarkdown';

/** Untrusted input: no trusted commands, at most 20 em, at most 1000 macro expansions. */
export const KATEX_OPTIONS = { trust: false, strict: 'error', maxSize: 20, maxExpand: 1000 } as const;

function textOf(nodes: ElementContent[]): string {
  return nodes.map((n) => (n.type === 'text' ? n.value : n.type === 'element' ? textOf(n.children) : '')).join('');
}

function mermaidSource(pre: Element | undefined): string | null {
  const code = pre?.children.find((c): c is Element => c.type === 'element' && c.tagName === 'code');
  const classes = code?.properties.className;
  if (!code || !Array.isArray(classes) || !classes.includes('language-mermaid')) return null;
  return textOf(code.children).replace(/\n$/, '');
}

const fullComponents: Components = {
  ...sharedComponents,
  pre: ({ node, children }) => {
    const source = mermaidSource(node);
    return source === null ? <pre>{children}</pre> : <MermaidDiagram source={source} />;
  },
};

export default function FullMarkdown({ markdown, speakerColors }: MarkdownModeProps) {
  const remarkPlugins = useMemo(
    () => [remarkGfm, remarkMath, remarkMathDelimiters, [remarkSpeakerHighlight, speakerColors] as const],
    [speakerColors],
  );
  return (
    <div data-full-mode="">
      <Markdown
        remarkPlugins={remarkPlugins as never}
        rehypePlugins={[[rehypeKatex, KATEX_OPTIONS], rehypeLongRuns]}
        skipHtml
        urlTransform={untrustedUrlTransform}
        components={fullComponents}
      >
        {markdown}
      </Markdown>
    </div>
  );
}
