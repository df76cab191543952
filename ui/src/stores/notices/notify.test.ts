import { afterEach, describe, expect, it, vi } from 'vitest';
import { maxToasts, toast, toasts } from './notify';

describe('toasts', () => {
  afterEach(() => {
    vi.useRealTimers();
    toasts.value = [];
  });

  it('counts a repeated message on the one shown instead of stacking copies', () => {
    vi.useFakeTimers();
    for (let i = 0; i < 5; i++) toast('error', 'Could not connect: nothing answered.');
    toast('info', 'Buy 0.1 EURUSD sent');
    expect(toasts.value.map((t) => [t.text, t.count])).toEqual([
      ['Could not connect: nothing answered.', 5], ['Buy 0.1 EURUSD sent', 1]]);
  });

  it('shows at most a few at once, the newest last, and each goes after its time', () => {
    vi.useFakeTimers();
    for (let i = 0; i < 6; i++) toast('info', `message ${i}`);
    expect(toasts.value.map((t) => t.text)).toEqual(['message 3', 'message 4', 'message 5'].slice(-maxToasts));
    vi.advanceTimersByTime(4100);
    expect(toasts.value).toEqual([]);
  });

  it('keeps a repeated message for its full time from the last repeat', () => {
    vi.useFakeTimers();
    toast('error', 'again');
    vi.advanceTimersByTime(7000);
    toast('error', 'again');
    vi.advanceTimersByTime(7000);
    expect(toasts.value.map((t) => t.count)).toEqual([2]);
    vi.advanceTimersByTime(1100);
    expect(toasts.value).toEqual([]);
  });
});
