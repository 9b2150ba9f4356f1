import { create } from 'zustand';

export type ToastKind = 'success' | 'error';
export interface ToastState {
  id: number;
  kind: ToastKind;
  message: string;
  duration: number;
}

export const SUCCESS_TOAST_MS = 2600;
export const ERROR_TOAST_MS = 5000;

interface ToastStore {
  current: ToastState | null;
}

export const useToastStore = create<ToastStore>(() => ({ current: null }));

let counter = 0;
let timer: ReturnType<typeof setTimeout> | null = null;

function show(kind: ToastKind, message: string): number {
  counter += 1;
  const id = counter;
  const duration = kind === 'success' ? SUCCESS_TOAST_MS : ERROR_TOAST_MS;
  if (timer) clearTimeout(timer);
  // The replacing toast gets its own full duration.
  timer = setTimeout(() => {
    if (useToastStore.getState().current?.id === id) useToastStore.setState({ current: null });
    timer = null;
  }, duration);
  useToastStore.setState({ current: { id, kind, message, duration } });
  return id;
}

export const toast = {
  success: (text: string) => show('success', text),
  error: (text: string) => show('error', text),
  dismiss: () => {
    if (timer) clearTimeout(timer);
    timer = null;
    useToastStore.setState({ current: null });
  },
};
