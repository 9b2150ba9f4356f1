// One paragraph's text, editable as plain text. Its content reaches the DOM only as text: one
// text node, or three around the current find match's element (the other matches are painted
// over the text as highlights by the result page). While it has the focus it shows the plain
// text and React leaves its content alone; leaving it redraws it from the given text.
import { memo, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { errorText } from '../services/command';
import { toast } from '../services/toast';

export interface EditableParagraphProps {
  index: number;
  text: string;
  /** The current find match in `text` (UTF-16 offsets), when it lies in this paragraph. */
  matchStart?: number;
  matchEnd?: number;
  readOnly?: boolean;
  onSave(index: number, text: string): Promise<void>;
  className?: string;
}

export const EditableParagraph = memo(function EditableParagraph({
  index,
  text,
  matchStart = -1,
  matchEnd = -1,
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
      {!focused && matchStart >= 0 && matchEnd > matchStart && matchEnd <= text.length ? (
        <>
          {text.slice(0, matchStart)}
          <mark data-match-current="" className="rounded-sm bg-tk-amber/30 text-inherit ring-2 ring-tk-amber">
            {text.slice(matchStart, matchEnd)}
          </mark>
          {text.slice(matchEnd)}
        </>
      ) : (
        text
      )}
    </p>
  );
});
