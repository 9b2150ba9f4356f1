// Submitting media paths from the open dialog or a drop. One submission at a time: the guard
// is set synchronously, so a second start before the first has finished is ignored.
import { useEffect, useMemo, useState } from 'react';
import { i18n } from '../i18n/instance';
import { errorText, invokeCommand } from '../services/command';
import { openFileDialog } from '../services/platform';
import { toast } from '../services/toast';

export const SUPPORTED_EXTENSIONS = [
  'wav', 'mp3', 'flac', 'aac', 'm4a', 'm4b', 'ogg', 'opus', 'mka', 'wma', 'amr', 'awb', 'aif', 'aiff', 'aifc',
  'caf', 'mp4', 'm4v', 'mov', 'mkv', 'webm', 'avi', 'flv', '3gp', 'ts', 'mts', 'm2ts', 'mpg', 'mpeg', 'vob',
] as const;

export class ImportController {
  private guard = false;
  private listeners = new Set<(submitting: boolean) => void>();

  constructor(private readonly onSubmitted: () => void) {}

  get isSubmitting(): boolean {
    return this.guard;
  }

  subscribe(fn: (submitting: boolean) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private setGuard(on: boolean): void {
    this.guard = on;
    for (const fn of this.listeners) fn(on);
  }

  /** Submits the paths that `obtain` yields (none: nothing is sent). */
  private async submit(obtain: () => Promise<string[]>): Promise<void> {
    if (this.guard) return;
    this.setGuard(true);
    try {
      const paths = await obtain();
      if (paths.length === 0) return;
      await invokeCommand('import_media', { paths });
      this.onSubmitted();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      this.setGuard(false);
    }
  }

  start(paths: readonly string[]): Promise<void> {
    return this.submit(async () => [...paths]);
  }

  pick(): Promise<void> {
    return this.submit(async () => {
      const picked = await openFileDialog({
        title: i18n.t('import.dialogTitle', { ns: 'transcription' }),
        multiple: true,
        filters: [{ name: i18n.t('import.filterName', { ns: 'transcription' }), extensions: [...SUPPORTED_EXTENSIONS] }],
      });
      if (picked === null || picked === undefined) return [];
      return Array.isArray(picked) ? picked : [picked];
    });
  }
}

/** A controller for this component; `onSubmitted` runs after a successful import. */
export function useImportController(onSubmitted: () => void): { controller: ImportController; isSubmitting: boolean } {
  const [latest] = useState(() => ({ fn: onSubmitted }));
  latest.fn = onSubmitted;
  const controller = useMemo(() => new ImportController(() => latest.fn()), [latest]);
  const [isSubmitting, setSubmitting] = useState(false);
  useEffect(() => controller.subscribe(setSubmitting), [controller]);
  return { controller, isSubmitting };
}
