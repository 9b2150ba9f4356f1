// Where a document's Markdown is drawn. Until the Markdown view is in, the text is shown as
// it is; the panel uses only these two components, so swapping them is all it takes.
import type { ReactNode } from 'react';

export function DocumentScroll({ children }: { markdown: string; children: ReactNode }) {
  return <div className="min-h-0 flex-1 overflow-auto p-5">{children}</div>;
}

export function DocumentMarkdown({ markdown }: { markdown: string; speakerColors: ReadonlyMap<string, string>; streaming: boolean }) {
  return <div className="ai-markdown whitespace-pre-wrap break-words text-sm leading-7">{markdown}</div>;
}
