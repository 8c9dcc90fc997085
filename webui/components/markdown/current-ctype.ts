import { useChatStore } from '@/store/chat';

/** Chat kind of the current session: the folder of its stored files. Read at the moment of use. */
export function currentCtype(): string {
  return useChatStore.getState().currentSession().ctype;
}
