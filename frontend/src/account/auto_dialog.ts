// The WeChat dialog the page opens by itself: at most until it was closed once in this run.
export const autoDialogMark = { closed: false };

/** Decided once per visit of the page, when the first account read has settled. */
export function shouldOpenAutomatically(loggedIn: boolean, recentEmails: readonly string[]): boolean {
  return !loggedIn && recentEmails.length === 0 && !autoDialogMark.closed;
}

export function markAutoDialogClosed(): void {
  autoDialogMark.closed = true;
}
