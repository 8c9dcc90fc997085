import { startTransition, useEffect, useMemo, useRef, useState } from 'react';
import { useChatStore } from '@/store/chat';
import type { Message } from '@/store/records';
import { loadWindow, windowFromMemory, windowWhileLoading, type MessageCache } from './message-window';
import type { PageWindow } from './paging';

const NO_MESSAGES: Message[] = [];

/**
 * The messages of the window as shown. Without stored texts to read (also on
 * every streamed update) they are ready at once; otherwise the window waits
 * for the Host. Loads are not cancelled; a result older than one already
 * shown is dropped. `tick` stands for changes the store made in place.
 */
export function useShownMessages(full: Message[], win: PageWindow, cache: MessageCache<Message>, ctype: string, tick: number): Message[] {
  const [loaded, setLoaded] = useState<Message[]>(NO_MESSAGES);
  const fromMemory = useMemo(
    () => windowFromMemory(full, win.start, win.end, cache, Date.now()),
    [full, win.start, win.end, cache, tick],
  );
  const loads = useRef({ started: 0, applied: 0 });
  useEffect(() => {
    if (fromMemory) return;
    const seq = ++loads.current.started;
    void loadWindow(full, win.start, win.end, {
      cache,
      readStoredText: (id) => useChatStore.getState().readStoredText(id, ctype),
      now: Date.now(),
    }).then((result) => {
      if (seq < loads.current.applied) return;
      loads.current.applied = seq;
      startTransition(() => setLoaded(result));
    });
  }, [fromMemory, full, win.start, win.end, cache, ctype]);
  // What was shown last, by id: what a window waiting for the Host can show meanwhile.
  const shownBefore = useRef(new Map<string, Message>());
  const shown = useMemo(() => {
    if (fromMemory) return fromMemory;
    for (const m of loaded) shownBefore.current.set(m.id, { ...m });
    return windowWhileLoading(full, win.start, win.end, cache, Date.now(), shownBefore.current) ?? loaded;
  }, [fromMemory, loaded, full, win.start, win.end, cache]);
  useEffect(() => {
    // Copies: the store changes its records in place, and empties a stored one's text.
    shownBefore.current = new Map(shown.map((m) => [m.id, { ...m }]));
  }, [shown]);
  return shown;
}
