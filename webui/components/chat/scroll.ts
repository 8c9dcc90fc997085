/**
 * Scrolling rules of the message list. The list follows the newest content
 * while auto-scroll is on; the user turns it off by scrolling up (above the
 * bottom mark) or touching the list, and back on by reaching the bottom of
 * the newest page.
 */
export interface ScrollMetrics {
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
}

export function isAtBottom(m: ScrollMetrics): boolean {
  return Math.abs(m.scrollHeight - (m.scrollTop + m.clientHeight)) <= 1;
}

/** Distance still to scroll; smooth follow runs only when it is under 1000 px. */
export function distanceToBottom(m: ScrollMetrics): number {
  return m.scrollHeight - m.clientHeight - m.scrollTop;
}

export const SMOOTH_FOLLOW_LIMIT = 1000;

export interface FollowState {
  autoScroll: boolean;
  /** Scroll offset at which the list last reached the bottom of the newest page. */
  bottomMark: number;
}

/** The follow state after a scroll event; unchanged when no rule applies. */
export function afterScroll(m: ScrollMetrics, state: FollowState, windowAtNewestPage: boolean): FollowState {
  // Checked first: a list whose content became shorter is moved up by the browser, to a bottom below
  // the mark. That is no reader scrolling up, and it must not stop the list following.
  if (isAtBottom(m) && windowAtNewestPage) return { autoScroll: true, bottomMark: m.scrollHeight - m.clientHeight };
  if (m.scrollTop < state.bottomMark && !isAtBottom(m)) return { autoScroll: false, bottomMark: 0 };
  return state;
}

/** Scroll offset after a step to the previous page: near the bottom of the older messages. */
export function offsetAfterPreviousPage(m: ScrollMetrics): number {
  return Math.max(0, m.scrollHeight - m.clientHeight - 40);
}

/** Scroll offset after a step to the next page: just below the " 上一页 " bar. */
export const OFFSET_AFTER_NEXT_PAGE = 40;
