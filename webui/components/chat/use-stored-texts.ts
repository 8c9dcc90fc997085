import { useEffect, useRef, useState } from 'react';
import { useChatStore } from '@/store/chat';
import type { Message } from '@/store/records';
import { withStoredTexts } from './export-messages';

/**
 * `messages` with their file-stored texts read from the Host's folder of the
 * kind; `loaded` turns true when the first read has finished. A result older
 * than one already applied is dropped.
 */
export function useStoredTexts(messages: readonly Message[], ctype: string): { messages: Message[]; loaded: boolean } {
  const [state, setState] = useState<{ messages: Message[]; loaded: boolean }>({ messages: [], loaded: false });
  const loads = useRef({ started: 0, applied: 0 });
  useEffect(() => {
    const seq = ++loads.current.started;
    const read = (id: string) => useChatStore.getState().readStoredText(id, ctype);
    void withStoredTexts(messages, read).then((result) => {
      if (seq < loads.current.applied) return;
      loads.current.applied = seq;
      setState({ messages: result, loaded: true });
    });
  }, [messages, ctype]);
  return state;
}
