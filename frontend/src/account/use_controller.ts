import { useEffect, useState, useSyncExternalStore } from 'react';

interface Observable<S> {
  snapshot: () => S;
  subscribe: (listener: () => void) => () => void;
}

/**
 * A controller owned by one mounted component: made when it mounts, ended when it goes
 * (a remount makes a new one, so an ended controller is never reused).
 */
export function useController<T>(make: () => T, end: (c: T) => void): T | null {
  const [controller, setController] = useState<T | null>(null);
  useEffect(() => {
    const c = make();
    setController(() => c);
    return () => end(c);
    // made once per mount
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return controller;
}

const noSubscription = () => () => undefined;

/** The controller's state, or `initial` until it exists. */
export function useSnapshot<S>(controller: Observable<S> | null, initial: S): S {
  return useSyncExternalStore(
    controller ? controller.subscribe : noSubscription,
    controller ? controller.snapshot : () => initial,
  );
}
