/**
 * The chat store: one session per chat kind, the current one, and the operations on them. The
 * turns that fill assistant messages from the local agent server are in `chat-turn.ts`; the store
 * carries them as its actions, so components call one store.
 */
import { invokeHost } from '@/client/bridge';
import { chatKind, STARTUP_KINDS } from './chat-kinds';
import { chatClock } from './chat-polling';
import { createEditOperations, type EditOperations } from './chat-edits';
import { createTurnOperations, type TurnOperations } from './chat-turn';
import { StoreKey } from './constants';
import { newId } from './id';
import {
  createPersistStore,
  type GetStoreState,
  type PersistedStoreExtras,
  type SetStoreState,
  storedBytes,
  type StoreWrites,
} from './persist';
import type { Message, Session } from './records';
import { createEmptySession } from './sessions';
import { createRoomKeeper } from './storage-room';

const CHAT_STORE_VERSION = 3.1;

/** Final texts longer than this (UTF-16 units) are handed to the Host as session files. */
const OFFLOAD_THRESHOLD = 2048;

export const STORAGE_FULL_LOG = 'localstor保存错误，数据过长，移出旧消息文本后重写';
/** Shown once when even moving every old message text into session files leaves no room. */
export const STORAGE_FULL_NOTICE = '本地存储已满：最新的更改只在本窗口中，未能保存。请清空不再需要的对话以腾出空间。';

interface ChatState {
  sessions: Session[];
  currentSessionIndex: number;
}

export interface ChatOperations extends TurnOperations, EditOperations {
  /** Start-up check: keeps one session each of the kept kinds, in stored order, and adds the missing ones. */
  initSession(): void;
  /** The current session; an index outside the list is first clamped and stored. */
  currentSession(): Session;
  selectSession(index: number): void;
  /** Steps through the sessions (+1 or -1), wrapping around at both ends. */
  nextSession(step: number): void;
  /** Moves a session and keeps the same session current. */
  moveSession(from: number, to: number): void;
  /** Changes the current session in place, then stores the whole list. */
  updateCurrentSession(updater: (session: Session) => void): void;
  /**
   * Publishes a change its owner made to `message`; with `final` ends it and may hand the text to the Host.
   * The store takes a copy (see `publishMessage`): the owner keeps its object and publishes each change.
   */
  onNewMessage(message: Message, ctype: string, final: boolean): Promise<void>;
  /** Shows the message as no longer streaming (the user stopped it); its reply may still arrive. */
  markStopped(id: string): void;
  /** The text of a file-stored message, read back from the Host's session files of its kind. */
  readStoredText(id: string, ctype: string): Promise<string>;
  /** Calls `notify` with the notice when storage stays full; returns the function that stops it. */
  listenStorageNotices(notify: (text: string) => void): () => void;
}

type ChatStoreState = ChatState & ChatOperations & PersistedStoreExtras<ChatState>;

function localDateText(ms: number): string {
  return new Date(ms).toLocaleString();
}

function newKindSession(ctype: string): Session {
  const session = createEmptySession();
  const name = chatKind(ctype).name;
  session.ctype = ctype;
  session.topic = name;
  session.mask.model = name;
  return session;
}

