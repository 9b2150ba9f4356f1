// A Mermaid code block of a finished document, drawn in the sealed frame and shown as an image.
import mermaidScript from 'mermaid/dist/mermaid.min.js?url';
// Never inlined as a data address: the page's policy admits only the bundle's own files.
import frameScript from './diagram_frame_boot.js?url&no-inline';
import { memo, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useThemeStore, type ResolvedTheme } from '../../theme/theme_store';
import { DIAGRAM_SOURCE_LIMIT, drawDiagram } from './diagram_frame';

const FALLBACK_SURFACE: Record<ResolvedTheme, string> = { light: 'rgb(255, 255, 255)', dark: 'rgb(30, 33, 36)' };

/** The surface colour (the `--color-surface` triplet) as a CSS colour. */
export function surfaceColor(theme: ResolvedTheme): string {
  const raw = getComputedStyle(document.documentElement).getPropertyValue('--color-surface').trim();
  const parts = raw.split(/[\s,]+/);
  if (parts.length !== 3 || !parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)) return FALLBACK_SURFACE[theme];
  return `rgb(${parts.join(', ')})`;
}

function drawable(source: string): boolean {
  return source.trim() !== '' && source.length <= DIAGRAM_SOURCE_LIMIT;
}

interface Drawing {
  source: string;
  theme: ResolvedTheme;
  svg: string | null;
}

function SourceBlock({ source, failed }: { source: string; failed: boolean }) {
  const { t } = useTranslation('ai');
  return (
    <div className="ai-mermaid-source" data-diagram={failed ? 'fallback' : 'pending'}>
      {failed && <p className="ai-mermaid-fallback">{t('markdown.diagramFallback')}</p>}
      <pre>
        <code className="language-mermaid">{source}</code>
      </pre>
    </div>
  );
}

export const MermaidDiagram = memo(function MermaidDiagram({ source }: { source: string }) {
  const { t } = useTranslation('ai');
  const theme = useThemeStore((s) => s.resolvedTheme);
  const [drawing, setDrawing] = useState<Drawing | null>(null);
  const ok = drawable(source);

  useEffect(() => {
    if (!ok) return;
    const req = {
      source,
      dark: theme === 'dark',
      surface: surfaceColor(theme),
      scriptUrl: new URL(mermaidScript, document.baseURI).href,
      bootUrl: new URL(frameScript, document.baseURI).href,
    };
    return drawDiagram(req, (svg) => setDrawing({ source, theme, svg }));
  }, [source, theme, ok]);

  if (!ok) return <SourceBlock source={source} failed />;
  // Only a drawing of this very source counts; an older theme's picture stays, hidden.
  const mine = drawing !== null && drawing.source === source ? drawing : null;
  if (mine?.svg) {
    const current = mine.theme === theme;
    return (
      <div className="ai-mermaid" data-diagram={current ? 'drawn' : 'redrawing'}>
        <img
          src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(mine.svg)}`}
          alt={t('markdown.diagramAlt')}
          style={current ? undefined : { visibility: 'hidden' }}
        />
      </div>
    );
  }
  return <SourceBlock source={source} failed={mine !== null && mine.theme === theme} />;
});
