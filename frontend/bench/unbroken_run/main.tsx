// The AI document panel's layout around the AI Markdown view (the result page's two columns,
// the outline's scroller, the centred column), for the unbroken-run benchmark.
import '../../src/styles.css';
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { AiMarkdown, OutlineNav } from '../../src/ai/markdown';
import { initTranslations } from '../../src/i18n';

const NO_SPEAKERS = new Map<string, string>();
const w = window as unknown as Record<string, unknown>;

function Panel() {
  const [doc, setDoc] = useState<{ markdown: string; streaming: boolean } | null>(null);
  w.__show = (markdown: string, streaming = false) => setDoc({ markdown, streaming });
  const markdown = doc?.markdown ?? '';
  return (
    <section className="relative flex h-screen flex-col p-4">
      <div className="flex min-h-0 flex-1 gap-4">
        <div className="flex min-h-0 min-w-0 flex-[65_1_0%] flex-col">
          <div className="flex min-h-0 min-w-0 flex-1 flex-col rounded-lg border border-tk-line bg-tk-surface">
            <OutlineNav markdown={markdown} className="min-h-0 flex-1">
              <div className="mx-auto flex max-w-[640px] flex-col gap-3">
                <div data-testid="ai-document">
                  {doc && <AiMarkdown markdown={doc.markdown} speakerColors={NO_SPEAKERS} streaming={doc.streaming} />}
                </div>
              </div>
            </OutlineNav>
          </div>
        </div>
        <div className="flex min-h-0 min-w-0 flex-[35_1_0%] flex-col">transcript</div>
      </div>
    </section>
  );
}

await initTranslations('en');
createRoot(document.getElementById('root') as HTMLElement).render(<Panel />);
w.__ready = true;