function createChatMethods(
  set: SetStoreState<ChatStoreState>,
  get: GetStoreState<ChatStoreState>,
  writes: StoreWrites,
): ChatOperations {
  const turns = createTurnOperations(get);
  const edits = createEditOperations(get);
  /**
   * Writes the session list. A refused write keeps the list in memory whole; the room keeper moves old
   * texts out and writes it again. A `streamed` change (a reply that is still arriving) shares its write
   * with the changes that follow it within the store's interval, so a long reply does not write the whole
   * store at every poll.
   */
  function saveSessions(streamed = false) {
    const onFailure = (error: unknown) => console.error(STORAGE_FULL_LOG, error);
    const save = () => set({ sessions: [...get().sessions], lastUpdateTime: chatClock.now() });
    try {
      if (streamed) writes.coalesced(save, onFailure);
      else save();
    } catch (error) {
      onFailure(error);
    }
  }

  /**
   * The one way a message's change reaches the store: a fresh copy of `message` in a fresh list of the
   * session that holds it, and a fresh session list, so that any selector of the message, of its list or
   * of the sessions sees the change (a session itself stays the same object, changed in place by
   * `updateCurrentSession`). The owner of a streaming reply keeps working on its own object and
   * publishes it again at every change; the copy costs one shallow object per update. The session
   * need not be the current one any more; a message whose conversation was cleared is not brought back.
   */
  function publishMessage(message: Message, streamed: boolean) {
    const session = get().sessions.find((s) => s.messages.some((m) => m.id === message.id));
    if (!session) return;
    const published = { ...message };
    session.messages = session.messages.map((m) => (m.id === message.id ? published : m));
    session.lastUpdate = chatClock.now();
    saveSessions(streamed);
  }

  function storedMessage(id: string): Message | undefined {
    for (const session of get().sessions) {
      const found = session.messages.find((m) => m.id === id);
      if (found) return found;
    }
    return undefined;
  }

  return {
    initSession() {
      const wanted = [...STARTUP_KINDS];
      let currentSessionIndex = get().currentSessionIndex;
      const sessions = get().sessions.filter((session) => {
        const at = session.ctype ? wanted.indexOf(session.ctype) : -1;
        if (at < 0) return false;
        wanted.splice(at, 1);
        return true;
      });
      for (const ctype of STARTUP_KINDS.filter((kind) => wanted.includes(kind))) {
        sessions.push(newKindSession(ctype));
        if (ctype === '1') currentSessionIndex = 0;
      }
      set({ sessions, currentSessionIndex });
    },

    currentSession(): Session {
      const { sessions, currentSessionIndex } = get();
      if (sessions.length === 0) {
        const session = newKindSession(STARTUP_KINDS[0]);
        set({ sessions: [session], currentSessionIndex: 0 });
        return session;
      }
      const clamped = Math.min(Math.max(currentSessionIndex, 0), sessions.length - 1);
      if (clamped !== currentSessionIndex) set({ currentSessionIndex: clamped });
      return sessions[clamped];
    },

    selectSession(index: number) {
      set({ currentSessionIndex: index });
    },

    nextSession(step: number) {
      const count = get().sessions.length;
      if (count === 0) return;
      const next = (((get().currentSessionIndex + step) % count) + count) % count;
      get().selectSession(next);
    },

    moveSession(from: number, to: number) {
      const { sessions, currentSessionIndex: current } = get();
      const inRange = (i: number) => Number.isInteger(i) && i >= 0 && i < sessions.length;
      if (!inRange(from) || !inRange(to)) return;
      const reordered = [...sessions];
      const [moved] = reordered.splice(from, 1);
      reordered.splice(to, 0, moved);
      let next = current;
      if (current === from) next = to;
      else if (from < current && current <= to) next = current - 1;
      else if (to <= current && current < from) next = current + 1;
      set({ sessions: reordered, currentSessionIndex: next });
    },

    updateCurrentSession(updater: (session: Session) => void) {
      const session = get().currentSession();
      updater(session);
      saveSessions();
    },

    async onNewMessage(message: Message, ctype: string, final: boolean): Promise<void> {
      if (final) {
        message.isEnd = true;
        if (message.content.length > OFFLOAD_THRESHOLD) {
          try {
            await saveSessionFile(message, ctype);
            message.isFileStored = true;
          } catch (error) {
            console.error('[chat] save_session_file failed', error);
          }
        }
      }
      const now = chatClock.now();
      message.updatad = now;
      message.date = localDateText(now);
      publishMessage(message, !final);
    },

    markStopped(id: string) {
      const message = storedMessage(id);
      if (message) publishMessage({ ...message, streaming: false }, false);
    },

    readStoredText: (id, ctype) => invokeHost<string>('read_session_file', { sessionid: id, subdir: ctype }),

    listenStorageNotices: (notify) => roomKeeper.listen(notify),

    ...turns,
    // A turn makes a clearing of its kind final first: its history could not be taken back whole.
    onUserInput(text, view) {
      edits.settleClear(get().currentSession().ctype);
      return turns.onUserInput(text, view);
    },
    ...edits,
  };
}

function saveSessionFile(message: Message, ctype: string): Promise<string> {
  return invokeHost<string>('save_session_file', { content: message.content, sessionid: message.id, subdir: ctype });
}

/** Bytes of local storage outside the chat store's own key. */
function otherStorageBytes(): number {
  let bytes = 0;
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (key === null || key === StoreKey.Chat) continue;
    bytes += storedBytes(key) + storedBytes(localStorage.getItem(key) ?? '');
  }
  return bytes;
}

const roomKeeper = createRoomKeeper({
  sessions: () => useChatStore.getState().sessions,
  saveText: async (message, ctype) => void (await saveSessionFile(message, ctype)),
  rewrite() {
    // New lists, so that observers see the emptied records.
    for (const session of useChatStore.getState().sessions) session.messages = [...session.messages];
    try {
      useChatStore.setState({ sessions: [...useChatStore.getState().sessions] });
    } catch (error) {
      console.error(STORAGE_FULL_LOG, error);
    }
  },
  otherBytes: otherStorageBytes,
  notice: STORAGE_FULL_NOTICE,
});

/** Resolves when the chat store is not making room in storage (tests). */
export const storageRoomSettled = () => roomKeeper.idle();

interface StoredChatState {
  sessions?: Partial<Session>[];
  currentSessionIndex?: number;
  [key: string]: unknown;
}

/** Brings a stored chat state of an older version up to the current shape. */
export function migrateChatState(persisted: unknown, version: number): unknown {
  const state = JSON.parse(JSON.stringify(persisted ?? {})) as StoredChatState;
  const sessions = Array.isArray(state.sessions) ? state.sessions : [];
  if (version < 2) {
    state.sessions = sessions.map((old) => {
      const session = createEmptySession();
      session.topic = typeof old.topic === 'string' ? old.topic : '';
      session.messages = Array.isArray(old.messages) ? [...old.messages] : [];
      session.mask.modelConfig.historyMessageCount = 4;
      return session;
    });
  }
  if (version < 3) {
    for (const session of state.sessions ?? []) {
      session.id = newId();
      for (const message of session.messages ?? []) message.id = newId();
    }
  }
  return state;
}

function initialChatState(): ChatState {
  return { sessions: [createEmptySession()], currentSessionIndex: 0 };
}

export const useChatStore = createPersistStore(
  initialChatState(),
  (set, get, writes) =>
    createChatMethods(
      set as unknown as SetStoreState<ChatStoreState>,
      get as unknown as GetStoreState<ChatStoreState>,
      writes,
    ),
  {
    name: StoreKey.Chat,
    version: CHAT_STORE_VERSION,
    migrate: migrateChatState,
    onWrite: (outcome) => roomKeeper.observeWrite(outcome),
  },
);
