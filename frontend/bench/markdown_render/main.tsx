// Renders the same draft with the AI Markdown view's streaming mode and with react-markdown and
// remark-gfm alone, alternating, and reports each render's time.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import Markdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { AiMarkdown } from '../../src/ai/markdown';
import { initTranslations } from '../../src/i18n';

const SPEAKERS = new Map([
  ['Speaker 1', '--color-speaker-blue'],
  ['Speaker 2', '--color-speaker-orange'],
]);
const PLUGINS = [remarkGfm];

function time(render: () => void): number {
  const t0 = performance.now();
  flushSync(render);
  return performance.now() - t0;
}

async function bench(text: string, runs: number, warmup: number) {
  const a = createRoot(document.getElementById('root') as HTMLElement);
  const b = createRoot(document.body.appendChild(document.createElement('div')));
  const ours: number[] = [];
  const plain: number[] = [];
  for (let i = 0; i < warmup + runs; i += 1) {
    // A new draft each time, as while streaming: the view's memo never short-cuts it.
    const draft = `${text}${i}`;
    const x = time(() => a.render(<AiMarkdown markdown={draft} speakerColors={SPEAKERS} streaming />));
    const y = time(() => b.render(<Markdown remarkPlugins={PLUGINS}>{draft}</Markdown>));
    if (i >= warmup) {
      ours.push(x);
      plain.push(y);
    }
  }
  a.unmount();
  b.unmount();
  return { ours, plain };
}

await initTranslations('en');
(window as unknown as Record<string, unknown>).__bench = bench;
