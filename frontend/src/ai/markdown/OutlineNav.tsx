// The panel body's scroll container with a rail of the document's headings.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

const LEVELS = ['h1', 'h2', 'h3'] as const;
type Level = (typeof LEVELS)[number];

interface Outline {
  level: Level;
  texts: string[];
}

// Headings the renderer adds for itself (the footnotes' hidden label) are not the document's.
function headingsOf(container: HTMLElement, level: Level): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(level)].filter(
    (h) => (h.textContent ?? '').trim() !== '' && !h.closest('[data-footnotes]'),
  );
}

/** Of h1, h2, h3 the first level with at least two headings. */
export function collectOutline(container: HTMLElement): Outline | null {
  for (const level of LEVELS) {
    const found = headingsOf(container, level);
    if (found.length >= 2) return { level, texts: found.map((h) => (h.textContent ?? '').trim()) };
  }
  return null;
}

/** The heading the reader is at: the last at the very bottom, else the last at or above the top. */
export function currentHeading(container: HTMLElement, headings: HTMLElement[]): number {
  if (headings.length === 0) return 0;
  const atBottom =
    container.scrollTop > 0 && container.scrollTop + container.clientHeight >= container.scrollHeight - 1;
  if (atBottom) return headings.length - 1;
  const edge = container.getBoundingClientRect().top + 24;
  let index = 0;
  headings.forEach((h, i) => {
    if (h.getBoundingClientRect().top <= edge) index = i;
  });
  return index;
}

export function OutlineNav({ markdown, children, className }: { markdown: string; children: ReactNode; className?: string }) {
  const { t } = useTranslation('ai');
  const scroller = useRef<HTMLDivElement>(null);
  const [outline, setOutline] = useState<Outline | null>(null);
  const [current, setCurrent] = useState(0);
  const [open, setOpen] = useState(false);

  // The elements are looked up again on use: the full rendering may replace them.
  const elements = useCallback(() => {
    const c = scroller.current;
    return c && outline ? headingsOf(c, outline.level) : [];
  }, [outline]);

  useEffect(() => {
    const c = scroller.current;
    if (!c) return;
    const next = collectOutline(c);
    setOutline((prev) =>
      prev && next && prev.level === next.level && prev.texts.join('\n') === next.texts.join('\n') ? prev : next,
    );
    if (next) setCurrent(currentHeading(c, headingsOf(c, next.level)));
  }, [markdown]);

  const onScroll = () => {
    const c = scroller.current;
    if (c && outline) setCurrent(currentHeading(c, elements()));
  };

  const choose = (i: number) => {
    const c = scroller.current;
    const h = elements()[i];
    if (c && h) {
      const top = c.scrollTop + h.getBoundingClientRect().top - c.getBoundingClientRect().top - 20;
      c.scrollTo({ top, behavior: 'smooth' });
    }
    setOpen(false);
  };

  const rail = outline !== null && outline.texts.length > 1;
  return (
    <div className={`relative ${className ?? ''}`}>
      <div
        ref={scroller}
        onScroll={onScroll}
        className="h-full overflow-y-auto"
        style={{ padding: 20, paddingRight: rail ? 28 : 20 }}
        data-outline-scroll=""
      >
        {children}
      </div>
      {rail && (
        <nav
          aria-label={t('markdown.outline')}
          className="absolute right-1 top-1/2 -translate-y-1/2"
          onMouseEnter={() => setOpen(true)}
          onMouseLeave={() => setOpen(false)}
          onClick={() => setOpen(true)}
        >
          {open ? (
            <ul className="ai-outline-card w-64 rounded-lg border border-tk-line bg-tk-surface p-2 shadow-lg">
              {outline.texts.map((text, i) => (
                <li key={`${i}-${text}`}>
                  <button
                    type="button"
                    title={text}
                    aria-current={i === current ? 'true' : undefined}
                    className={`block w-full truncate rounded px-2 py-1 text-left text-sm ${i === current ? 'text-tk-blue' : ''}`}
                    onClick={(e) => {
                      e.stopPropagation();
                      choose(i);
                    }}
                  >
                    {text}
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <div className="flex flex-col items-end gap-1.5 py-2" data-outline-bars="">
              {outline.texts.map((text, i) => (
                <span
                  key={`${i}-${text}`}
                  className={`block h-0.5 w-3 rounded ${i === current ? 'bg-tk-muted' : 'bg-tk-line'}`}
                />
              ))}
            </div>
          )}
        </nav>
      )}
    </div>
  );
}
