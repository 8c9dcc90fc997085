import { startTransition, useEffect, useMemo, useRef, useState } from 'react';
import { useChatStore } from '@/store/chat';
import type { Message } from '@/store/records';
import { loadWindow, windowFromMemory, type MessageCache } from './message-window';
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
  return fromMemory ?? loaded;
}
