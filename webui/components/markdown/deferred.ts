/**
 * Drawing order of a long text. The pieces that the reader sees first are drawn at once; the others stand in
 * as blocks of about their height and are drawn when they come near the screen or when the page is idle, so
 * opening a long reply costs about as much as opening a short one. A very long text is never drawn whole: its
 * pieces are drawn only near the screen and go back to stand-ins when they are far from it, so its cost
 * follows what has been scrolled through and its elements what is near the screen. While pieces above the
 * visible part of a scrolling list change height, the visible part is kept where it was.
 */
import { createContext, startTransition } from 'react';

/** Which end of a text is seen first: it is drawn at once. "all" draws the whole text at once. */
export type PaintOrder = 'start' | 'end' | 'all';

export const PaintOrderContext = createContext<PaintOrder>('all');

/** Characters of a text part drawn at once from the end that is seen first: more than a screenful. */
export const FIRST_PAINT_CHARS = 2000;
/** Characters drawn per idle slice. */
const IDLE_SLICE_CHARS = 2500;
/** Pieces this close to the screen (in screen heights) are drawn before they are scrolled to. */
const NEAR_SCREEN_MARGIN = '100% 0px';
/**
 * Characters from which a text part keeps only the pieces near the screen drawn (see `dropWhenFar`). Below it a
 * text is drawn whole in idle time (100 000 characters in about a second); above it drawing it whole would take
 * many seconds and hundreds of MB.
 */
export const LONG_TEXT_CHARS = 150_000;
/** Drawn pieces of a long text this far from the screen (in screen heights) go back to stand-ins. */
const FAR_FROM_SCREEN_MARGIN = '300% 0px';

/**
 * Share of a new piece's cost that one already parsed still costs: its elements, their style and their layout.
 * Measured by drawing a 10 000-character reply whole in Chromium, parsed anew and again: 91 ms against 214 ms.
 */
const PARSED_PIECE_COST = 0.4;

/**
 * Which pieces of a part are drawn at once: a run from the seen end costing at least FIRST_PAINT_CHARS. A text
 * drawn again (a chat opened again, a stream that ended) thus shows more of itself at once.
 */
export function eagerPieces(pieces: readonly string[], order: PaintOrder, isParsed: (piece: string) => boolean): boolean[] {
  if (order === 'all') return pieces.map(() => true);
  const eager = pieces.map(() => false);
  let cost = 0;
  for (let step = 0; step < pieces.length && cost < FIRST_PAINT_CHARS; step += 1) {
    const index = order === 'start' ? step : pieces.length - 1 - step;
    eager[index] = true;
    cost += pieces[index].length * (isParsed(pieces[index]) ? PARSED_PIECE_COST : 1);
  }
  return eager;
}

/** Consecutive pieces of a text that are drawn together: one drawn at once, or a run that waits as one. */
export interface PieceGroup {
  /** Index of the group's first piece in the text. */
  first: number;
  texts: string[];
  eager: boolean;
}

/**
 * Groups the pieces of a text for drawing: each piece drawn at once stands alone, and the waiting ones are
 * gathered into runs of up to an idle slice of characters. A long reply then registers a few dozen stand-ins
 * instead of one per piece, and each run is drawn in one go when it nears the screen or its idle slice comes.
 */
export function groupPieces(pieces: readonly string[], eager: readonly boolean[]): PieceGroup[] {
  const groups: PieceGroup[] = [];
  let run: PieceGroup | null = null;
  let runChars = 0;
  pieces.forEach((text, index) => {
    if (eager[index]) {
      groups.push({ first: index, texts: [text], eager: true });
      run = null;
      return;
    }
    if (!run || runChars + text.length > IDLE_SLICE_CHARS) {
      run = { first: index, texts: [], eager: false };
      groups.push(run);
      runChars = 0;
    }
    run.texts.push(text);
    runChars += text.length;
  });
  return groups;
}

/** Height of a stand-in for `text`, in line heights: a rough count of the lines it will take. */
export function estimatedLines(text: string): number {
  let lines = 0;
  for (const line of text.split('\n')) lines += Math.max(1, Math.ceil(line.length / 60));
  return lines;
}

interface Waiting {
  element: Element;
  chars: number;
  show: () => void;
  unobserve: () => void;
  /** Known to lie above the visible part (from the last observation): drawing it moves what is seen. */
  above: boolean;
}

/** Stand-ins in the order they are drawn in idle time: from the end that is seen first. */
let queue: Waiting[] = [];
const byElement = new Map<Element, Waiting>();
let idleQueued = false;

function scrollContainerOf(element: Element): Element {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if ((overflow === 'auto' || overflow === 'scroll') && node.scrollHeight > node.clientHeight) return node;
  }
  return document.scrollingElement ?? document.documentElement;
}

interface Watch {
  observer: IntersectionObserver;
  watched: number;
}

/**
 * Observers by the scrolling container they watch: a margin around the screen counts only where it lies inside
 * the container that scrolls the text (a message list), not outside it, so the container is their root. An
 * observer goes when it watches nothing more, and with it its hold on a container that is gone.
 */
