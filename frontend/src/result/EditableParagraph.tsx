// One paragraph's text, editable as plain text. Its content reaches the DOM only as text:
// find marks are elements around slices of it. While it has the focus it shows the plain
// text and React leaves its content alone; leaving it redraws it from the given text.
import { memo, useRef, useState, type ClipboardEvent, type KeyboardEvent, type ReactNode } from 'react';
import { errorText } from '../services/command';
import { toast } from '../services/toast';

export interface Mark {
  start: number;
  end: number;
  current: boolean;
}

export const NO_MARKS: readonly Mark[] = [];

function marked(text: string, marks: readonly Mark[]) {
  if (marks.length === 0) return text;
  const out: ReactNode[] = [];
  let at = 0;
  marks.forEach((m, i) => {
    if (m.start > at) out.push(text.slice(at, m.start));
    out.push(
      <mark key={i} data-match={i} data-match-current={m.current ? '' : undefined}
        className={`rounded-sm bg-tk-amber/30 text-inherit ${m.current ? 'ring-2 ring-tk-amber' : ''}`}>
        {text.slice(m.start, m.end)}
      </mark>,
    );
    at = m.end;
  });
  if (at < text.length) out.push(text.slice(at));
  return out;
}

export interface EditableParagraphProps {
  index: number;
  text: string;
  marks?: readonly Mark[];
  readOnly?: boolean;
  onSave(index: number, text: string): Promise<void>;
  className?: string;
}

export const EditableParagraph = memo(function EditableParagraph({
  index,
  text,
  marks = NO_MARKS,
  readOnly = false,
  onSave,
  className = '',
}: EditableParagraphProps) {
  const el = useRef<HTMLParagraphElement>(null);
  const cancelled = useRef(false);
  const [saving, setSaving] = useState(false);
  const [focused, setFocused] = useState(false);
  // A new version rebuilds the element from the given text, discarding what was typed.
  const [version, setVersion] = useState(0);

  const onKeyDown = (e: KeyboardEvent<HTMLParagraphElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === 'Enter' || e.key === 'Escape') {
      e.preventDefault();
      if (e.key === 'Escape') cancelled.current = true;
      el.current?.blur();
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLParagraphElement>) => {
    // Only plain text enters, whatever the engine's editing mode does with rich content.
    e.preventDefault();
    const plain = e.clipboardData.getData('text/plain').replace(/\r\n|\r|\n/g, ' ');
    document.execCommand('insertText', false, plain);
  };

  const onBlur = async () => {
    setFocused(false);
    const typed = el.current?.textContent ?? '';
    if (cancelled.current || typed === text) {
      cancelled.current = false;
      setVersion((v) => v + 1);
      return;
    }
    setSaving(true);
    try {
      await onSave(index, typed);
      setVersion((v) => v + 1);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const editable = !readOnly && !saving;
  return (
    <p
      key={version}
      ref={el}
      data-paragraph-index={index}
      contentEditable={editable ? 'plaintext-only' : false}
      suppressContentEditableWarning
      spellCheck={false}
      onFocus={() => {
        cancelled.current = false;
        setFocused(true);
      }}
      onBlur={() => void onBlur()}
      onKeyDown={onKeyDown}
      onPaste={onPaste}
      aria-readonly={!editable}
      data-saving={saving ? '' : undefined}
      className={`whitespace-pre-wrap break-words rounded px-1 outline-none focus:ring-2 focus:ring-tk-primary/40 ${className}`}
    >
      {focused ? text : marked(text, marks)}
    </p>
  );
});
