/**
 * The paging window over a session's full message list (context messages
 * followed by the session's own messages). A window is the half-open range
 * [start, end) of full-list indices that the page loads and renders.
 *
 * A step back grows with the distance from the newest message; a step forward
 * covers about half of the remaining distance.
 */
export interface PageWindow {
  start: number;
  end: number;
}

function clampStart(x: number, n: number, p: number): number {
  return Math.max(0, Math.min(n - p, x));
}

/** The newest page: shown on entry and after every jump to the newest messages. */
export function newestWindow(n: number, p: number): PageWindow {
  return { start: clampStart(n - p, n, p), end: n };
}

/** The window after a click on " 上一页 ". */
export function previousWindow(w: PageWindow, n: number, p: number): PageWindow {
  const end = Math.max(w.start, p);
  const k = Math.trunc((n - w.start) / p);
  const start = clampStart(w.start - p * (k + 1), n, p);
  return { start, end };
}

/** The window after a click on " 下一页 ". */
export function nextWindow(w: PageWindow, n: number, p: number): PageWindow {
  const start = Math.max(0, Math.min(w.end, n - p));
  const r = (n - w.end) / p;
  const end = Math.min(n, w.end + p * Math.max(1, Math.trunc(r / 2) + 1));
  return { start, end };
}

/** Which of the list's fixed parts stand around the window. */
export function windowBars(w: PageWindow, n: number, p: number) {
  return {
    previous: w.start > 0,
    next: n - w.start > p,
    intro: w.start === 0,
  };
}

/** Whether the window starts within the newest page (bottom-mark rule of the scrolling). */
export function startsWithinNewestPage(w: PageWindow, n: number, p: number): boolean {
  return n - w.start <= p;
}
