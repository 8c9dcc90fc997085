import { MAX_SIDEBAR_WIDTH, MIN_SIDEBAR_WIDTH, NARROW_SIDEBAR_WIDTH } from '@/store/constants';

/** A stored width below the wide minimum shows the narrow, icons-only sidebar. */
export function isNarrowSidebar(storedWidth: number): boolean {
  return storedWidth < MIN_SIDEBAR_WIDTH;
}

/** Value of `--sidebar-width` for a stored width. */
export function shownSidebarWidth(storedWidth: number, narrowWindow: boolean): string {
  if (narrowWindow) return '100vw';
  if (isNarrowSidebar(storedWidth)) return `${NARROW_SIDEBAR_WIDTH}px`;
  return `${Math.min(MAX_SIDEBAR_WIDTH, storedWidth)}px`;
}

/** Width to store while the handle is dragged `dx` pixels from where it was pressed: narrow or wide, nothing between. */
export function draggedWidth(startWidth: number, dx: number): number {
  const width = Math.min(MAX_SIDEBAR_WIDTH, startWidth + dx);
  return width < MIN_SIDEBAR_WIDTH ? NARROW_SIDEBAR_WIDTH : width;
}
