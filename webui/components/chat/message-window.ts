/**
 * Preparing the messages of the paging window for display: repair of replies
 * left behind by a closed page, reading file-stored texts back from the Host,
 * the per-kind cache of those texts and the resume link of stalled replies.
 */

import { isOutsideAt, markedReply, sliceMarked, withOwnText } from '@/client/reply-marks';
import type { Message } from '@/store/records';

/** Map from message id to a loaded copy; the globalData caches or a page's own. */
export interface MessageCache<M> {
  has(id: string): boolean;
  get(id: string): M | undefined;
  set(id: string, message: M): void;
  readonly size: number;
}

export const STALE_REPLY_AGE_MS = 600_000;
export const RESUME_LINK_AGE_MS = 1_800_000;
export const CACHE_FILL_LIMIT = 30;
export const INTERRUPTED_TEXT = '🛑错误，运行中断';

/**
 * Parses a `date` display string back into a time. The string comes from the
 * browser's `toLocaleString()`, which the browser's own parser reads; the
 * year-first form of Chinese locales, with or without 上午/下午, is read here as well.
 */
export function parseDisplayDate(text: string): number {
  const direct = Date.parse(text);
  if (!Number.isNaN(direct)) return direct;
  const m = /^(\d{4})[/.-](\d{1,2})[/.-](\d{1,2})[\s,]*(上午|下午)?\s*(\d{1,2}):(\d{2})(?::(\d{2}))?/.exec(text.trim());
  if (!m) return NaN;
  let hour = Number(m[5]);
  if (m[4] === '下午' && hour < 12) hour += 12;
  if (m[4] === '上午' && hour === 12) hour = 0;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), hour, Number(m[6]), Number(m[7] ?? 0)).getTime();
}

function changedAt(m: Message): number {
  const parsed = parseDisplayDate(m.date);
  return Number.isNaN(parsed) ? m.updatad : parsed;
}

/**
 * Whether the repair below would change the message; only a streaming or empty
 * one can change. A file-stored message is left alone: its record is empty on
 * purpose once its text has been read back, and the text lives in the file.
 */
function needsRepair(m: Message, cutoff: number): boolean {
  if (m.isFileStored) return false;
  if (!m.streaming && m.content !== '') return false;
  return !!m.isError || changedAt(m) < cutoff;
}

export function hasStaleMessages(messages: readonly Message[], now: number): boolean {
  const cutoff = now - STALE_REPLY_AGE_MS;
  return messages.some((m) => needsRepair(m, cutoff));
}

/**
 * Runs once when the page is entered: replies that stopped changing more than
 * ten minutes ago lose their typing state, and an empty one becomes an error.
 * Changes the messages in place; returns whether anything changed. A `date`
 * that cannot be parsed falls back to `updatad`, the same moment in numbers.
 */
export function repairStaleMessages(messages: Message[], now: number): boolean {
  const cutoff = now - STALE_REPLY_AGE_MS;
  let changed = false;
  for (const m of messages) {
    if (!needsRepair(m, cutoff)) continue;
    changed = true;
    m.streaming = false;
    if (m.content === '') {
      m.isError = true;
      m.content = INTERRUPTED_TEXT;
    }
  }
  return changed;
}

export function syncLink(id: string): string {
  return `\n\n[♻️同步消息](update@${id})`;
}

export interface LoadDeps<M> {
  cache: MessageCache<M>;
  /** `read_session_file`; rejects or resolves "" when no stored text is available. */
  readStoredText: (id: string) => Promise<string>;
  now: number;
}

/** A message as shown without asking the Host, or null when its stored text must be read first. */
function shownFromMemory<M extends Message>(m: M, cache: MessageCache<M>, now: number): M | null {
  if (m.isFileStored) return (m.isEnd && cache.get(m.id)) || null;
  if (!m.isEnd && now - m.updatad > RESUME_LINK_AGE_MS) return { ...m, content: withOwnText(m.content, syncLink(m.id)) };
  return m;
}

/**
 * The shown messages of `full[start, end)` when no stored text has to be read
 * from the Host (the common case, also on every streamed update); null otherwise.
 */
