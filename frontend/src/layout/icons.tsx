// Small line icons drawn with the current text colour.
import type { ReactNode } from 'react';

function Icon({ children }: { children: ReactNode }) {
  return (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="1.8"
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

export const icons = {
  plus: <Icon><path d="M12 5v14M5 12h14" /></Icon>,
  tasks: <Icon><path d="M4 6h16M4 12h16M4 18h10" /></Icon>,
  history: <Icon><circle cx="12" cy="12" r="8" /><path d="M12 8v4l3 2" /></Icon>,
  recording: <Icon><rect x="9" y="3" width="6" height="11" rx="3" /><path d="M5 11a7 7 0 0 0 14 0M12 18v3" /></Icon>,
  mcp: <Icon><path d="M8 8l-4 4 4 4M16 8l4 4-4 4M13 5l-2 14" /></Icon>,
  settings: <Icon><circle cx="12" cy="12" r="3" /><path d="M12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1" /></Icon>,
  profile: <Icon><circle cx="12" cy="8" r="4" /><path d="M4 21a8 8 0 0 1 16 0" /></Icon>,
  sidebar: <Icon><rect x="3" y="4" width="18" height="16" rx="2" /><path d="M9 4v16" /></Icon>,
  minimize: <Icon><path d="M5 12h14" /></Icon>,
  maximize: <Icon><rect x="5" y="5" width="14" height="14" rx="1" /></Icon>,
  restore: <Icon><rect x="5" y="8" width="11" height="11" rx="1" /><path d="M8 8V5h11v11h-3" /></Icon>,
  close: <Icon><path d="M6 6l12 12M18 6L6 18" /></Icon>,
  chevron: <Icon><path d="M9 6l6 6-6 6" /></Icon>,
  back: <Icon><path d="M15 6l-6 6 6 6" /></Icon>,
  folder: <Icon><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" /></Icon>,
  alert: <Icon><path d="M12 4l9 16H3z" /><path d="M12 10v4M12 17v.5" /></Icon>,
  check: <Icon><path d="M5 12l5 5 9-10" /></Icon>,
  pencil: <Icon><path d="M4 20h4L19 9l-4-4L4 16z" /><path d="M13 7l4 4" /></Icon>,
  trash: <Icon><path d="M4 7h16M10 11v6M14 11v6M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12M9 7V4h6v3" /></Icon>,
};