function observeIn(
  watches: Map<Element | null, Watch>,
  element: Element,
  rootMargin: string,
  callback: IntersectionObserverCallback,
): () => void {
  const container = scrollContainerOf(element);
  const root = container === document.scrollingElement ? null : container;
  let watch = watches.get(root);
  if (!watch) {
    watch = { observer: new IntersectionObserver(callback, { root, rootMargin }), watched: 0 };
    watches.set(root, watch);
  }
  const held = watch;
  held.observer.observe(element);
  held.watched += 1;
  let done = false;
  return () => {
    if (done) return;
    done = true;
    held.observer.unobserve(element);
    held.watched -= 1;
    if (held.watched > 0) return;
    held.observer.disconnect();
    if (watches.get(root) === held) watches.delete(root);
  };
}

const nearWatches = new Map<Element | null, Watch>();
const farWatches = new Map<Element | null, Watch>();

const anchorRestores: (() => void)[] = [];

/**
 * Notes the element at the top of the visible part of `element`'s scrolling container, so that after the
 * next commit the container can be scrolled by whatever that element moved.
 */
export function holdScrollPosition(element: Element): void {
  const container = scrollContainerOf(element);
  const box = container === document.scrollingElement ? null : container.getBoundingClientRect();
  const x = box ? box.left + box.width / 2 : window.innerWidth / 2;
  const y = (box ? Math.max(box.top, 0) : 0) + 1;
  const anchor = typeof document.elementFromPoint === 'function' ? document.elementFromPoint(x, y) : null;
  if (!anchor || !container.contains(anchor)) return;
  const top = anchor.getBoundingClientRect().top;
  anchorRestores.push(() => {
    if (!anchor.isConnected) return;
    const moved = anchor.getBoundingClientRect().top - top;
    if (moved !== 0) container.scrollTop += moved;
  });
}

/** Called after pieces were drawn (before the browser paints): puts the visible part back where it was. */
export function restoreScrollPosition(): void {
  for (const restore of anchorRestores.splice(0)) restore();
}

function forget(item: Waiting): void {
  byElement.delete(item.element);
  item.unobserve();
}

function draw(items: Waiting[], urgent: boolean): void {
  if (items.length === 0) return;
  // Measuring costs a layout of the whole page: only when something above the visible part changes.
  const movesView = items.find((item) => item.above);
  if (movesView) holdScrollPosition(movesView.element);
  items.forEach(forget);
  const drawn = new Set(items);
  queue = queue.filter((item) => !drawn.has(item));
  if (urgent) for (const item of items) item.show();
  // Idle drawing gives way to input: a transition is interrupted by a key press.
  else startTransition(() => items.forEach((item) => item.show()));
}

function drawSlice(): void {
  idleQueued = false;
  const slice: Waiting[] = [];
  let chars = 0;
  for (const item of queue) {
    if (chars >= IDLE_SLICE_CHARS) break;
    slice.push(item);
    chars += item.chars;
  }
  draw(slice, false);
  if (queue.length > 0) queueIdleSlice();
}

function queueIdleSlice(): void {
  if (idleQueued) return;
  idleQueued = true;
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(drawSlice, { timeout: 200 });
  else setTimeout(drawSlice, 16);
}

function observed(entries: IntersectionObserverEntry[]): void {
  const near: Waiting[] = [];
  for (const entry of entries) {
    const item = byElement.get(entry.target);
    if (!item) continue;
    if (entry.isIntersecting) near.push(item);
    else item.above = entry.rootBounds !== null && entry.boundingClientRect.bottom <= entry.rootBounds.top;
  }
  draw(near, true);
}

/**
 * Has `show` called when `element` (a stand-in) comes near the screen or, when `inIdleTime`, in idle time,
 * whichever is first. Stand-ins registered `fromEnd` are drawn from the last to the first. Returns a function
 * that cancels this.
 */
export function drawLater(
  element: Element,
  chars: number,
  { fromEnd, inIdleTime }: { fromEnd: boolean; inIdleTime: boolean },
  show: () => void,
): () => void {
  const unobserve =
    typeof IntersectionObserver === 'undefined'
      ? () => undefined
      : observeIn(nearWatches, element, NEAR_SCREEN_MARGIN, observed);
  const item: Waiting = { element, chars, show, unobserve, above: fromEnd };
  byElement.set(element, item);
  if (inIdleTime) {
    // Stand-ins register in the order of the page: those seen from the end go first, last first.
    if (fromEnd) queue.unshift(item);
    else queue.push(item);
    queueIdleSlice();
  }
  return () => {
    forget(item);
    queue = queue.filter((waiting) => waiting !== item);
  };
}

const farListeners = new Map<Element, (above: boolean) => void>();

function observedFar(entries: IntersectionObserverEntry[]): void {
  for (const entry of entries) {
    if (entry.isIntersecting) continue;
    const listener = farListeners.get(entry.target);
    const above = entry.rootBounds !== null && entry.boundingClientRect.bottom <= entry.rootBounds.top;
    // What goes away above the visible part must not move it.
    if (listener && above) holdScrollPosition(entry.target);
    listener?.(above);
  }
}

/**
 * Has `drop` called when `element` (drawn pieces of a long text) lies far from the screen, told whether it lies
 * above it. Returns a function that cancels this.
 */
export function dropWhenFar(element: Element, drop: (above: boolean) => void): () => void {
  if (typeof IntersectionObserver === 'undefined') return () => undefined;
  farListeners.set(element, drop);
  const unobserve = observeIn(farWatches, element, FAR_FROM_SCREEN_MARGIN, observedFar);
  return () => {
    farListeners.delete(element);
    unobserve();
  };
}
