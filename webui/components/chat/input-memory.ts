import { lastChatKey } from '@/store/constants';
import type { Attachment } from './attachments';

/** Unsent input per chat kind, with its attachments; kept until the Web UI is reloaded, never stored. */
const drafts = new Map<string, string>();
const attachedDrafts = new Map<string, readonly Attachment[]>();

export function draftOf(ctype: string): string {
  return drafts.get(ctype) ?? '';
}

export function keepDraft(ctype: string, text: string) {
  drafts.set(ctype, text);
}

export function attachedOf(ctype: string): readonly Attachment[] {
  return attachedDrafts.get(ctype) ?? [];
}

export function keepAttached(ctype: string, list: readonly Attachment[]) {
  attachedDrafts.set(ctype, list);
}

/** The last text sent as a normal turn in a kind, kept in local storage. */
export function lastSentInput(ctype: string): string {
  try {
    return localStorage.getItem(lastChatKey(ctype)) ?? '';
  } catch {
    return '';
  }
}

export function rememberSentInput(ctype: string, text: string) {
  try {
    localStorage.setItem(lastChatKey(ctype), text);
  } catch (error) {
    console.error('[chat] could not keep the last input', error);
  }
}

/** Forgets every draft; for tests only. */
export function resetDraftsForTests() {
  drafts.clear();
  attachedDrafts.clear();
}
