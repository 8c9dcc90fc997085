import { useCallback, useEffect, useMemo, useRef, type RefObject } from 'react';
import {
  OFFSET_AFTER_NEXT_PAGE,
  SMOOTH_FOLLOW_LIMIT,
  afterScroll,
  distanceToBottom,
  isAtBottom,
  offsetAfterPreviousPage,
  type FollowState,
} from './scroll';
import { useLater } from './use-later';

export interface ChatScroll {
  /** Checks after a render whether the list must be brought back to the bottom. */
  afterRender(): void;
  setAutoScroll(on: boolean): void;
  /** Next frame: auto-scroll on and straight to the bottom; drops a pending paging adjustment. */
  jumpToBottom(): void;
  /** 200 ms after new messages: follow them smoothly, unless the reader is far up the list or at its bottom. */
  followNewMessages(): void;
  /** Adjusts the offset 100 ms after a paging step; a newer step replaces a pending one. */
  afterPaging(direction: 'previous' | 'next'): void;
  onScroll(): void;
  onTouchStart(): void;
  onMouseDown(): void;
}

/**
 * The message list's scrolling rules. Auto-scroll and the bottom mark live in
 * a ref: they steer scrolling only and never need a render of their own.
 */
export function useChatScroll(
  listRef: RefObject<HTMLElement | null>,
  windowAtNewestPage: boolean,
  blurInput: () => void,
  /** Told whether new content arrived below a reader who scrolled up (and is not at the bottom yet). */
  onNewerBelow: (below: boolean) => void = () => {},
): ChatScroll {
  const follow = useRef<FollowState>({ autoScroll: true, bottomMark: 0 });
  const atNewest = useRef(windowAtNewestPage);
  const frames = useRef(new Set<number>());
  const pagingTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const forcedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const blurRef = useRef(blurInput);
  const later = useLater();
  const newerBelowRef = useRef(onNewerBelow);
  const lastHeight = useRef(0);

  useEffect(() => {
    atNewest.current = windowAtNewestPage;
    blurRef.current = blurInput;
    newerBelowRef.current = onNewerBelow;
  });

  useEffect(() => {
    const pendingFrames = frames.current;
    return () => {
      pendingFrames.forEach(cancelAnimationFrame);
      clearTimeout(pagingTimer.current);
      clearTimeout(forcedTimer.current);
    };
  }, []);


  const nextFrame = useCallback((run: () => void) => {
    const id = requestAnimationFrame(() => {
      frames.current.delete(id);
      run();
    });
    frames.current.add(id);
  }, []);

  return useMemo<ChatScroll>(
    () => ({
      afterRender() {
        const list = listRef.current;
        if (!list) return;
        const grew = list.scrollHeight > lastHeight.current;
        lastHeight.current = list.scrollHeight;
        if (!follow.current.autoScroll && grew && !isAtBottom(list)) newerBelowRef.current(true);
        if (!follow.current.autoScroll || isAtBottom(list)) return;
        clearTimeout(forcedTimer.current);
        forcedTimer.current = setTimeout(() => {
          const el = listRef.current;
          // A reader who scrolled up meanwhile stays where they went.
          if (!el || !follow.current.autoScroll) return;
          el.scrollTo({ top: el.scrollHeight, behavior: 'instant' });
          follow.current.autoScroll = true;
        }, 50);
      },
      setAutoScroll(on) {
        follow.current.autoScroll = on;
      },
      jumpToBottom() {
        // The jump replaces an older page's offset adjustment that has not run
        // yet; applied later, it would pull the list back up from the newest message.
        clearTimeout(pagingTimer.current);
        newerBelowRef.current(false);
        nextFrame(() => {
          const el = listRef.current;
          if (!el) {
            follow.current.autoScroll = true;
            return;
          }
          el.scrollTo({ top: el.scrollHeight, behavior: 'instant' });
          // The list now stands at the bottom of the newest page: a mark left
          // from a taller list must not read this position as scrolling up.
          follow.current = { autoScroll: true, bottomMark: el.scrollHeight - el.clientHeight };
        });
      },
      followNewMessages() {
        later(200, () => {
          const el = listRef.current;
          if (!el || distanceToBottom(el) >= SMOOTH_FOLLOW_LIMIT) return;
          // Already at the bottom there is nothing to scroll: asking for a frame (let alone a smooth
          // scroll to where the list stands) would set the browser drawing frames at the display's
          // pace for a while, and keys typed meanwhile would wait for those frames.
          if (isAtBottom(el)) {
            follow.current.autoScroll = true;
            return;
          }
          nextFrame(() => {
            follow.current.autoScroll = true;
            listRef.current?.scrollTo({ top: listRef.current.scrollHeight, behavior: 'smooth' });
          });
        });
      },
      afterPaging(direction) {
        clearTimeout(pagingTimer.current);
        pagingTimer.current = setTimeout(() => {
          const el = listRef.current;
          if (!el) return;
          el.scrollTop = direction === 'previous' ? offsetAfterPreviousPage(el) : OFFSET_AFTER_NEXT_PAGE;
        }, 100);
      },
      onScroll() {
        const el = listRef.current;
        if (!el) return;
        follow.current = afterScroll(el, follow.current, atNewest.current);
        if (isAtBottom(el)) newerBelowRef.current(false);
      },
      onTouchStart() {
        blurRef.current();
        follow.current.autoScroll = false;
      },
      onMouseDown() {
        blurRef.current();
      },
    }),
    [listRef, later, nextFrame],
  );
}
