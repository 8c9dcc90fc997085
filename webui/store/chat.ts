/**
 * The chat store: one session per chat kind, the current one, and the turns
 * that fill assistant messages from the local agent server. This is the only
 * place that talks to the server for a turn; components call its operations.
 */
import { invokeHost, isInApp } from '@/client/bridge';
import { cancelReply, pollChatReply, sendChatMessage, shutdownServer, type ChatRequest } from '@/client/api';
import { saltedHash } from '@/client/salted-hash';
import { ensureMk } from '@/client/mk';
import { popToast } from '@/components/ui/toast';
import { useAppConfig } from './config';
import { StoreKey } from './constants';
import { globalData } from './global-data';
import { newId } from './id';
import {
  createPersistStore,
  type GetStoreState,
  type PersistedStoreExtras,
  type SetStoreState,
  type StoreWrites,
} from './persist';
import { createEmptySession, createMessage, type Message, type Session } from './records';
import { kindName, repliesAreModelText, STARTUP_KINDS } from './chat-kinds';
import {
  chatClock,
  HIDDEN_TURN_PLAN,
  pollReply,
  RESUME_PLAN,
  USER_TURN_PLAN,
  type ReplyHandler,
} from './chat-polling';
import { isHtmlForm, splitHtmlResult, type HtmlResult } from './chat-reply';

export const CHAT_STORE_VERSION = 3.1;

/** Final texts longer than this (UTF-16 units) are handed to the Host as session files. */
export const OFFLOAD_THRESHOLD = 2048;

/** Local storage use (two bytes per character of keys and values) above which a turn drops old messages. */
export const STORAGE_BUDGET_BYTES = 9437184;

export const STORAGE_FULL_LOG = 'localstor保存错误，数据过长，截断保存最近信息';

const SERVICE_DOWN = '🛑服务不可用';
const SERVICE_DOWN_APPENDED = '\n\n🛑服务不可用';
const SERVICE_DOWN_RESTART = "🛑服务不可用，尝试[🔄重启服务](submit@重启服务 '')";
const HTML_DONE = '✅完成';
const REPLY_ERROR = '❌错误';
const REPLY_ENDED = '\nℹ️结束';

/** Receive the title and the HTML of an HTML result (the chat view's popup setters). */
export type HtmlTitleSetter = (title: string) => void;
export type HtmlDataSetter = (html: string) => void;

interface ChatState {
  sessions: Session[];
  currentSessionIndex: number;
}

export interface ChatOperations {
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
  /** Records a change its owner made to `message`; with `final` ends it and may hand the text to the Host. */
  onNewMessage(message: Message, ctype: string, final: boolean): Promise<void>;
  /** One user turn; resolves when the reply has ended (or failed). */
  onUserInput(text: string, setTitle: HtmlTitleSetter, setData: HtmlDataSetter): Promise<void>;
  /** Resumes polling for an unfinished assistant message of the current session. */
  onOldMsgUpdate(id: string, setTitle: HtmlTitleSetter, setData: HtmlDataSetter): Promise<void>;
  /** A hidden turn: no messages; results appear as toasts or in the HTML popup. */
  onUserInput_hid(text: string, setTitle: HtmlTitleSetter, setData: HtmlDataSetter): Promise<void>;
}

type ChatStoreState = ChatState & ChatOperations & PersistedStoreExtras<ChatState>;

function localDateText(ms: number): string {
  return new Date(ms).toLocaleString();
}

function newKindSession(ctype: string): Session {
  const session = createEmptySession();
  const name = kindName(ctype);
  session.ctype = ctype;
  session.topic = name;
  session.mask.model = name;
  return session;
}

/** Local storage use as the budget counts it. */
export function storageUse(storage: Storage = localStorage): number {
  let chars = 0;
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key === null) continue;
    chars += key.length + (storage.getItem(key)?.length ?? 0);
  }
  return chars * 2;
}

function keepLaterHalf(session: Session) {
  session.messages = session.messages.slice(Math.floor(session.messages.length / 2));
}

function chatRequest(session: Session, mid: string): ChatRequest {
  const { historyMessageCount, getinfo } = session.mask.modelConfig;
  return { historyMessageCount, getinfo, ctype: session.ctype, mid };
}

export function openHtmlPopup() {
  useAppConfig.getState().update((config) => {
    config.showhtml = true;
  });
}

function isHtmlPopupOpen(): boolean {
  return useAppConfig.getState().showhtml;
}

function publishHtml(result: HtmlResult, setTitle: HtmlTitleSetter, setData: HtmlDataSetter) {
  globalData.htmltitle = result.title;
  globalData.htmldata = result.html;
  setTitle(result.title);
  setData(result.html);
}

