// The recording page's source selector: the stored source, the devices on offer, and the
// value the select shows for them.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorMessage, errorText, invokeCommand } from '../services/command';
import { logWarn } from '../services/log';
import { toast } from '../services/toast';

export type RecordingSource =
  | { kind: 'microphone'; device: string | null }
  | { kind: 'systemAudio' }
  | { kind: 'microphoneAndSystemAudio' };

export interface RecordingSources {
  microphones: string[];
  systemAudio: boolean;
}

export const MICROPHONE_PREFIX = 'microphone:';

/** The select's value: a stored device that is not attached shows as the default microphone. */
export function shownSourceValue(source: RecordingSource, microphones: readonly string[]): string {
  if (source.kind !== 'microphone') return source.kind;
  return source.device !== null && microphones.includes(source.device)
    ? MICROPHONE_PREFIX + source.device
    : MICROPHONE_PREFIX;
}

/** The source a select value stands for. */
export function sourceOfValue(value: string): RecordingSource {
  if (value === 'systemAudio' || value === 'microphoneAndSystemAudio') return { kind: value };
  const device = value.startsWith(MICROPHONE_PREFIX) ? value.slice(MICROPHONE_PREFIX.length) : '';
  return { kind: 'microphone', device: device === '' ? null : device };
}

export function useRecordingSource() {
  const [source, setSource] = useState<RecordingSource>({ kind: 'microphone', device: null });
  const [sources, setSources] = useState<RecordingSources>({ microphones: [], systemAudio: true });
  const [reading, setReading] = useState(true);
  const [writing, setWriting] = useState(false);
  const writingRef = useRef(false);
  const mounted = useRef(true);

  const relist = useCallback(() => {
    invokeCommand<RecordingSources>('list_recording_sources')
      .then((list) => {
        if (mounted.current && list && Array.isArray(list.microphones)) setSources(list);
      })
      .catch((e) => logWarn('[recording][ui] list_sources_failed', { error: errorMessage(e) }));
  }, []);

  useEffect(() => {
    mounted.current = true;
    invokeCommand<RecordingSource>('get_recording_source')
      .then((stored) => mounted.current && setSource(stored))
      .catch((e) => toast.error(errorText(e)))
      .finally(() => mounted.current && setReading(false));
    relist();
    return () => {
      mounted.current = false;
    };
  }, [relist]);

  const choose = useCallback((value: string) => {
    if (writingRef.current) return;
    writingRef.current = true;
    setWriting(true);
    invokeCommand<RecordingSource>('set_recording_source', { source: sourceOfValue(value) })
      .then((stored) => mounted.current && setSource(stored))
      .catch((e) => toast.error(errorText(e)))
      .finally(() => {
        writingRef.current = false;
        if (mounted.current) setWriting(false);
      });
  }, []);

  return { value: shownSourceValue(source, sources.microphones), sources, busy: reading || writing, choose, relist };
}
