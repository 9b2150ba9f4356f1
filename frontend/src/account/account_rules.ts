// The sign-in page's pure rules: input checks, the recent e-mails, the display name and the
// usage texts.

/** Characters allowed around "@" and the dot: anything but white space and "@". */
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/u;
const CODE = /^[0-9]{6}$/;

export function isValidEmail(text: string): boolean {
  return EMAIL.test(text.trim());
}

export function isValidCode(text: string): boolean {
  return CODE.test(text.trim());
}

export const RECENT_EMAILS_KEY = 'recentLoginEmails';
export const RECENT_EMAILS_MAX = 5;

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The stored recent e-mails, newest first; anything unreadable reads as none. */
export function readRecentEmails(): string[] {
  let raw: string | null;
  try {
    raw = storage()?.getItem(RECENT_EMAILS_KEY) ?? null;
  } catch {
    return [];
  }
  if (raw === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.filter((e): e is string => typeof e === 'string').slice(0, RECENT_EMAILS_MAX);
}

/** Puts `email` first, drops its other copies, keeps five; a failed write is ignored. */
export function rememberEmail(email: string): string[] {
  const next = [email, ...readRecentEmails().filter((e) => e !== email)].slice(0, RECENT_EMAILS_MAX);
  try {
    storage()?.setItem(RECENT_EMAILS_KEY, JSON.stringify(next));
  } catch {
    // Only a convenience: the sign-in itself succeeded.
  }
  return next;
}

/** The fields of the cached profile the page reads. */
export interface CachedUserInfo {
  id?: string | null;
  email?: string | null;
  nickname?: string | null;
}

export type DisplayName = { text: string } | { key: 'profile.wechatUser' | 'profile.signedIn' };

/** The e-mail; else the nickname of a known profile, else "WeChat user"; without a profile "Signed in". */
export function displayName(user: CachedUserInfo | null): DisplayName {
  if (user?.email) return { text: user.email };
  if (user) return user.nickname ? { text: user.nickname } : { key: 'profile.wechatUser' };
  return { key: 'profile.signedIn' };
}

export type DurationText =
  | { key: 'duration.daysHours'; d: number; h: number }
  | { key: 'duration.days'; d: number }
  | { key: 'duration.hoursMinutes'; h: number; m: number }
  | { key: 'duration.hours'; h: number }
  | { key: 'duration.minutes'; m: number }
  | { key: 'duration.seconds'; s: number };

/** Days and hours, else hours and minutes, else minutes, else seconds; zero parts left out. */
export function durationParts(ms: number): DurationText {
  const safe = Number.isFinite(ms) && ms > 0 ? ms : 0;
  const seconds = Math.floor(safe / 1000);
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  const days = Math.floor(hours / 24);
  if (days >= 1) {
    const h = hours - days * 24;
    return h !== 0 ? { key: 'duration.daysHours', d: days, h } : { key: 'duration.days', d: days };
  }
  if (hours >= 1) {
    const m = minutes - hours * 60;
    return m !== 0 ? { key: 'duration.hoursMinutes', h: hours, m } : { key: 'duration.hours', h: hours };
  }
  if (minutes >= 1) return { key: 'duration.minutes', m: minutes };
  return { key: 'duration.seconds', s: seconds };
}
