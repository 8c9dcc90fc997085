import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { leadingTrailingDebounce } from './debounce';

describe('leadingTrailingDebounce', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('runs on the first call and once after a burst with the last arguments', () => {
    const fn = vi.fn();
    const d = leadingTrailingDebounce(fn, 100);
    d(1);
    expect(fn).toHaveBeenCalledWith(1);
    d(2);
    vi.advanceTimersByTime(50);
    d(3);
    vi.advanceTimersByTime(99);
    expect(fn).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenLastCalledWith(3);
    expect(fn).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(500);
    expect(fn).toHaveBeenCalledTimes(2);
  });

  it('a lone call runs once; a later call is a new leading edge', () => {
    const fn = vi.fn();
    const d = leadingTrailingDebounce(fn, 100);
    d('a');
    vi.advanceTimersByTime(300);
    d('b');
    expect(fn.mock.calls).toEqual([['a'], ['b']]);
  });
});
