import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ERROR_TOAST_MS, SUCCESS_TOAST_MS, toast, useToastStore } from '../../src/services/toast';

describe('toasts', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    toast.dismiss();
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ['success', () => toast.success('saved'), SUCCESS_TOAST_MS, 2600],
    ['error', () => toast.error('failed'), ERROR_TOAST_MS, 5000],
  ])('a %s toast stays its own time', (_kind, show, duration, ms) => {
    expect(duration).toBe(ms);
    show();
    expect(useToastStore.getState().current?.duration).toBe(ms);
    vi.advanceTimersByTime(ms - 1);
    expect(useToastStore.getState().current).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(useToastStore.getState().current).toBeNull();
  });

  it('a second toast replaces the first and gets its own full duration', () => {
    const first = toast.error('first');
    vi.advanceTimersByTime(4000);
    const second = toast.success('second');
    expect(second).toBe(first + 1);
    expect(useToastStore.getState().current).toMatchObject({ id: second, kind: 'success', message: 'second' });
    vi.advanceTimersByTime(1500); // the first one's timer would have ended here
    expect(useToastStore.getState().current?.id).toBe(second);
    vi.advanceTimersByTime(1100);
    expect(useToastStore.getState().current).toBeNull();
  });

  it('dismiss clears at once', () => {
    toast.success('x');
    toast.dismiss();
    expect(useToastStore.getState().current).toBeNull();
  });
});
