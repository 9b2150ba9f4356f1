import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { checkedLink } from '../../src/ai/markdown/link_check';
import { AiMarkdown, OutlineNav } from '../../src/ai/markdown';
import { frameDocument, scriptLiteral, uuidV4 } from '../../src/ai/markdown/diagram_frame';
import { errorText } from '../../src/services/command';
import { toast, useToastStore } from '../../src/services/toast';
import { settle } from './render';
import { translationsIn, useMock } from './setup';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement;

async function show(markdown: string, streaming: boolean, colors: ReadonlyMap<string, string> = new Map()) {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<AiMarkdown markdown={markdown} speakerColors={colors} streaming={streaming} />));
  if (!streaming) {
    // The full mode arrives as a lazy chunk; its own output carries the maths and diagrams.
    await vi.waitFor(() => expect(host.querySelector('[data-full-mode]')).not.toBeNull());
  }
  return host.querySelector('.ai-markdown') as HTMLElement;
}

beforeEach(async () => {
  await translationsIn('en');
  useMock();
  toast.dismiss();
});
afterEach(async () => {
  if (root) await act(async () => root!.unmount());
  root = null;
  document.body.innerHTML = '';
});

describe('the link check', () => {
  it.each([
    ['https://example.com/a?b=1#c', 'https://example.com/a?b=1#c'],
    ['HTTP://Example.COM', 'http://example.com/'],
    ['https://例子.测试/路径', 'https://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF%E5%BE%84'],
    ['javascript:alert(1)', null],
    ['mailto:a@example.com', null],
    ['#section', null],
    ['/relative', null],
    ['https://user:pw@example.com/', null],
    ['https://user@example.com/', null],
    ['https://exa mple.com/', null],
    ['https://example.com/\u0000', null],
    ['https://example.com/\u007f', null],
    [' https://example.com/', null],
    ['https://', null],
  ])('%s', (target, expected) => {
    expect(checkedLink(target)).toBe(expected);
  });

  it('draws a checked link as a link button that opens the system browser, and others as text', async () => {
    const mock = useMock({ 'plugin:opener|open_url': () => null });
    const view = await show(
      '[web](https://example.com/x) [js](javascript:alert(1)) [mail](mailto:a@b.c) [inner](#top) ' +
        '[cred](https://u:p@example.com/) <https://auto.example.com> note[^1]\n\n[^1]: foot',
      true,
    );
    const links = [...view.querySelectorAll('[role="link"]')];
    expect(links.map((l) => l.textContent)).toEqual(['web', 'https://auto.example.com']);
    expect(view.querySelectorAll('a').length).toBe(0);
    for (const text of ['js', 'mail', 'inner', 'cred']) expect(view.textContent).toContain(text);
    await act(async () => (links[0] as HTMLElement).click());
    expect(mock.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args)).toEqual([
      { url: 'https://example.com/x' },
    ]);
  });

  it('shows the failure of opening a link as an error notice', async () => {
    useMock({
      'plugin:opener|open_url': () => {
        throw { code: '411005', message: 'm' };
      },
    });
    const view = await show('[web](https://example.com/)', true);
    await act(async () => (view.querySelector('[role="link"]') as HTMLElement).click());
    await settle();
    expect(useToastStore.getState().current).toMatchObject({ kind: 'error', message: errorText({ code: '411005', message: 'm' }) });
  });
});

