import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useChatStore } from '@/store/chat';
import { EDIT_QUIET_MS, MAX_EDIT_HOLD_MS, useStoreRenders } from './use-store-renders';

/** A store change, as a streamed update makes one. */
const storeChange = () => act(() => useChatStore.setState({ lastUpdateTime: Date.now() }));
const edit = () => act(() => void window.dispatchEvent(new Event('input')));
const wait = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

describe('useStoreRenders', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'Date', 'performance'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('renders a store change at once when nobody types', () => {
    const { result } = renderHook(() => useStoreRenders());
    const before = result.current[0];
    storeChange();
    expect(result.current[0]).toBe(before + 1);
  });

  it('holds a store change until the typing pauses', () => {
    const { result } = renderHook(() => useStoreRenders());
    const before = result.current[0];
    edit();
    wait(50);
    storeChange();
    expect(result.current[0]).toBe(before);
    wait(EDIT_QUIET_MS - 51);
    expect(result.current[0]).toBe(before);
    wait(1);
    expect(result.current[0]).toBe(before + 1);
  });

  it('draws the stream right after a key\'s frame once typing has held it for a second', () => {
    const { result } = renderHook(() => useStoreRenders());
    const before = result.current[0];
    edit();
    storeChange();
    for (let at = 50; at < MAX_EDIT_HOLD_MS; at += 50) {
      wait(50);
      edit();
      storeChange();
    }
    wait(40);
    expect(result.current[0]).toBe(before);
    wait(10);
    edit();
    expect(result.current[0]).toBe(before);
    wait(20);
    expect(result.current[0]).toBe(before + 1);
  });
});
