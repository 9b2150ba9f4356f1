// Renaming a speaker from its label. The name in the checkbox text is a React child: the
// translated text is split around it, never parsed as markup.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../services/command';
import { toast } from '../services/toast';

const NAME_MARK = '\u2063';

/** The text before and after the bold name of a "… <name>{{name}}</name> …" text. */
export function splitNameText(text: string): { before: string; after: string } {
  const tag = `<name>${NAME_MARK}</name>`;
  const at = text.indexOf(tag);
  if (at < 0) return { before: text.replace(NAME_MARK, ''), after: '' };
  return { before: text.slice(0, at), after: text.slice(at + tag.length) };
}

export interface PopoverProps {
  anchor: HTMLElement;
  currentName: string;
  onConfirm(name: string, applyToAll: boolean): Promise<void>;
  onClose(): void;
}

const GAP = 8;
const EDGE = 16;
const MAX_WIDTH = 280;

export function SpeakerPopover({ anchor, currentName, onConfirm, onClose }: PopoverProps) {
  const { t } = useTranslation('transcription');
  const box = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const [name, setName] = useState(currentName);
  const [all, setAll] = useState(true);
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const [pos, setPos] = useState({ left: EDGE, top: EDGE });
  // Where the label stood when the popover was placed.
  const anchorAt = useRef<DOMRect | null>(null);

  // The page hands a new `onClose` at each of its renders (several a second while the source
  // plays): the popover's listeners and its focus stay as they were set up when it opened.
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const close = useCallback(() => {
    if (savingRef.current) return;
    const inside = box.current?.contains(document.activeElement) ?? false;
    onCloseRef.current();
    // Without scrolling: closed by the user's scroll, the focus coming back must not undo it.
    if (inside) anchor.focus({ preventScroll: true });
  }, [anchor]);

  const place = useCallback(() => {
    const a = anchor.getBoundingClientRect();
    anchorAt.current = a;
    const h = box.current?.offsetHeight ?? 0;
    const w = Math.min(MAX_WIDTH, box.current?.offsetWidth ?? MAX_WIDTH);
    const left = Math.max(EDGE, Math.min(a.left, window.innerWidth - EDGE - w));
    let top = a.bottom + GAP;
    if (top + h > window.innerHeight - EDGE) top = Math.max(EDGE, a.top - GAP - h);
    setPos({ left, top });
  }, [anchor]);

  useLayoutEffect(place, [place]);

  // The field's text selected once, as the popover opens: selected again later, it would be
  // replaced by the next key typed.
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, [anchor]);

  useEffect(() => {
    const outside = (e: Event) => {
      const target = e.target as Node;
      if (box.current?.contains(target) || anchor.contains(target)) return;
      close();
    };
    // A scroll of a box around the label that leaves the label where the popover was placed
    // moved nothing under it: an event left over from before it opened (scroll events come a
    // frame after the move, as the list's last step toward the playback position can), or the
    // browser holding the list's content in place while rows above are laid out. Any other
    // scroll closes it.
    const scrolled = (e: Event) => {
      const target = e.target instanceof Document ? e.target.documentElement : e.target;
      const at = anchorAt.current;
      if (at && target instanceof Element && target.contains(anchor)) {
        const now = anchor.getBoundingClientRect();
        if (Math.abs(now.top - at.top) < 1 && Math.abs(now.left - at.left) < 1) return;
      }
      outside(e);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.isComposing) {
        e.preventDefault();
        close();
      }
    };
    document.addEventListener('mousedown', outside, true);
    document.addEventListener('focusin', outside, true);
    document.addEventListener('scroll', scrolled, true);
    document.addEventListener('keydown', onKey, true);
    window.addEventListener('resize', place);
    return () => {
      document.removeEventListener('mousedown', outside, true);
      document.removeEventListener('focusin', outside, true);
      document.removeEventListener('scroll', scrolled, true);
      document.removeEventListener('keydown', onKey, true);
      window.removeEventListener('resize', place);
    };
  }, [anchor, close, place]);

  const confirm = async () => {
    if (savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    toast.dismiss();
    try {
      await onConfirm(name.trim(), all);
      savingRef.current = false;
      onClose();
      anchor.focus();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const { before, after } = splitNameText(t('rename.applyAll', { name: NAME_MARK }));
  return (
    <div
      ref={box}
      role="dialog"
      aria-label={t('rename.title', { name: currentName })}
      data-testid="speaker-popover"
      className="fixed z-30 flex w-[280px] max-w-[280px] flex-col gap-2 rounded-lg border border-tk-line bg-tk-surface p-3 text-sm shadow-xl"
      style={{ left: pos.left, top: pos.top }}
    >
      <label className="flex items-center gap-2">
        <input type="checkbox" checked={all} disabled={saving} onChange={(e) => setAll(e.target.checked)} />
        <span>
          {before}
          <strong>{currentName}</strong>
          {after}
        </span>
      </label>
      <input
        ref={input}
        aria-label={t('rename.field')}
        value={name}
        disabled={saving}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
            e.preventDefault();
            void confirm();
          }
        }}
        className="h-8 rounded-md border border-tk-line bg-tk-canvas px-2"
      />
      <button type="button" disabled={saving} onClick={() => void confirm()}
        className="h-8 self-end rounded-md bg-tk-primary px-3 text-xs font-medium text-white disabled:opacity-50">
        {t('rename.confirm')}
      </button>
    </div>
  );
}
