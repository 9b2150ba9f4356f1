import { useEffect, useId, useRef, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { focusFirst, trapTab } from './focus';
import { lockPageScroll } from './scroll_lock';

export interface ModalProps {
  open: boolean;
  title: string;
  onClose: () => void;
  children?: ReactNode;
  /** While false, Escape, the backdrop and the close button do nothing. */
  closable?: boolean;
  /** The close button's label; "Close" when not given. */
  closeLabel?: string;
  /** The box's largest width in pixels. */
  maxWidth?: number;
  /** Holds the page's scrolling still while open. */
  lockScroll?: boolean;
}

export function Modal({ open, title, onClose, children, closable = true, closeLabel, maxWidth = 520, lockScroll = false }: ModalProps) {
  const { t } = useTranslation('common');
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const closableRef = useRef(closable);
  closableRef.current = closable;

  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement as HTMLElement | null;
    if (box.current) {
      // A field marked data-autofocus takes the focus in place of the first button.
      const marked = box.current.querySelector<HTMLElement>('[data-autofocus]');
      if (marked) marked.focus();
      else focusFirst(box.current);
    }
    const onKey = (e: KeyboardEvent) => {
      if (!box.current) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        if (closableRef.current) onCloseRef.current();
        return;
      }
      trapTab(box.current, e);
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (previous && typeof previous.focus === 'function' && previous.isConnected) previous.focus();
    };
  }, [open]);

  useEffect(() => (open && lockScroll ? lockPageScroll() : undefined), [open, lockScroll]);

  if (!open) return null;
  return (
    <div
      className="fixed inset-0 z-40 flex items-center justify-center bg-tk-overlay"
      data-testid="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && closable) onClose();
      }}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className="w-full rounded-lg bg-tk-surface p-5 text-tk-fg shadow-xl outline-none"
        style={{ maxWidth }}
      >
        <div className="mb-3 flex items-center justify-between">
          <h2 id={titleId} className="text-base font-semibold">
            {title}
          </h2>
          <button
            type="button"
            aria-label={closeLabel ?? t('dialog.close')}
            title={closeLabel ?? t('dialog.close')}
            disabled={!closable}
            onClick={onClose}
            className="rounded p-1 text-tk-muted hover:bg-tk-hover"
          >
            ✕
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}
