// Generated documents are untrusted: a link survives only as a plain web address.

const WEB_PREFIX = /^https?:\/\//i;
// Controls, space and DEL: such a target is refused rather than cleaned up.
const FORBIDDEN = /[\u0000-\u0020\u007f]/;

/** The normalised http(s) address of a link target, or null when it must not be linked. */
export function checkedLink(target: string): string | null {
  if (!WEB_PREFIX.test(target) || FORBIDDEN.test(target)) return null;
  let url: URL;
  try {
    url = new URL(target);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (url.username !== '' || url.password !== '') return null;
  return url.href;
}

/** The renderer's URL hook: link targets are checked, every other URL attribute is removed. */
export function untrustedUrlTransform(value: string, key: string): string | undefined {
  if (key !== 'href') return undefined;
  return checkedLink(value) ?? undefined;
}
