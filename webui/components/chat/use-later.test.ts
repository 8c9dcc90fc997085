import { renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useLater } from './use-later';

afterEach(() => vi.useRealTimers());

describe('useLater', () => {
  it('runs each callback after its delay while mounted, and none once unmounted', () => {
    vi.useFakeTimers();
    const runs: string[] = [];
    const { result, rerender, unmount } = renderHook(() => useLater());
    const later = result.current;
    later(50, () => runs.push('first'));
    later(200, () => runs.push('second'));
    rerender();
    expect(result.current).toBe(later);
    vi.advanceTimersByTime(100);
    expect(runs).toEqual(['first']);
    unmount();
    vi.advanceTimersByTime(500);
    expect(runs).toEqual(['first']);
  });
});