describe('untrusted content', () => {
  it('never fetches an image: its alternative text, or a notice without one', async () => {
    for (const streaming of [true, false]) {
      const view = await show('![chart](https://example.com/c.png) and ![](https://example.com/d.png)', streaming);
      expect(view.querySelectorAll('img').length).toBe(0);
      expect([...view.querySelectorAll('.ai-image-alt')].map((s) => s.textContent)).toEqual(['chart', 'Image not loaded']);
      await act(async () => root!.unmount());
      root = null;
    }
  });

  it('drops raw HTML in both modes', async () => {
    const md = 'a <b>bold</b> <script>alert(1)</script> <img src="x" onerror="alert(2)">\n\n<div onclick="x()">block</div>\n\n<iframe src="https://e.com"></iframe>';
    for (const streaming of [true, false]) {
      const view = await show(md, streaming);
      for (const tag of ['b', 'script', 'img', 'iframe']) expect(view.querySelectorAll(tag).length).toBe(0);
      expect(view.querySelector('[onclick]')).toBeNull();
      expect(view.innerHTML).not.toContain('onerror');
      await act(async () => root!.unmount());
      root = null;
    }
  });

  it('renders tables in a scrolling box and task lists as disabled boxes', async () => {
    const view = await show('| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n~~old~~', true);
    expect(view.querySelector('.ai-table-scroll > table td')?.textContent).toBe('1');
    const boxes = [...view.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')];
    expect(boxes.map((b) => [b.checked, b.disabled])).toEqual([[true, true], [false, true]]);
    expect(view.querySelector('del')?.textContent).toBe('old');
  });
});

describe('maths delimiters', () => {
  // [case, markdown, inline formulas, display formulas, text that must show]
  it.each([
    ['backslash parentheses inline', 'Euler: \\(e^{i\\pi}+1=0\\) holds.', 1, 0, 'holds.'],
    ['backslash parentheses over a line break', 'a \\(x +\ny\\) b', 1, 0, 'b'],
    ['dollar inline', 'value $x^2$ here', 1, 0, 'here'],
    ['same-line double dollars', '$$x^2$$', 0, 1, ''],
    ['same-line double dollars with trailing spaces', '$$x^2$$   ', 0, 1, ''],
    ['double dollars inside a sentence stay inline', 'so $$x^2$$ is it', 1, 0, 'is it'],
    ['three dollars are not same-line display', '$$$x$$$', 1, 0, ''],
    ['an escaped closing dollar does not close', '$$a\\$$$', 0, 1, ''],
    ['brackets over three lines', '\\[\nx^2\n\\]', 0, 1, ''],
    ['brackets on one line', '\\[ x^2 \\]', 0, 1, ''],
    ['brackets with the closer at the end of a line', '\\[\nx = 1 \\]\n\nafter', 0, 1, 'after'],
    ['brackets never closed', '\\[\nx^2\n\nmore', 0, 0, '[\nx^2'],
    ['brackets with a second opener', '\\[ a \\[ b \\]', 0, 0, '[ a [ b ]'],
    ['brackets in a quote with a lazy line', '> \\[\nx^2\n> \\]', 0, 0, '[\nx^2'],
    ['brackets inside a quote', '> \\[\n> x^2\n> \\]', 0, 1, ''],
    ['a second inline opener wins', 'p \\( a \\( b \\) q', 1, 0, 'p ( a'],
    ['an escaped backslash before the opener', 'p \\\\(a\\) q', 0, 0, 'p \\(a) q'],
    ['a backslash pair does not close', 'p \\(a\\\\)b\\) q', 1, 0, 'q'],
    ['a fenced math block', '```math\nx^2\n```', 0, 1, ''],
  ])('%s', async (_, md, inline, display, text) => {
    const view = await show(md, false);
    const displays = view.querySelectorAll('.katex-display').length;
    const all = view.querySelectorAll('.katex').length;
    expect([all - displays, displays]).toEqual([inline, display]);
    expect(view.textContent).toContain(text);
  });

  it('leaves the source as Markdown escapes while streaming', async () => {
    const view = await show('Euler: \\(e^{i\\pi}\\) and \\[x\\] and $y$', true);
    expect(view.querySelectorAll('.katex').length).toBe(0);
    expect(view.textContent).toBe('Euler: (e^{i\\pi}) and [x] and $y$');
  });

  it('never breaks the document on bad TeX and keeps untrusted commands off', async () => {
    const view = await show('a $\\frac{1}{$ b $\\href{javascript:alert(1)}{x}$ c $\\includegraphics{https://e.com/i.png}$ d', false);
    expect(view.textContent).toContain('d');
    expect(view.querySelector('.katex-error')?.getAttribute('style')).toContain('#cc0000');
    expect(view.querySelectorAll('a, img').length).toBe(0);
  });
});

describe('speaker highlighting', () => {
  const colors = new Map([
    ['Speaker 1', '--color-speaker-blue'],
    ['Ana', '--color-speaker-rose'],
    ['A'.repeat(21), '--color-speaker-cyan'],
  ]);
  it.each([
    ['a bold name and colon', '**Speaker 1:** hello there', 'speaker-blue', 'Speaker 1:', ' hello there'],
    ['bold name, colon outside', '**Speaker 1**: hello', 'speaker-blue', 'Speaker 1:', ' hello'],
    ['a plain name without the space', 'Speaker1：你好', 'speaker-blue', 'Speaker1：', '你好'],
    ['another speaker', 'Ana: yes', 'speaker-rose', 'Ana:', ' yes'],
    ['a name not in the map', 'Bob: no', null, '', ''],
    ['a name of 21 characters', `${'A'.repeat(21)}: long`, null, '', ''],
    ['inside a bullet list', '- **Speaker 1:** listed', null, '', ''],
    ['inside a quote', '> Speaker 1: quoted', null, '', ''],
  ])('%s', async (_, md, colorClass, label, rest) => {
    for (const streaming of [true, false]) {
      const view = await show(md, streaming, colors);
      const span = view.querySelector('.ai-speaker');
      if (colorClass === null) {
        expect(span).toBeNull();
      } else {
        expect(span?.classList.contains(colorClass)).toBe(true);
        expect(span?.textContent).toBe(label);
        expect(span?.closest('strong')).toBeNull();
        expect(span?.parentElement?.textContent).toBe(label + rest);
      }
      await act(async () => root!.unmount());
      root = null;
    }
  });
});

describe('a failed rendering', () => {
  it('shows the Markdown as plain text until the Markdown changes', async () => {
    // A colour map that breaks the tree step stands in for any renderer failure.
    const broken = new Map([['x', 'y']]);
    broken[Symbol.iterator] = () => {
      throw new Error('broken');
    };
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    try {
      const view = await show('# Title\n\nline one\nline two', true, broken);
      expect(view.textContent).toContain('Unable to render; showing the original Markdown.');
      expect(view.querySelector('pre')?.textContent).toBe('# Title\n\nline one\nline two');
      expect(view.querySelector('h1')).toBeNull();
      await act(async () => root!.render(<AiMarkdown markdown="# Next" speakerColors={new Map()} streaming />));
      expect(host.querySelector('.ai-markdown h1')?.textContent).toBe('Next');
      expect(host.textContent).not.toContain('Unable to render');
    } finally {
      quiet.mockRestore();
    }
  });
});

describe('the outline rail', () => {
  async function outline(md: string) {
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
    await act(async () =>
      root!.render(
        <OutlineNav markdown={md}>
          <AiMarkdown markdown={md} speakerColors={new Map()} streaming />
        </OutlineNav>,
      ),
    );
    return host.querySelector('nav');
  }
  it('lists the first level with at least two headings', async () => {
    const nav = await outline('# Title\n\n## One\n\n## Two\n\n## Three\n\ntext');
    expect(nav?.getAttribute('aria-label')).toBe('Outline');
    expect(nav?.querySelectorAll('[data-outline-bars] > span').length).toBe(3);
    await act(async () => nav!.dispatchEvent(new MouseEvent('mouseover', { bubbles: true })));
    await act(async () => (nav as HTMLElement).click());
    expect([...nav!.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['One', 'Two', 'Three']);
  });
  it('shows no rail for a single heading of each level', async () => {
    expect(await outline('# a\n\n## b\n\n### c')).toBeNull();
  });
});

describe('diagrams', () => {
  it('stays a code block while streaming', async () => {
    const view = await show('```mermaid\ngraph TD; A-->B\n```', true);
    expect(view.querySelector('code.language-mermaid')?.textContent).toContain('A-->B');
    expect(document.querySelector('iframe')).toBeNull();
  });

  it('shows the fallback at once for an oversized source, and makes no frame', async () => {
    const view = await show('```mermaid\n' + 'a'.repeat(50_001) + '\n```', false);
    expect(view.querySelector('[data-diagram="fallback"]')?.textContent).toContain(
      'Unable to render this diagram; showing its source.',
    );
    expect(document.querySelector('iframe')).toBeNull();
  });

  it('seals the frame document: policy, nonce, no inline script and no "<" inside its literals', () => {
    const token = '0f8e6a1e-1111-4222-8333-444455556666';
    const source = 'graph TD; A["</script><script>alert(1)</script>"]-->B';
    const doc = frameDocument(
      { source, dark: true, surface: 'rgb(1, 2, 3)', scriptUrl: 'http://h/m.js', bootUrl: 'http://h/boot.js?a="b"' },
      token,
    );
    expect(doc).toContain(`script-src 'nonce-${token}'`);
    expect(doc).toContain("default-src 'none'");
    // The arguments as JSON, which nothing runs, and the bundle's own script with the nonce:
    // the page's policy, which the frame keeps too, admits no inline script.
    expect(doc.match(/<script/g)?.length).toBe(2);
    expect(doc.match(/<\/script>/g)?.length).toBe(2);
    expect(doc).toContain(`<script nonce="${token}" src="http://h/boot.js?a=&quot;b&quot;"></script>`);
    const data = /<script type="application\/json" id="kv-diagram-args">([^<]*)<\/script>/.exec(doc);
    expect(data).not.toBeNull();
    expect(JSON.parse(data![1])).toEqual([source, token, 'rgb(1, 2, 3)', true, 'http://h/m.js', [50_000, 500, 20_000]]);
    expect(scriptLiteral('<a>')).toBe('"\\u003ca>"');
    expect(JSON.parse(scriptLiteral('</script>'))).toBe('</script>');
  });

  it('makes version 4 tokens, also without randomUUID', () => {
    const v4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
    expect(uuidV4()).toMatch(v4);
    // Shadow the prototype's method on the instance, then remove the shadow again.
    Object.defineProperty(crypto, 'randomUUID', { value: undefined, configurable: true });
    try {
      const a = uuidV4();
      expect(a).toMatch(v4);
      expect(uuidV4()).not.toBe(a);
    } finally {
      delete (crypto as { randomUUID?: unknown }).randomUUID;
    }
    expect(typeof crypto.randomUUID).toBe('function');
  });
});
