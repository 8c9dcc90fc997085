/** Fold sections: `[fold:<title>]<inner text>[/fold]`, nestable. Each part keeps the span of outside text it lies in. */

import { plainText, sliceMarked } from '@/client/reply-marks';

const OPENER = '[fold:';
const CLOSER = '[/fold]';

/** Thinking sections keep one identity while their text grows and their title changes. */
const THINKING_TITLES = new Set(['🤔 思考中', '✅ 思考完成', '⚠️ 思考终止']);
export const THINKING_ID = 'thinking_box';

export interface TextPart {
  type: 'text';
  content: string;
}

export interface FoldPart {
  type: 'fold';
  id: string;
  title: string;
  children: Part[];
}

export type Part = TextPart | FoldPart;

/**
 * Short key of a text: mixes three code units (first, middle, last of the first
 * 200) with the length, so a text that only grows past 200 keeps its key.
 */
export function blockKeyHash(text: string): string {
  const t = Math.min(text.length, 200);
  if (t === 0) return '0';
  const mixed = (text.charCodeAt(0) << 16) ^ (text.charCodeAt(t - 1) << 8) ^ text.charCodeAt(t >> 1) ^ t;
  // Math.abs of -2^31 gives 2^31 as a double, which is what we want.
  return Math.abs(mixed).toString(36);
}

/** Index of the "[/fold]" that closes a fold whose title ends just before `scan`, or -1. */
function findMatchingCloser(text: string, scan: number): number {
  let depth = 1;
  let pos = scan;
  for (;;) {
    const closer = text.indexOf(CLOSER, pos);
    if (closer < 0) return -1;
    const opener = text.indexOf(OPENER, pos);
    if (opener >= 0 && opener < closer) {
      depth += 1;
      pos = opener + OPENER.length;
    } else {
      depth -= 1;
      if (depth === 0) return closer;
      pos = closer + CLOSER.length;
    }
  }
}

export function parseFolds(text: string): Part[] {
  const parts: Part[] = [];
  let pos = 0;
  while (pos < text.length) {
    const opener = text.indexOf(OPENER, pos);
    if (opener < 0) {
      parts.push({ type: 'text', content: sliceMarked(text, pos) });
      break;
    }
    if (opener > pos) parts.push({ type: 'text', content: sliceMarked(text, pos, opener) });
    const titleEnd = text.indexOf(']', opener + OPENER.length);
    // A half-received opener: hide it until its title is complete.
    if (titleEnd < 0) break;
    const closer = findMatchingCloser(text, titleEnd + 1);
    if (closer < 0) {
      parts.push({ type: 'text', content: sliceMarked(text, opener) });
      break;
    }
    const title = plainText(text.slice(opener + OPENER.length, titleEnd)).trim();
    const inner = sliceMarked(text, titleEnd + 1, closer);
    parts.push({
      type: 'fold',
      id: THINKING_TITLES.has(title) ? THINKING_ID : blockKeyHash(inner),
      title,
      children: parseFolds(inner),
    });
    pos = closer + CLOSER.length;
  }
  return parts;
}

export function foldKey(id: string, level: number, index: number): string {
  return `${id}_${level}_${index}`;
}

/** Open state of fold sections for the page's lifetime, shared by every message. */
const foldStates = new Map<string, boolean>();

export function isFoldOpen(key: string): boolean {
  return foldStates.get(key) ?? false;
}

export function setFoldOpen(key: string, open: boolean): void {
  foldStates.set(key, open);
}
