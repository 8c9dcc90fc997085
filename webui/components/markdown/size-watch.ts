/**
 * One ResizeObserver for every element of the renderer that waits for its laid-out size: a long reply has
 * hundreds of piece boxes and code blocks, and one observer is cheaper to set up than one each. Sizes are
 * delivered after the browser's own layout, so nothing is measured at commit.
 */
type SizeListener = (entry: ResizeObserverEntry) => void;

const listeners = new Map<Element, SizeListener>();
let observer: ResizeObserver | null = null;

/** Whether sizes can be watched here (not in a page without layout, such as tests under jsdom). */
export const canWatchSize = () => typeof ResizeObserver !== 'undefined';

/** Calls `listener` with `element`'s size after each layout that changed it; returns the unwatch. */
export function watchSize(element: Element, listener: SizeListener): () => void {
  observer ??= new ResizeObserver((entries) => {
    for (const entry of entries) listeners.get(entry.target)?.(entry);
  });
  listeners.set(element, listener);
  observer.observe(element);
  return () => {
    listeners.delete(element);
    observer?.unobserve(element);
  };
}
