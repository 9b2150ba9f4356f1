// A transcription setting shown on the import page: read once, written through its setter,
// whose answer becomes the shown value.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invokeCommand } from '../services/command';
import { toast } from '../services/toast';

export interface SettingControl<T> {
  value: T;
  ready: boolean;
  update(next: T): void;
}

export function useSettingControl<T>(read: string, write: string, argKey: string, initial: T): SettingControl<T> {
  const [value, setValue] = useState<T>(initial);
  const [loaded, setLoaded] = useState(false);
  const [pending, setPending] = useState(false);
  const busy = useRef(false);
  const loadedRef = useRef(false);

  useEffect(() => {
    let alive = true;
    invokeCommand<T>(read)
      .then((v) => {
        if (!alive) return;
        setValue(v);
        loadedRef.current = true;
        setLoaded(true);
      })
      .catch((e) => alive && toast.error(errorText(e)));
    return () => {
      alive = false;
    };
  }, [read]);

  const update = useCallback(
    (next: T) => {
      if (!loadedRef.current || busy.current) return;
      busy.current = true;
      setPending(true);
      invokeCommand<T>(write, { [argKey]: next })
        .then((stored) => setValue(stored))
        .catch((e) => toast.error(errorText(e)))
        .finally(() => {
          busy.current = false;
          setPending(false);
        });
    },
    [write, argKey],
  );

  return { value, ready: loaded && !pending, update };
}
