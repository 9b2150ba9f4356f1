// Bringing a row of the paragraph list into view: following the playback position and find's
// current match both centre what they show in the list, and leave the list alone while it is
// wholly visible there.

/** The band of the screen (viewport y) in which `box` is seen: its box, clipped by every
 * scrolling ancestor and the window. */
export function visibleBand(box: HTMLElement): { top: number; bottom: number } {
  let top = 0;
  let bottom = window.innerHeight;
  for (let e: HTMLElement | null = box; e; e = e.parentElement) {
    if (e !== box && getComputedStyle(e).overflowY === 'visible') continue;
    const r = e.getBoundingClientRect();
    top = Math.max(top, r.top);
    bottom = Math.min(bottom, r.bottom);
  }
  return { top, bottom };
}

/** Whether `el` lies wholly within the part of `list` that is seen. */
export function whollyVisible(el: HTMLElement, list: HTMLElement): boolean {
  const a = el.getBoundingClientRect();
  const band = visibleBand(list);
  return a.top >= band.top && a.bottom <= band.bottom;
}

/** How far (px) the middle of `el` lies below the middle of the seen part of `list`. */
function offCentre(el: HTMLElement, list: HTMLElement): number {
  const a = el.getBoundingClientRect();
  const band = visibleBand(list);
  return a.top + a.height / 2 - (band.top + band.bottom) / 2;
}

// A scroll has come to rest once its position held for this many frames (or, when it never
// started to move, for the longer count).
const REST_FRAMES = 3;
const UNMOVED_FRAMES = 12;
const MAX_PASSES = 5;
// Further than this many seen heights of the list, a smooth scroll begins with a jump.
const FAR_SCREENS = 2;

/**
 * Scrolls `list` (and only it: the page and the panels around it keep their place) so that the
 * element `target` answers sits at the centre of its seen part, unless that element is wholly
 * visible there already. Rows far off screen have an estimated height until they are first laid
 * out, so a row's place can change while the list travels to it: once the list comes to rest,
 * it goes on from there while the row is not yet centred (a few passes at most, and never where a
 * pass could not move it, as at the list's ends). Answers a function that stops those passes.
 */
export function revealInList(list: HTMLElement, target: () => HTMLElement | null, behavior: ScrollBehavior): () => void {
  let frame = 0;
  let passes = 0;
  const pass = (): boolean => {
    const el = target();
    if (!el || !list.scrollTo) return false;
    if (passes === 0 && whollyVisible(el, list)) return false;
    const offset = offCentre(el, list);
    if (Math.abs(offset) < 1) return false;
    passes += 1;
    const band = visibleBand(list);
    const height = band.bottom - band.top;
    if (behavior === 'smooth' && Math.abs(offset) > FAR_SCREENS * height) {
      // From far away the list jumps to a screen short of the row, then glides the rest: gliding
      // over thousands of rows would lay each out on the way and move the row it travels to.
      list.scrollTo({ top: list.scrollTop + offset - Math.sign(offset) * height, behavior: 'auto' });
    } else {
      list.scrollTo({ top: list.scrollTop + offset, behavior });
    }
    return true;
  };
  // A pass, then the frames until the list is at rest (`from`: where it was before the pass).
  const step = (): void => {
    const from = list.scrollTop;
    if (!pass() || typeof requestAnimationFrame !== 'function') return;
    let last = from;
    let still = 0;
    let moved = false;
    const tick = () => {
      const now = list.scrollTop;
      if (now === last) still += 1;
      else {
        still = 0;
        moved = true;
        last = now;
      }
      if (still < (moved ? REST_FRAMES : UNMOVED_FRAMES)) {
        frame = requestAnimationFrame(tick);
        return;
      }
      // At rest: on from here, unless this pass could not move the list.
      if (moved && passes < MAX_PASSES) step();
    };
    frame = requestAnimationFrame(tick);
  };
  step();
  return () => cancelAnimationFrame(frame);
}
