// A page holding only the AI Markdown view, served by Vite for the browser test.
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { AiMarkdown } from '../../../src/ai/markdown';
import { initTranslations } from '../../../src/i18n';
import { useThemeStore, type ResolvedTheme } from '../../../src/theme/theme_store';

const NO_SPEAKERS = new Map<string, string>();
const w = window as unknown as Record<string, unknown>;

function View() {
  const [doc, setDoc] = useState<{ markdown: string; streaming: boolean } | null>(null);
  w.__show = (markdown: string, streaming = false) => setDoc({ markdown, streaming });
  return doc && <AiMarkdown markdown={doc.markdown} speakerColors={NO_SPEAKERS} streaming={doc.streaming} />;
}

w.__theme = (theme: ResolvedTheme) => {
  document.documentElement.dataset.theme = theme;
  useThemeStore.setState({ resolvedTheme: theme });
};

await initTranslations('en');
createRoot(document.getElementById('root') as HTMLElement).render(<View />);
w.__ready = true;
