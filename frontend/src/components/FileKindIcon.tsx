import { i18n } from '../i18n/instance';
import type { FileKind } from '../transcript/types';

// Lists show hundreds of these: each is one element whose drawing is a mask in the stylesheet
// (`.file-kind-icon`), in the current text colour. The label comes straight from the
// translations, without a subscription per icon (the list re-renders on a language change), or
// from the caller that has worked it out once for all its rows.
export function FileKindIcon({ kind, label }: { kind: FileKind; label?: string }) {
  const text = label ?? i18n.t(`kind.${kind === 'video' ? 'video' : 'audio'}`, { ns: 'tasks' });
  return <span role="img" aria-label={text} data-kind={kind} className="file-kind-icon text-tk-muted" />;
}
