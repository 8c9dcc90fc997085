import { useCallback, useRef, type PointerEvent as ReactPointerEvent } from 'react';
import { useAppConfig } from '@/store/config';
import { DEFAULT_SIDEBAR_WIDTH, NARROW_SIDEBAR_WIDTH } from '@/store/constants';
import { draggedWidth, isNarrowSidebar } from './sidebar-width';

/** Pointer moves are followed at most this often. */
const MOVE_INTERVAL_MS = 20;
/** A press shorter than this is a click on the handle. */
const CLICK_MS = 300;
/** On the body while the handle is held: no text is selected and the resize cursor stays. */
const DRAGGING_CLASS = 'sidebar-dragging';

function storeWidth(width: number) {
  if (useAppConfig.getState().sidebarWidth === width) return;
  useAppConfig.getState().update((config) => {
    config.sidebarWidth = width;
  });
}

/** The handle's pointer-down handler: dragging makes the sidebar narrow or wide, a click makes it narrow. */
export function useSidebarDrag() {
  const dragging = useRef(false);
  return useCallback((down: ReactPointerEvent<HTMLElement>) => {
    if (dragging.current) return;
    dragging.current = true;
    // A drag across the chat would otherwise select the messages it passes over.
    down.preventDefault();
    document.body.classList.add(DRAGGING_CLASS);
    const startX = down.clientX;
    const startWidth = useAppConfig.getState().sidebarWidth;
    const startTime = Date.now();
    let lastApplied = 0;
    let pendingX: number | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;

    const apply = () => {
      timer = undefined;
      if (pendingX === null) return;
      lastApplied = Date.now();
      storeWidth(draggedWidth(startWidth, pendingX - startX));
      pendingX = null;
    };
    // Throttled, but the last position is always applied.
    const onMove = (move: PointerEvent) => {
      pendingX = move.clientX;
      if (timer !== undefined) return;
      const wait = MOVE_INTERVAL_MS - (Date.now() - lastApplied);
      if (wait <= 0) apply();
      else timer = setTimeout(apply, wait);
    };
    const onUp = () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
      window.removeEventListener('pointercancel', onUp);
      clearTimeout(timer);
      dragging.current = false;
      document.body.classList.remove(DRAGGING_CLASS);
      if (Date.now() - startTime < CLICK_MS) {
        storeWidth(isNarrowSidebar(startWidth) ? DEFAULT_SIDEBAR_WIDTH : NARROW_SIDEBAR_WIDTH);
      } else {
        apply();
      }
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    window.addEventListener('pointercancel', onUp);
  }, []);
}
