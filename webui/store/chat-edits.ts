/**
 * What the user does to messages already sent: delete one, regenerate the last reply, replace a turn
 * (and everything after it) by an edited text, and clear the conversation with a short time to take it
 * back. Each keeps the three places a message lives in step: the session, its session file on the Host,
 * and the server's history of exchanges, which the model sees as context.
 */
import { invokeHost } from '@/client/bridge';
import { serverApi } from '@/client/connection';
import { saltedHash } from '@/client/salted-hash';
import { forgetHtmlResult, type TurnOperations, type TurnView } from './chat-turn';
import type { Message, Session } from './records';

/** How long a clearing can be taken back. The server keeps the cleared history longer than this. */
export const CLEAR_UNDO_MS = 6000;

/**
 * What an edit did: `done`; `busy` while a reply of the session is still being written (stop it first);
 * `missing` when the message is no longer there; `unreachable` when the server could not be told, in
 * which case nothing changed.
 */
export type EditOutcome = 'done' | 'busy' | 'missing' | 'unreachable';

/** A clearing that can still be taken back; `undo` resolves true when everything is back. */
export interface PendingClear {
  undo(): Promise<boolean>;
}

export interface EditOperations {
  deleteMessage(id: string): Promise<EditOutcome>;
  /** Replaces the last reply by a new one to the same input; the model no longer sees the old one. */
  regenerateLast(view: TurnView): Promise<EditOutcome>;
  /** Sends `text` in place of the user message `id`: that turn and every later one go first. */
  replaceTurn(id: string, text: string, view: TurnView): Promise<EditOutcome>;
  /** Empties the current conversation; it can be taken back for CLEAR_UNDO_MS, then it is final. */
  clearConversation(): PendingClear;
  /** Makes a clearing of `ctype` still waiting final at once (a new turn starts, the page goes). */
  settleClear(ctype: string): void;
}

interface EditSessions extends Pick<TurnOperations, 'onUserInput'> {
  currentSession(): Session;
  updateCurrentSession(updater: (session: Session) => void): void;
}

function reportFailure(what: string) {
  return (error: unknown) => console.error(`[chat] ${what} failed`, error);
}

/** The reply identifiers under which the server keeps the exchanges of these messages. */
async function exchangeMids(messages: Message[], all: Message[]): Promise<string[]> {
  const replies = new Set<Message>();
  for (const m of messages) {
    if (m.role === 'assistant') replies.add(m);
    else {
      // A user message's exchange is kept under the reply that answered it.
      const next = all[all.indexOf(m) + 1];
      if (next?.role === 'assistant') replies.add(next);
    }
  }
  return Promise.all([...replies].map((m) => saltedHash(m.id)));
}

function deleteStoredTexts(messages: Message[], ctype: string) {
  for (const m of messages) {
    if (m.isFileStored) invokeHost('delete_session_file', { sessionid: m.id, subdir: ctype }).catch(reportFailure('delete_session_file'));
  }
}

async function forgetOnServer(ctype: string, mids: string[]): Promise<boolean> {
  if (mids.length === 0) return true;
  try {
    return (await serverApi.forgetExchanges(ctype, mids)) === 'ok';
  } catch (error) {
    reportFailure('forget')(error);
    return false;
  }
}

/** A message's text, from its session file when storage moved it there. */
async function messageText(m: Message, ctype: string): Promise<string> {
  if (!m.isFileStored || m.content !== '') return m.content;
  return (await invokeHost<string>('read_session_file', { sessionid: m.id, subdir: ctype }).catch(() => '')) ?? '';
}

export function createEditOperations(sessions: () => EditSessions): EditOperations {
  const pendingClears = new Map<string, { commit(): void }>();
  const settleClear = (ctype: string) => pendingClears.get(ctype)?.commit();

  /** Removes `doomed` from the current session after the server has forgotten their exchanges. */
  async function removeMessages(doomed: Message[]): Promise<EditOutcome> {
    const session = sessions().currentSession();
    if (session.messages.some((m) => m.streaming)) return 'busy';
    const mids = await exchangeMids(doomed, session.messages);
    if (!(await forgetOnServer(session.ctype, mids))) return 'unreachable';
    // By id: the store publishes each change of a message as a fresh copy.
    const gone = new Set(doomed.map((m) => m.id));
    sessions().updateCurrentSession((s) => {
      s.messages = s.messages.filter((m) => !gone.has(m.id));
    });
    deleteStoredTexts(doomed, session.ctype);
    return 'done';
  }

  return {
    async deleteMessage(id) {
      const message = sessions().currentSession().messages.find((m) => m.id === id);
      if (!message) return 'missing';
      return removeMessages([message]);
    },

    async regenerateLast(view) {
      const messages = sessions().currentSession().messages;
      const reply = messages.at(-1);
      const question = messages.at(-2);
      if (reply?.streaming) return 'busy';
      if (reply?.role !== 'assistant' || question?.role !== 'user') return 'missing';
      const text = await messageText(question, sessions().currentSession().ctype);
      if (text === '') return 'missing';
      const removed = await removeMessages([question, reply]);
      if (removed !== 'done') return removed;
      void sessions().onUserInput(text, view).catch(reportFailure('turn'));
      return 'done';
    },

    async replaceTurn(id, text, view) {
      const messages = sessions().currentSession().messages;
      const index = messages.findIndex((m) => m.id === id && m.role === 'user');
      if (index < 0) return 'missing';
      const removed = await removeMessages(messages.slice(index));
      if (removed !== 'done') return removed;
      void sessions().onUserInput(text, view).catch(reportFailure('turn'));
      return 'done';
    },

    clearConversation() {
      const session = sessions().currentSession();
      const ctype = session.ctype;
      settleClear(ctype);
      const kept = session.messages;
      sessions().updateCurrentSession((s) => {
        s.messages = [];
      });
      forgetHtmlResult(ctype);
      // The history leaves the model's context at once; the server keeps it aside for a while.
      const cleared = serverApi.clearKindHistory(ctype).then(
        (answer) => answer === 'ok',
        (error: unknown) => {
          reportFailure('clearhistory')(error);
          return false;
        },
      );
      let state: 'pending' | 'final' | 'undone' = 'pending';
      const commit = () => {
        if (state !== 'pending') return;
        state = 'final';
        clearTimeout(timer);
        pendingClears.delete(ctype);
        invokeHost('clear_session_dir', { subdir: ctype }).catch(reportFailure('clear_session_dir'));
      };
      const timer = setTimeout(commit, CLEAR_UNDO_MS);
      pendingClears.set(ctype, { commit });
      return {
        async undo() {
          if (state !== 'pending') return false;
          // Taken back whole or not at all: a history the server kept aside must come back too.
          if (await cleared) {
            const restored = await serverApi.restoreKindHistory(ctype).catch(() => '');
            if (restored !== 'ok' || state !== 'pending') {
              commit();
              return false;
            }
          }
          state = 'undone';
          clearTimeout(timer);
          pendingClears.delete(ctype);
          sessions().updateCurrentSession((s) => {
            if (s.ctype === ctype) s.messages = kept.concat(s.messages);
          });
          return true;
        },
      };
    },

    settleClear,
  };
}
