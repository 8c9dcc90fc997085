/** Code content as the pipeline delivers it: text runs and highlight token elements. */
import type { ElementContent } from 'hast';
import { blockKeyHash } from './fold';

const STORED_MARKER = '@codefile@';
const FILE_ID_LENGTH = 64;

export function codeText(pieces: readonly ElementContent[]): string {
  let text = '';
  for (const piece of pieces) {
    if (piece.type === 'text') text += piece.value;
    else if (piece.type === 'element') text += codeText(piece.children);
  }
  return text;
}

/** A stored code block: a 64-character file id, "@codefile@" and a preview of the stored text. */
export interface StoredCode {
  fileId: string;
  preview: string;
}

export function storedCode(pieces: readonly ElementContent[]): StoredCode | null {
  if (pieces.length !== 1 || pieces[0].type !== 'text') return null;
  const text = pieces[0].value;
  if (!text.startsWith(STORED_MARKER, FILE_ID_LENGTH)) return null;
  return { fileId: text.slice(0, FILE_ID_LENGTH), preview: text.slice(FILE_ID_LENGTH + STORED_MARKER.length) };
}

/** Key of a block in the collapsed-state memory: the head of its text, so growth past 200 keeps it. */
export function codeBlockKey(pieces: readonly ElementContent[]): string {
  const first = pieces[0];
  if (first?.type === 'text') return blockKeyHash(first.value);
  return blockKeyHash(codeText(pieces.slice(0, 10)));
}

/** Collapsed state of expandable code blocks for the page's lifetime; absent reads as collapsed. */
const collapsedStates = new Map<string, boolean>();

export function isCodeCollapsed(key: string): boolean {
  return collapsedStates.get(key) ?? true;
}

export function setCodeCollapsed(key: string, collapsed: boolean): void {
  collapsedStates.set(key, collapsed);
}
