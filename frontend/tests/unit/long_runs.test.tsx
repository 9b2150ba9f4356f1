// Long unbroken runs in AI documents: each in a span that breaks like ordinary text, found
// before layout; the text, its selection and its copy unchanged.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AiMarkdown } from '../../src/ai/markdown';
import { LONG_RUN_CLASS, longRuns, MAX_UNBROKEN_RUN } from '../../src/ai/markdown/long_runs';
import { translationsIn, useMock } from './setup';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const N = MAX_UNBROKEN_RUN;

describe('finding unbroken runs', () => {
  const x = (n: number) => 'x'.repeat(n);
  // text, and the long runs expected in it (null: none)
  const cases: [string, string, string[] | null][] = [
    ['a short text', 'a few words', null],
    ['a run at the limit', x(N), null],
    ['one over the limit', x(N + 1), [x(N + 1)]],
    ['256 KiB of one word', x(256 * 1024), [x(256 * 1024)]],
    ['words around two long runs', `a ${x(N + 1)} b\n${x(3 * N)}\tc`, [x(N + 1), x(3 * N)]],
    ['a run joined by no-break spaces', 'ab\u00a0'.repeat(100), ['ab\u00a0'.repeat(100)]],
    ['a run cut by ideographic spaces', `${x(N)}\u3000${x(N)}`, null],
    ['a run cut by a zero-width space', `${x(N)}\u200b${x(N)}`, null],
    ['many short words', 'word '.repeat(10000), null],
  ];
  it.each(cases)('%s', (_name, text, runs) => {
    const got = longRuns(text);
    if (runs === null) {
      expect(got).toBeNull();
      return;
    }
    expect(got).not.toBeNull();
    // The stretches cover the text in order, and the long ones are the runs.
    expect(got!.map((s) => text.slice(s.start, s.end)).join('')).toBe(text);
    got!.forEach((s, i) => expect(s.start).toBe(i === 0 ? 0 : got![i - 1].end));
    expect(got!.filter((s) => s.long).map((s) => text.slice(s.start, s.end))).toEqual(runs);
  });
});

let root: Root | null = null;

async function show(markdown: string, streaming: boolean) {
  const host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<AiMarkdown markdown={markdown} speakerColors={new Map()} streaming={streaming} />));
  if (!streaming) await vi.waitFor(() => expect(host.querySelector('[data-full-mode]')).not.toBeNull());
  return host.querySelector('.ai-markdown') as HTMLElement;
}

describe('the view of a document with long unbroken runs', () => {
  beforeEach(async () => {
    await translationsIn('en');
    useMock();
  });
  afterEach(async () => {
    if (root) await act(async () => root!.unmount());
    root = null;
    document.body.innerHTML = '';
  });

  const run = 'q'.repeat(10 * N);
  const doc = [
    `# Title ${run}`,
    `A paragraph with ${run} in it, **bold ${run}** and \`code ${run}\`, then short words.`,
    `| k | v |\n|---|---|\n| ${run} | [link ${run}](https://example.com/) |`,
    '```\n' + run + '\n```',
    `Maths $${'x'.repeat(2 * N)}$ here.`,
  ].join('\n\n');

  it.each([
    ['streaming', true],
    ['full', false],
  ])('%s: each long run in its own span, the text, code blocks and maths as they were', async (_mode, streaming) => {
    const view = await show(doc, streaming);
    const spans = [...view.querySelectorAll(`span.${LONG_RUN_CLASS}`)];
    // Title, paragraph, bold, inline code, cell, link; the code block and the maths keep theirs.
    expect(spans.map((s) => s.textContent)).toEqual(Array(6).fill(run).concat(streaming ? ['$' + 'x'.repeat(2 * N) + '$'] : []));
    for (const s of spans) expect(s.closest('pre, .katex')).toBeNull();
    // The text reads (and is selected and copied) as before.
    expect(view.querySelector('h1')!.textContent).toBe(`Title ${run}`);
    expect(view.querySelector('p code')!.textContent).toBe(`code ${run}`);
    expect(view.querySelector('td')!.textContent).toBe(run);
    expect(view.querySelector('[role="link"]')!.textContent).toBe(`link ${run}`);
    expect(view.querySelector('pre code')!.textContent).toBe(`${run}\n`);
    const range = document.createRange();
    range.selectNodeContents(view.querySelector('p')!);
    expect(range.toString()).toBe(`A paragraph with ${run} in it, bold ${run} and code ${run}, then short words.`);
  });

  it('an ordinary document gets no span', async () => {
    const view = await show('# Notes\n\nSome **words**, a [link](https://example.com/a/long/path) and `code`.', false);
    expect(view.querySelectorAll(`span.${LONG_RUN_CLASS}`).length).toBe(0);
  });
});
