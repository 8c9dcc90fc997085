import { startTransition, useCallback, useEffect, useRef, useState } from 'react';
import { useChatStore } from '@/store/chat';

const MAX_RENDER_PAUSE_MS = 300;
/** While the user types, a render waits until this long after the last edit... */
export const EDIT_QUIET_MS = 150;
/** ...or, once it has waited this long, for the frame that draws the next edit to be done. */
export const MAX_EDIT_HOLD_MS = 1000;

interface RenderState {
  inFlight: boolean;
  dirty: boolean;
  startedAt: number;
  lastEditAt: number;
  /** When the render now held back for typing was first asked for. */
  heldSince: number | null;
  holdTimer: ReturnType<typeof setTimeout> | null;
}

/**
 * Re-renders the page after store changes as an interruptible transition,
 * one at a time: while a render is under way, further changes are folded into
 * the next one, which starts after a pause as long as the last render took.
 * While the user types into a field, renders wait for a pause in the typing:
 * the browser then draws each key in a frame of its own at once instead of in
 * the next frame of a running stream. Typing that goes on for a second gets
 * the page drawn right after a key's frame, the moment the next key is
 * furthest away. Keys that edit nothing (Enter sending the draft, arrows) hold
 * nothing back.
 * A reply streaming at many updates per second thus never keeps the input
 * from answering keystrokes, and the page shows the newest text as often as
 * the machine can comfortably draw it. The store changes sessions and
 * messages in place, so the page reads them afresh at each render.
 */
export function useStoreRenders(): [number, () => void] {
  const [tick, setTick] = useState(0);
  const state = useRef<RenderState>({ inFlight: false, dirty: false, startedAt: 0, lastEditAt: -Infinity, heldSince: null, holdTimer: null });
  const render = useCallback(() => {
    const s = state.current;
    if (s.holdTimer !== null) clearTimeout(s.holdTimer);
    s.holdTimer = null;
    s.heldSince = null;
    s.inFlight = true;
    s.startedAt = performance.now();
    startTransition(() => setTick((t) => t + 1));
  }, []);
  const request = useCallback(() => {
    const s = state.current;
    if (s.inFlight) {
      s.dirty = true;
      return;
    }
    if (s.holdTimer !== null) return;
    const now = performance.now();
    const quietAt = s.lastEditAt + EDIT_QUIET_MS;
    if (now < quietAt) {
      s.heldSince ??= now;
      s.holdTimer = setTimeout(() => {
        s.holdTimer = null;
        request();
      }, quietAt - now);
      return;
    }
    render();
  }, [render]);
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
    let frame = 0;
    let afterFrame: ReturnType<typeof setTimeout> | null = null;
    const onEdit = () => {
      const now = performance.now();
      s.lastEditAt = now;
      if (s.heldSince === null || now - s.heldSince < MAX_EDIT_HOLD_MS || frame || afterFrame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        afterFrame = setTimeout(() => {
          afterFrame = null;
          if (s.heldSince !== null) render();
        }, 0);
      });
    };
    window.addEventListener('input', onEdit, true);
    return () => {
      window.removeEventListener('input', onEdit, true);
      cancelAnimationFrame(frame);
      if (afterFrame !== null) clearTimeout(afterFrame);
      if (s.holdTimer !== null) clearTimeout(s.holdTimer);
      s.holdTimer = null;
    };
  }, [render]);
  return [tick, request];
}
