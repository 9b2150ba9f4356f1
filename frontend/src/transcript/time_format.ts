// Times as the transcript pages show them.

const two = (n: number) => String(n).padStart(2, '0');

/** "mm:ss", or "hh:mm:ss" when `withHours`; minutes wrap at 60 only when hours are shown. */
export function formatClock(seconds: number, withHours: boolean): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const s = total % 60;
  const m = Math.floor(total / 60) % 60;
  const h = Math.floor(total / 3600);
  return withHours ? `${two(h)}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** A paragraph's start label; hours are shown when the transcript ends at or after one hour. */
export function timeLabel(ms: number, lastEndMs: number): string {
  return formatClock(ms / 1000, lastEndMs >= 3_600_000);
}

/** Duration of a recent result: "--:--" without a positive end; minutes not wrapped (75:00). */
export function durationText(endMs: number | null | undefined): string {
  if (endMs === null || endMs === undefined || !(endMs > 0)) return '--:--';
  const total = Math.floor(endMs / 1000);
  return `${two(Math.floor(total / 60))}:${two(total % 60)}`;
}

/** Month, day, hour and minute, two digits each, in the UI language. */
export function completionTimeShort(ms: number, locale: string): string {
  return new Intl.DateTimeFormat(locale, {
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  }).format(new Date(ms));
}

/** Year, month, day, hour and minute (all but the year two digits) in the UI language. */
export function completionTimeFull(ms: number, locale: string): string {
  return new Intl.DateTimeFormat(locale, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  }).format(new Date(ms));
}
