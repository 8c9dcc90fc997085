import { startTransition, useCallback, useEffect, useRef, useState } from 'react';
import { useChatStore } from '@/store/chat';

const MAX_RENDER_PAUSE_MS = 300;
/** While the user types, a render waits until this long after the last edit. */
export const EDIT_QUIET_MS = 150;
/** Marks an indicator that animates until content arrives (see `ThreeDots`). */
export const WAITING_SELECTOR = '[data-waiting]';

interface RenderState {
  inFlight: boolean;
  dirty: boolean;
  startedAt: number;
  lastEditAt: number;
  holdTimer: ReturnType<typeof setTimeout> | null;
}

/**
 * Re-renders the page after store changes as an interruptible transition,
 * one at a time: while a render is under way, further changes are folded into
 * the next one, which starts after a pause as long as the last render took.
 * While the user types into a field, renders wait for a pause in the typing:
 * the browser then draws each key in a frame of its own at once instead of in
 * the next frame of a running stream. Even brisk typing leaves such pauses
 * between words. Keys that edit nothing (Enter sending the draft, arrows) hold
 * nothing back, and neither does a waiting indicator on the page: its
 * animation draws a frame at every refresh, which the keys wait for, until the
 * render that brings the first words replaces it.
 * A reply streaming at many updates per second thus never keeps the input
 * from answering keystrokes, and the page shows the newest text as often as
 * the machine can comfortably draw it. A session is changed in place (a
 * message's change is published as a fresh copy, `publishMessage` in
 * store/chat.ts), so the page reads the session afresh at each render.
 */
export function useStoreRenders(): [number, () => void] {
  const [tick, setTick] = useState(0);
  const state = useRef<RenderState>({ inFlight: false, dirty: false, startedAt: 0, lastEditAt: -Infinity, holdTimer: null });
  const request = useCallback(() => {
    const s = state.current;
    if (s.inFlight) {
      s.dirty = true;
      return;
    }
    if (s.holdTimer !== null) return;
    const now = performance.now();
    const quietAt = s.lastEditAt + EDIT_QUIET_MS;
    if (now < quietAt && document.querySelector(WAITING_SELECTOR) === null) {
      s.holdTimer = setTimeout(() => {
        s.holdTimer = null;
        request();
      }, quietAt - now);
      return;
    }
    s.inFlight = true;
    s.startedAt = now;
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
  useEffect(() => {
    const s = state.current;
    const onEdit = () => {
      s.lastEditAt = performance.now();
    };
    window.addEventListener('input', onEdit, true);
    return () => {
      window.removeEventListener('input', onEdit, true);
      if (s.holdTimer !== null) clearTimeout(s.holdTimer);
      s.holdTimer = null;
    };
  }, []);
  return [tick, request];
}
