import { useEffect, useRef } from 'react';
import { addEventHandler } from '../bridge/bridge';

export const APP_EVENTS = {
  taskEvent: 'transcription://task-event',
  gpuFallback: 'transcription://gpu-fallback',
  modelDownload: 'model://download-event',
  modelStateChanged: 'model://state-changed',
  recording: 'recording://event',
  exitRequested: 'recording://exit-requested',
  aiContentChanged: 'ai-content://changed',
  windowResized: 'window://resized',
  /** Names a dialog or a drop handed over that the shell left out (not UTF-8), escaped. */
  pathsRefused: 'window://paths-refused',
} as const;

export type Unsubscribe = () => void;

/** Subscribes to a backend event; resolves with the function that ends the subscription. */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<Unsubscribe> {
  return addEventHandler(event, (p) => handler(p as T));
}

/**
 * Subscribes while the component is mounted. If the component goes away before the
 * subscription exists, it is ended as soon as it does; the handler never runs afterwards.
 */
export function useEventListener<T = unknown>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let active = true;
    let unsubscribe: Unsubscribe | null = null;
    listen<T>(event, (p) => {
      if (active) latest.current(p);
    }).then((u) => {
      if (active) unsubscribe = u;
      else u();
    });
    return () => {
      active = false;
      unsubscribe?.();
    };
  }, [event]);
}
