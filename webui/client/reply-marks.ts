/** Reading the authorship marks of reply texts (see markers.ts). Pure functions. */

import { OUTSIDE_CLOSE, OUTSIDE_OPEN, REPLY_MARK } from './markers';

const ANY_MARK = /[\u0001\u0002\u0003]/g;
const HAS_MARK = /[\u0001\u0002\u0003]/;

/**
 * A reply's message text as the renderer reads it. A text without the reply mark comes from before replies
 * marked their outside text: nothing in it can show who wrote it, so all of it counts as outside text.
 * Marking a marked text again changes nothing.
 */
export function markedReply(text: string): string {
  if (text.startsWith(REPLY_MARK)) return text;
  return REPLY_MARK + (text === '' ? '' : OUTSIDE_OPEN + text);
}

/** The page's own text after a reply, outside any span the reply left open. */
export function withOwnText(reply: string, own: string): string {
  return markedReply(reply) + OUTSIDE_CLOSE + own;
}

/** The text without its marks, for notices and anything else that is not drawn by the renderer. */
export function plainText(text: string): string {
  return text.replace(ANY_MARK, '');
}

/** Whether the character at `index` lies in a span of outside text. */
export function isOutsideAt(text: string, index: number): boolean {
  if (index <= 0) return false;
  return text.lastIndexOf(OUTSIDE_OPEN, index - 1) > text.lastIndexOf(OUTSIDE_CLOSE, index - 1);
}

/** `text.slice(start, end)`, opened as outside text when it begins inside a span: a cut never frees outside text. */
export function sliceMarked(text: string, start: number, end?: number): string {
  const piece = text.slice(start, end);
  return start > 0 && isOutsideAt(text, start) ? OUTSIDE_OPEN + piece : piece;
}

/** Consecutive pieces of one text, each carrying the span it begins in. */
export function carrySpans(pieces: string[]): string[] {
  let inside = false;
  return pieces.map((piece) => {
    const carried = inside ? OUTSIDE_OPEN + piece : piece;
    inside = isOutsideAt(carried, carried.length);
    return carried;
  });
}

/** A text's marks taken out: the text without them and the ranges [start, end) of it that are outside text. */
export function readMarks(text: string): { text: string; outside: Array<[number, number]> } {
  if (!HAS_MARK.test(text)) return { text, outside: [] };
  const kept: string[] = [];
  const outside: Array<[number, number]> = [];
  let length = 0;
  let openedAt: number | null = null;
  const close = () => {
    if (openedAt !== null && openedAt < length) outside.push([openedAt, length]);
    openedAt = null;
  };
  let from = 0;
  for (const match of text.matchAll(ANY_MARK)) {
    kept.push(text.slice(from, match.index));
    length += match.index - from;
    from = match.index + 1;
    if (match[0] === OUTSIDE_OPEN) openedAt ??= length;
    else if (match[0] === OUTSIDE_CLOSE) close();
  }
  kept.push(text.slice(from));
  length += text.length - from;
  close();
  return { text: kept.join(''), outside };
}
