import { startTransition, useCallback, useEffect, useRef, useState } from 'react';
import { useChatStore } from '@/store/chat';

const MAX_RENDER_PAUSE_MS = 300;

/**
 * Re-renders the page after store changes as an interruptible transition,
 * one at a time: while a render is under way, further changes are folded into
 * the next one, which starts after a pause as long as the last render took.
 * A reply streaming at many updates per second thus never keeps the input
 * from answering keystrokes, and the page shows the newest text as often as
 * the machine can comfortably draw it. The store changes sessions and
 * messages in place, so the page reads them afresh at each render.
 */
export function useStoreRenders(): [number, () => void] {
  const [tick, setTick] = useState(0);
  const state = useRef({ inFlight: false, dirty: false, startedAt: 0 });
  const request = useCallback(() => {
    if (state.current.inFlight) {
      state.current.dirty = true;
      return;
    }
    state.current.inFlight = true;
    state.current.startedAt = performance.now();
    startTransition(() => setTick((t) => t + 1));
  }, []);
  useEffect(() => {
    state.current.inFlight = false;
    if (!state.current.dirty) return;
    state.current.dirty = false;
    // Leave the main thread to the user for as long as the last render took
    // (at most half the time goes to redrawing a fast stream).
    const pause = Math.min(MAX_RENDER_PAUSE_MS, performance.now() - state.current.startedAt);
    const id = setTimeout(request, pause);
    return () => clearTimeout(id);
  }, [tick, request]);
  useEffect(() => useChatStore.subscribe(request), [request]);
  return [tick, request];
}
