// The view of an AI document: untrusted Markdown, rendered cheaply while a draft streams and
// in full (maths, diagrams) once finished. The full mode's code arrives lazily; until then the
// cheap rendering stands in.
import { Component, Fragment, lazy, memo, Suspense, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import './ai_markdown.css';
import { LONG_RUN_CLASS, longRuns } from './long_runs';
import StreamingMarkdown from './StreamingMarkdown';

const FullMarkdown = lazy(() => import('./FullMarkdown'));

export interface AiMarkdownProps {
  markdown: string;
  /** Speaker display name → colour token (as `speakerColorMap` gives) or colour class. */
  speakerColors: ReadonlyMap<string, string>;
  /** A draft being streamed: no maths, no diagrams. */
  streaming: boolean;
}

function RenderFallback({ markdown }: { markdown: string }) {
  const { t } = useTranslation('ai');
  // Long unbroken runs in their spans, as the rendered view has them.
  const stretches = longRuns(markdown);
  return (
    <div className="ai-render-fallback">
      <p>{t('markdown.renderFallback')}</p>
      <pre className="whitespace-pre-wrap">
        {stretches
          ? stretches.map((s) => {
              const text = markdown.slice(s.start, s.end);
              return s.long ? (
                <span key={s.start} className={LONG_RUN_CLASS}>
                  {text}
                </span>
              ) : (
                <Fragment key={s.start}>{text}</Fragment>
              );
            })
          : markdown}
      </pre>
    </div>
  );
}

interface GuardState {
  failed: boolean;
  markdown: string;
}

// A failure is forgotten as soon as the Markdown changes.
class RenderGuard extends Component<{ markdown: string; children: ReactNode }, GuardState> {
  state: GuardState = { failed: false, markdown: this.props.markdown };

  static getDerivedStateFromProps(props: { markdown: string }, state: GuardState): Partial<GuardState> | null {
    return props.markdown === state.markdown ? null : { failed: false, markdown: props.markdown };
  }

  static getDerivedStateFromError(): Partial<GuardState> {
    return { failed: true };
  }

  render() {
    return this.state.failed ? <RenderFallback markdown={this.props.markdown} /> : this.props.children;
  }
}

export const AiMarkdown = memo(function AiMarkdown({ markdown, speakerColors, streaming }: AiMarkdownProps) {
  const cheap = <StreamingMarkdown markdown={markdown} speakerColors={speakerColors} />;
  return (
    <div className="ai-markdown select-text" data-mode={streaming ? 'streaming' : 'full'}>
      <RenderGuard markdown={markdown}>
        {streaming ? (
          cheap
        ) : (
          <Suspense fallback={cheap}>
            <FullMarkdown markdown={markdown} speakerColors={speakerColors} />
          </Suspense>
        )}
      </RenderGuard>
    </div>
  );
});
