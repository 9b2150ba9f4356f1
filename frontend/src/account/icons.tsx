// The sign-in page's own marks, drawn in the current text colour unless said otherwise.
import type { ReactNode } from 'react';

function Line({ size = 20, children }: { size?: number; children: ReactNode }) {
  return (
    <svg viewBox="0 0 24 24" width={size} height={size} fill="none" stroke="currentColor" strokeWidth="1.8"
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

export const MailIcon = () => (
  <Line size={22}><rect x="3" y="5" width="18" height="14" rx="2" /><path d="M3 7l9 6 9-6" /></Line>
);
export const PersonIcon = ({ size = 32 }: { size?: number }) => (
  <Line size={size}><circle cx="12" cy="8" r="4" /><path d="M4 21a8 8 0 0 1 16 0" /></Line>
);
export const SignOutIcon = () => (
  <Line size={18}><path d="M15 4h3a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-3M10 17l5-5-5-5M15 12H4" /></Line>
);

/** Two speech bubbles, the WeChat mark, in its own green. */
export const WechatMark = ({ size = 22 }: { size?: number }) => (
  <svg viewBox="0 0 24 24" width={size} height={size} aria-hidden="true">
    <path fill="#07C160" d="M9.2 3.5C5 3.5 1.7 6.3 1.7 9.8c0 2 1.1 3.7 2.8 4.9l-.7 2.2 2.6-1.3c.9.3 1.9.4 2.8.4h.5a5.6 5.6 0 0 1-.2-1.5c0-3.4 3.2-6.1 7.2-6.1h.5C16.6 5.6 13.2 3.5 9.2 3.5z" />
    <path fill="#07C160" d="M22.3 14.4c0-2.8-2.8-5.1-6.1-5.1-3.4 0-6.1 2.3-6.1 5.1s2.7 5.1 6.1 5.1c.7 0 1.4-.1 2.1-.3l2 1.1-.5-1.8c1.5-1 2.5-2.5 2.5-4.1z" />
    <circle cx="6.7" cy="8.4" r=".9" fill="#fff" /><circle cx="11.6" cy="8.4" r=".9" fill="#fff" />
    <circle cx="14.2" cy="13.3" r=".75" fill="#fff" /><circle cx="18.2" cy="13.3" r=".75" fill="#fff" />
  </svg>
);
