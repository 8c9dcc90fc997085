/**
 * Which messages the export's selector lists, which of them a search shows,
 * and how clicks with and without Shift change the selection.
 */

interface SelectableMessage {
  id: string;
  content: string;
  streaming?: boolean;
}

/** The session's messages from where the context was last cleared (all of them when that is the last one). */
export function selectorSource<M>(messages: readonly M[], clearContextIndex: number | undefined): readonly M[] {
  let start = clearContextIndex !== undefined && clearContextIndex > 0 ? clearContextIndex : 0;
  if (start === messages.length - 1) start = 0;
  return messages.slice(start);
}

function hasId(m: SelectableMessage): boolean {
  return typeof m.id === 'string' && m.id !== '';
}

function finished(m: SelectableMessage | undefined): boolean {
  return m !== undefined && m.content !== '' && !m.streaming;
}

/**
 * Finished messages with text whose following message (if any) is finished too:
 * a question still waiting for its answer is left out together with the answer.
 */
export function listedMessages<M extends SelectableMessage>(source: readonly M[]): M[] {
  // Stored messages from older data may lack an id altogether; without one a row cannot be selected.
  return source.filter((m, i) => hasId(m) && finished(m) && (i === source.length - 1 || finished(source[i + 1])));
}

/** Ids of the listed messages containing `query` (case-sensitive); empty for an empty query. */
export function searchMatches(listed: readonly SelectableMessage[], query: string): Set<string> {
  return new Set(query === '' ? [] : listed.filter((m) => m.content.includes(query)).map((m) => m.id));
}

/** Positions in the listed messages; null while unset. */
export interface RangeState {
  start: number | null;
  end: number | null;
}

export const NO_RANGE: RangeState = { start: null, end: null };

/**
 * A click on the row at `position`: its id is toggled; without Shift the row
 * starts a range, with Shift it ends one, and a complete range adds every
 * listed message between its ends, rows hidden by a search included.
 */
export function clickRow(
  selection: ReadonlySet<string>,
  range: RangeState,
  listedIds: readonly string[],
  position: number,
  shiftHeld: boolean,
): { selection: Set<string>; range: RangeState } {
  const next = new Set(selection);
  const id = listedIds[position];
  if (next.has(id)) next.delete(id);
  else next.add(id);

  let newRange = range;
  if (!shiftHeld) newRange = { start: position, end: null };
  else if (range.start !== null) newRange = { start: range.start, end: position };

  if (newRange.start !== null && newRange.end !== null) {
    const low = Math.min(newRange.start, newRange.end);
    const high = Math.max(newRange.start, newRange.end);
    for (let i = low; i <= high; i++) next.add(listedIds[i]);
  }
  return { selection: next, range: newRange };
}
