// Which elements take part in a dialog's Tab cycle: enabled buttons, the checked radio and
// every enabled check box, links, and anything else that is focusable.
const CANDIDATES = [
  'button',
  'a[href]',
  'input',
  'select',
  'textarea',
  '[tabindex]',
  '[contenteditable="true"]',
].join(',');

function isFocusable(el: HTMLElement): boolean {
  if (el.hasAttribute('disabled') || el.getAttribute('aria-hidden') === 'true') return false;
  if (el.getAttribute('tabindex') === '-1') return false;
  if (el instanceof HTMLInputElement) {
    if (el.type === 'hidden') return false;
    if (el.type === 'radio' && !el.checked) return false;
  }
  if (el.closest('[inert]')) return false;
  return true;
}

export function focusableElements(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(CANDIDATES)).filter(isFocusable);
}

/** Moves focus to the first enabled button, else the first focusable element, else the root. */
export function focusFirst(root: HTMLElement): void {
  const buttons = focusableElements(root).filter((e) => e.tagName === 'BUTTON');
  const target = buttons[0] ?? focusableElements(root)[0] ?? root;
  target.focus();
}

/** Keeps Tab and Shift+Tab inside `root`; returns true when it handled the key. */
export function trapTab(root: HTMLElement, event: KeyboardEvent): boolean {
  if (event.key !== 'Tab') return false;
  const items = focusableElements(root);
  if (items.length === 0) {
    event.preventDefault();
    root.focus();
    return true;
  }
  const active = document.activeElement as HTMLElement | null;
  const index = active ? items.indexOf(active) : -1;
  let next: number;
  if (event.shiftKey) next = index <= 0 ? items.length - 1 : index - 1;
  else next = index === -1 || index === items.length - 1 ? 0 : index + 1;
  event.preventDefault();
  items[next].focus();
  return true;
}