function startServer() {
  if (!isInApp()) {
    popToast('启动服务失败');
    return;
  }
  try {
    invokeHost('server_start').catch((error: unknown) => console.error('[chat] server_start failed', error));
    popToast('启动服务成功');
  } catch (error) {
    console.error('[chat] server_start could not be issued', error);
    popToast('启动服务失败');
  }
}

/** "启动服务", "关闭服务" and "重启服务" typed as input. Returns false for any other text. */
async function runServiceCommand(text: string): Promise<boolean> {
  if (text === '启动服务') {
    startServer();
    return true;
  }
  if (text !== '关闭服务' && text !== '重启服务') return false;
  let reply: string | null;
  try {
    reply = await shutdownServer();
  } catch {
    // A server that cannot be reached counts as stopped.
    reply = null;
  }
  if (text === '关闭服务') {
    popToast(reply === null || reply === 'ok' ? '关闭服务成功' : '关闭服务失败');
  } else if (reply === null || reply === 'ok') {
    startServer();
  } else {
    popToast('重启服务失败');
  }
  return true;
}

function createChatMethods(
  set: SetStoreState<ChatStoreState>,
  get: GetStoreState<ChatStoreState>,
  writes: StoreWrites,
): ChatOperations {
  /**
   * Writes the session list; when storage refuses the write, `trimmed` keeps only its later half. A
   * `streamed` change (a reply that is still arriving) shares its write with the changes that follow it
   * within the store's interval, so a long reply does not write the whole store at every poll.
   */
  function saveSessions(trimmed: Session | undefined, streamed = false) {
    const onFailure = (error: unknown) => {
      if (trimmed) keepLaterHalf(trimmed);
      console.error(STORAGE_FULL_LOG, error);
    };
    const save = () => set({ sessions: [...get().sessions], lastUpdateTime: chatClock.now() });
    try {
      if (streamed) writes.coalesced(save, onFailure);
      else save();
    } catch (error) {
      onFailure(error);
    }
  }

  /**
   * Persists a change of a message that its owner made in place. The write
   * touches the session that holds the message, which need not be the current
   * one any more; a message whose conversation was cleared is not brought back.
   */
  function recordMessage(message: Message, streamed: boolean) {
    const session = get().sessions.find((s) => s.messages.some((m) => m.id === message.id));
    if (!session) return;
    // Put our object back in case the list was rebuilt from a copy meanwhile.
    session.messages = session.messages.map((m) => (m.id === message.id ? message : m));
    session.lastUpdate = chatClock.now();
    saveSessions(session, streamed);
  }

  /** Shared by user turns and resumes: the reply fills `message`. */
  function messageReplyHandler(
    message: Message,
    ctype: string,
    setTitle: HtmlTitleSetter,
    setData: HtmlDataSetter,
    nothingNew: () => void,
    resuming = false,
  ): ReplyHandler {
    const finish = async () => {
      message.streaming = false;
      await get().onNewMessage(message, ctype, true);
    };
    // A resumed reply may come from a server that lost the end of what this page already
    // shows (a crash); its shorter copy of the same text must not replace the longer one.
    const holdsMoreOf = (text: string) =>
      resuming && message.content.length > text.length && message.content.startsWith(text);
    return {
      nothingNew,
      partial(text) {
        if (holdsMoreOf(text)) return false;
        message.content = text;
        void get().onNewMessage(message, ctype, false);
        return false;
      },
      async final(text) {
        if (isHtmlForm(text)) {
          const result = splitHtmlResult(text);
          if (result) {
            publishHtml(result, setTitle, setData);
            message.content = result.message || HTML_DONE;
            // A model's reply does not take over the window: the chat page offers a button.
            if (!repliesAreModelText(ctype)) openHtmlPopup();
          } else {
            message.content = REPLY_ERROR;
          }
        } else if (text !== '' && !holdsMoreOf(text)) {
          message.content = text;
        } else {
          message.content += REPLY_ENDED;
        }
        await finish();
      },
      async failed(error) {
        console.error('[chat] reply polling failed', error);
        message.content = message.content === '' ? SERVICE_DOWN : message.content + SERVICE_DOWN_APPENDED;
        await finish();
      },
    };
  }

  /** Hidden turns show results as toasts or in the HTML popup, and cancel when the user closed it. */
  function hiddenReplyHandler(mid: string, setTitle: HtmlTitleSetter, setData: HtmlDataSetter): ReplyHandler {
    let openedPopup = false;
    /** Returns true when the popup this turn opened has been closed by the user. */
    const showHtml = (result: HtmlResult): boolean => {
      publishHtml(result, setTitle, setData);
      if (openedPopup) return !isHtmlPopupOpen();
      openedPopup = true;
      openHtmlPopup();
      return false;
    };
    return {
      nothingNew() {},
      async partial(text) {
        const result = isHtmlForm(text) ? splitHtmlResult(text) : null;
        if (!result) return false;
        const closed = showHtml(result);
        if (result.message !== '') popToast(result.message);
        if (!closed) return false;
        await cancelReply(mid).catch((error: unknown) => console.error('[chat] cl failed', error));
        return true;
      },
      async final(text) {
        if (!isHtmlForm(text)) {
          if (text !== '') popToast(text);
          return;
        }
        const result = splitHtmlResult(text);
        if (!result) {
          popToast(REPLY_ERROR);
          return;
        }
        if (showHtml(result)) {
          cancelReply(mid).catch((error: unknown) => console.error('[chat] cl failed', error));
        }
        if (result.message !== '') popToast(result.message);
      },
      async failed(error) {
        console.error('[chat] hidden reply polling failed', error);
        popToast('服务不可用');
      },
    };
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
      saveSessions(session);
    },

    async onNewMessage(message: Message, ctype: string, final: boolean): Promise<void> {
      if (final) {
        message.isEnd = true;
        if (message.content.length > OFFLOAD_THRESHOLD) {
          try {
            await invokeHost<string>('save_session_file', {
              content: message.content,
              sessionid: message.id,
              subdir: ctype,
            });
            message.isFileStored = true;
          } catch (error) {
            console.error('[chat] save_session_file failed', error);
          }
        }
      }
      const now = chatClock.now();
      message.updatad = now;
      message.date = localDateText(now);
      recordMessage(message, !final);
    },

    async onUserInput(text: string, setTitle: HtmlTitleSetter, setData: HtmlDataSetter): Promise<void> {
      await ensureMk();
      if (await runServiceCommand(text)) return;

      const session = get().currentSession();
      const ctype = session.ctype;
      const userMessage = createMessage({ role: 'user', content: text, isEnd: true });
      const botMessage = createMessage({ role: 'assistant', content: '', isEnd: false, streaming: true });
      const overBudget = storageUse() > STORAGE_BUDGET_BYTES;
      get().updateCurrentSession((current) => {
        if (overBudget) keepLaterHalf(current);
        current.messages = current.messages.concat([userMessage, botMessage]);
      });

      const mid = await saltedHash(botMessage.id);
      let accepted: string;
      try {
        accepted = await sendChatMessage(text, chatRequest(session, mid));
      } catch (error) {
        console.error('[chat] chatmsg failed', error);
        botMessage.content += SERVICE_DOWN_RESTART;
        botMessage.streaming = false;
        await get().onNewMessage(botMessage, ctype, true);
        return;
      }
      if (accepted !== 'ok') {
        botMessage.streaming = false;
        botMessage.content = SERVICE_DOWN;
        await get().onNewMessage(botMessage, ctype, true);
        return;
      }
      const handler = messageReplyHandler(botMessage, ctype, setTitle, setData, () => {
        const now = chatClock.now();
        botMessage.updatad = now;
        session.lastUpdate = now;
      });
      await pollReply((len) => pollChatReply(mid, len), USER_TURN_PLAN, handler);
    },

    async onOldMsgUpdate(id: string, setTitle: HtmlTitleSetter, setData: HtmlDataSetter): Promise<void> {
      await ensureMk();
      const session = get().currentSession();
      const message = session.messages.findLast((m) => m.id === id);
      if (!message) {
        popToast('同步完成');
        return;
      }
      const mid = await saltedHash(message.id);
      const handler = messageReplyHandler(
        message,
        session.ctype,
        setTitle,
        setData,
        () => {
          session.lastUpdate = chatClock.now();
        },
        true,
      );
      await pollReply((len) => pollChatReply(mid, len), RESUME_PLAN, handler);
    },

    async onUserInput_hid(text: string, setTitle: HtmlTitleSetter, setData: HtmlDataSetter): Promise<void> {
      await ensureMk();
      const session = get().currentSession();
      // A fresh random name: the reply of a hidden turn cannot be guessed from the time it was sent.
      const mid = await saltedHash(newId());
      let accepted: string;
      try {
        accepted = await sendChatMessage(text, chatRequest(session, mid));
      } catch (error) {
        console.error('[chat] hidden chatmsg failed', error);
        popToast('服务不可用，尝试"重启服务"');
        return;
      }
      if (accepted !== 'ok') {
        popToast('服务不可用');
        return;
      }
      await pollReply(
        (len) => pollChatReply(mid, len),
        HIDDEN_TURN_PLAN,
        hiddenReplyHandler(mid, setTitle, setData),
      );
    },
  };
}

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
  { name: StoreKey.Chat, version: CHAT_STORE_VERSION, migrate: migrateChatState },
);

export type ChatStore = ReturnType<typeof useChatStore.getState>;
