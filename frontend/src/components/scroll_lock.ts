// Page scrolling held still while a dialog that asks for it is open: the
// layout's page area (marked data-page-scroller) and the body keep their place
// under the backdrop, whether the wheel, the keys or a touch would move them.
// Locks nest; the last release gives each element its own styles back.

interface Held {
  count: number;
  overflow: string;
  paddingRight: string;
}

const held = new Map<HTMLElement, Held>();

/** Locks the page's scrolling; the returned function releases this lock (once). */
export function lockPageScroll(): () => void {
  const targets = [document.body, ...document.querySelectorAll<HTMLElement>('[data-page-scroller]')];
  for (const el of targets) {
    const h = held.get(el);
    if (h) {
      h.count += 1;
      continue;
    }
    held.set(el, { count: 1, overflow: el.style.overflow, paddingRight: el.style.paddingRight });
    // The scroll bar's width stays as padding, so the page does not shift sideways.
    const bar = el.offsetWidth - el.clientWidth;
    if (bar > 0 && getComputedStyle(el).overflowY !== 'hidden') {
      el.style.paddingRight = `calc(${getComputedStyle(el).paddingRight} + ${bar}px)`;
    }
    el.style.overflow = 'hidden';
  }
  let released = false;
  return () => {
    if (released) return;
    released = true;
    for (const el of targets) {
      const h = held.get(el);
      if (!h) continue;
      h.count -= 1;
      if (h.count > 0) continue;
      held.delete(el);
      el.style.overflow = h.overflow;
      el.style.paddingRight = h.paddingRight;
    }
  };
}
