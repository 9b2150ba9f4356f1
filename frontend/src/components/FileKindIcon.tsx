import { i18n } from '../i18n/instance';
import type { FileKind } from '../transcript/types';

// Lists show hundreds of these: the label comes straight from the translations, without a
// subscription per icon (the list re-renders on a language change).
export function FileKindIcon({ kind }: { kind: FileKind }) {
  const t = (key: string) => i18n.t(key, { ns: 'tasks' });
  return (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="1.8"
      strokeLinecap="round" strokeLinejoin="round" role="img" aria-label={t(`kind.${kind === 'video' ? 'video' : 'audio'}`)}
      data-kind={kind} className="shrink-0 text-tk-muted">
      {kind === 'video' ? (
        <><rect x="3" y="6" width="13" height="12" rx="2" /><path d="M16 10l5-3v10l-5-3z" /></>
      ) : (
        <><path d="M9 18V6l10-2v12" /><circle cx="6.5" cy="18" r="2.5" /><circle cx="16.5" cy="16" r="2.5" /></>
      )}
    </svg>
  );
}
