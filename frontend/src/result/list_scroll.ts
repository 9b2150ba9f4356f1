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
// A glide's length. The glide is the page's own, a position set frame by frame, so that it ends
// at once and for sure when asked: the browser's smooth scroll cannot be stopped reliably, and a
// list that goes on moving scrolls away what the user just opened over it.
const GLIDE_MS = 400;

const easeInOut = (t: number) => (t < 0.5 ? 4 * t * t * t : 1 - (-2 * t + 2) ** 3 / 2);

// The stop of the reveal moving each list.
const underWay = new WeakMap<HTMLElement, () => void>();

/** Ends at once the reveal moving `list`, if any: its glide stops where it is, and no further
 * pass follows. */
export function stopGlide(list: HTMLElement): void {
  underWay.get(list)?.();
}

/**
 * Scrolls `list` (and only it: the page and the panels around it keep their place) so that the
 * element `target` answers sits at the centre of its seen part, unless that element is wholly
 * visible there already; 'smooth' glides there, 'auto' jumps. Rows far off screen have an
 * estimated height until they are first laid out, so a row's place can change while the list
 * travels to it: once the list comes to rest, it goes on from there while the row is not yet
 * centred (a few passes at most, and never where a pass could not move it, as at the list's
 * ends). A reveal that moves the list ends the one moving it before. Answers a function that
 * lets the reveal go: no further pass, though a glide in motion ends where it was going (as the
 * browser's own smooth scroll would); `stopGlide` stops it where it is.
 */
export function revealInList(list: HTMLElement, target: () => HTMLElement | null, behavior: ScrollBehavior): () => void {
  let frame = 0;
  let passes = 0;
  let gliding = false;
  let lastPass = false;
  const animates = typeof requestAnimationFrame === 'function';
  const stop = () => {
    if (animates) cancelAnimationFrame(frame);
    gliding = false;
    lastPass = true;
    if (underWay.get(list) === stop) underWay.delete(list);
  };
  const letGo = () => {
    lastPass = true;
    if (!gliding) stop();
  };

  // A pass: where the list goes, and whether it glides there; null when it stays.
  const pass = (): { top: number; glide: boolean } | null => {
    const el = target();
    if (!el) return null;
    if (passes === 0 && whollyVisible(el, list)) return null;
    const offset = offCentre(el, list);
    if (Math.abs(offset) < 1) return null;
    passes += 1;
    const band = visibleBand(list);
    const height = band.bottom - band.top;
    // From far away the list jumps to a screen short of the row, then glides the rest: gliding
    // over thousands of rows would lay each out on the way and move the row it travels to.
    if (behavior === 'smooth' && Math.abs(offset) > FAR_SCREENS * height) {
      return { top: list.scrollTop + offset - Math.sign(offset) * height, glide: false };
    }
    return { top: list.scrollTop + offset, glide: behavior === 'smooth' };
  };
  // The frames until the list is at rest, then on from there, unless this pass (which began at
  // `from`) could not move the list.
  const settle = (from: number): void => {
    let last = list.scrollTop;
    let moved = last !== from;
    let still = 0;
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
      if (moved && passes < MAX_PASSES) step();
      else stop();
    };
    frame = requestAnimationFrame(tick);
  };
  const glide = (top: number, done: () => void): void => {
    const from = list.scrollTop;
    const to = Math.max(0, Math.min(top, list.scrollHeight - list.clientHeight));
    const begun = performance.now();
    gliding = true;
    const move = (now: number) => {
      const t = Math.min(1, Math.max(0, (now - begun) / GLIDE_MS));
      list.scrollTop = from + (to - from) * easeInOut(t);
      if (t < 1) {
        frame = requestAnimationFrame(move);
        return;
      }
      gliding = false;
      if (lastPass) stop();
      else done();
    };
    frame = requestAnimationFrame(move);
  };
  const step = (): void => {
    const from = list.scrollTop;
    const aim = lastPass ? null : pass();
    if (!aim) return stop();
    if (underWay.get(list) !== stop) {
      stopGlide(list);
      underWay.set(list, stop);
    }
    if (!animates) {
      list.scrollTop = aim.top;
      return stop();
    }
    if (aim.glide) glide(aim.top, () => settle(from));
    else {
      list.scrollTop = aim.top;
      settle(from);
    }
  };
  step();
  return letGo;
}
