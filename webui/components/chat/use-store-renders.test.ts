import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useChatStore } from '@/store/chat';
import { EDIT_QUIET_MS, useStoreRenders } from './use-store-renders';

/** A store change, as a streamed update makes one. */
const storeChange = () => act(() => useChatStore.setState({ lastUpdateTime: Date.now() }));
const edit = () => act(() => void window.dispatchEvent(new Event('input')));
const wait = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

describe('useStoreRenders', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date', 'performance'] });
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

  it('keeps holding for as long as the typing goes on without a pause', () => {
    const { result } = renderHook(() => useStoreRenders());
    const before = result.current[0];
    for (let at = 0; at < 3000; at += 100) {
      edit();
      storeChange();
      wait(100);
    }
    expect(result.current[0]).toBe(before);
    wait(EDIT_QUIET_MS - 100);
    expect(result.current[0]).toBe(before + 1);
  });

  it('lets a change through while a waiting indicator is on the page', () => {
    const dots = document.body.appendChild(document.createElement('span'));
    dots.setAttribute('data-waiting', '');
    try {
      const { result } = renderHook(() => useStoreRenders());
      const before = result.current[0];
      edit();
      storeChange();
      expect(result.current[0]).toBe(before + 1);
    } finally {
      dots.remove();
    }
  });
});