export function windowFromMemory<M extends Message>(
  full: readonly M[],
  start: number,
  end: number,
  cache: MessageCache<M>,
  now: number,
): M[] | null {
  const shown: M[] = [];
  // The window may still cover a list that just became shorter.
  for (let i = Math.max(0, start); i < Math.min(end, full.length); i++) {
    const m = shownFromMemory(full[i], cache, now);
    if (!m) return null;
    shown.push(m);
  }
  return shown;
}

/**
 * The shown messages of `full[start, end)` while their stored texts are being read: each stored text from
 * a copy already shown (an ended stored text never changes), or from the record while it still holds the
 * text. Null when some text is in neither. A reply that has just been stored thus stays on the page as it
 * was, instead of the list going blank (or back to an older window) until the Host answers.
 */
export function windowWhileLoading<M extends Message>(
  full: readonly M[],
  start: number,
  end: number,
  cache: MessageCache<M>,
  now: number,
  shownBefore: ReadonlyMap<string, M>,
): M[] | null {
  const shown: M[] = [];
  for (let i = Math.max(0, start); i < Math.min(end, full.length); i++) {
    const m = full[i];
    const before = shownBefore.get(m.id);
    const copy =
      shownFromMemory(m, cache, now) ??
      (m.content !== '' ? { ...m, isFileStored: false } : null) ??
      (before?.isEnd && before.content !== '' ? { ...before, isFileStored: false } : null);
    if (!copy) return null;
    shown.push(copy);
  }
  return shown;
}

/**
 * Builds the shown messages of `full[start, end)`. File-stored texts are read
 * in parallel; a successful read empties the record's own `content` (the text
 * now lives in the session file only; the store persists the record with its
 * next write) and, while the cache holds fewer than 30 entries, fills it.
 */
export async function loadWindow<M extends Message>(
  full: readonly M[],
  start: number,
  end: number,
  deps: LoadDeps<M>,
): Promise<M[]> {
  const readBack = new Set<string>();

  const shown = await Promise.all(
    full.slice(start, end).map(async (m): Promise<M> => {
      const fromMemory = shownFromMemory(m, deps.cache, deps.now);
      if (fromMemory) return fromMemory;
      let text = '';
      try {
        text = (await deps.readStoredText(m.id)) ?? '';
      } catch {
        text = '';
      }
      if (text === '') return { ...m, isFileStored: false };
      m.content = '';
      readBack.add(m.id);
      return { ...m, content: text, isFileStored: false };
    }),
  );

  if (deps.cache.size < CACHE_FILL_LIMIT) {
    for (const copy of shown) {
      if (deps.cache.size > CACHE_FILL_LIMIT) break;
      if (readBack.has(copy.id) && !deps.cache.has(copy.id)) deps.cache.set(copy.id, copy);
    }
  }
  return shown;
}

/**
 * Splits a streaming reply after its last separator ("\n---\n" or "[/fold]",
 * whichever last occurrence starts later), so that the settled head can keep
 * its rendered output while only the tail changes. Null when there is none.
 */
export function splitStreamingContent(content: string): { head: string; tail: string } | null {
  const rule = content.lastIndexOf('\n---\n');
  const fold = content.lastIndexOf('[/fold]');
  if (rule < 0 && fold < 0) return null;
  const cut = rule > fold ? rule + 5 : fold + 7;
  return { head: content.slice(0, cut), tail: sliceMarked(content, cut) };
}

/** What the server ends a reply with when the user stopped it. */
const STOPPED_MARK = '\n\n⏹ 已停止';

/**
 * A reply the user stopped: its marked text before the server's stop mark, which the page draws
 * small below it. Null for any other reply, and for a mark that a model or a page wrote (outside text).
 */
export function stoppedReply(content: string): { body: string; mark: string } | null {
  if (!content.endsWith(STOPPED_MARK)) return null;
  const marked = markedReply(content);
  const at = marked.length - STOPPED_MARK.length;
  if (isOutsideAt(marked, at)) return null;
  return { body: marked.slice(0, at), mark: STOPPED_MARK.trim() };
}

/**
 * Window position after which the context divider stands, so that it sits
 * just before the session message at `clearContextIndex`; null when hidden.
 */
export function contextDividerPosition(clearContextIndex: number | undefined, contextCount: number, start: number): number | null {
  if (clearContextIndex === undefined || clearContextIndex === null || clearContextIndex < 0) return null;
  return clearContextIndex + contextCount - start - 1;
}
