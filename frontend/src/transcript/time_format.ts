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

// Formatters are costly to build: one per locale, form and time zone.
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(locale: string, withYear: boolean): Intl.DateTimeFormat {
  const key = `${locale}|${withYear}|${new Date(0).getTimezoneOffset()}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, {
      year: withYear ? 'numeric' : undefined,
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
    });
    formatters.set(key, f);
  }
  return f;
}

/** Month, day, hour and minute, two digits each, in the UI language. */
export function completionTimeShort(ms: number, locale: string): string {
  return formatter(locale, false).format(new Date(ms));
}

/** Year, month, day, hour and minute (all but the year two digits) in the UI language. */
export function completionTimeFull(ms: number, locale: string): string {
  return formatter(locale, true).format(new Date(ms));
}

/** A recording's elapsed time: "mm:ss", with unpadded hours in front from one hour on. */
export function elapsedText(ms: number): string {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const clock = `${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
  return total >= 3600 ? `${Math.floor(total / 3600)}:${clock}` : clock;
}
