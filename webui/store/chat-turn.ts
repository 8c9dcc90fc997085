/**
 * The turns that fill the chat from the local agent server: a user turn (a user message and the
 * assistant message its reply streams into), the resume of an unfinished reply, and a hidden turn
 * (no messages; its results are notices and the HTML result popup). What a turn shows outside the
 * message list goes to the page through a `TurnView`; the store itself never draws.
 */
import type { ChatRequest } from '@/client/api';
import { ensureMk, serverApi } from '@/client/connection';
import { plainText, withOwnText } from '@/client/reply-marks';
import { saltedHash } from '@/client/salted-hash';
import { chatKind } from './chat-kinds';
import {
  chatClock,
  HIDDEN_TURN_PLAN,
  pollReply,
  RESUME_PLAN,
  USER_TURN_PLAN,
  type ReplyHandler,
} from './chat-polling';
import { isHtmlForm, splitHtmlResult, type HtmlResult } from './chat-reply';
import { runServiceCommand } from './chat-service';
import { useAppConfig } from './config';
import { globalData } from './global-data';
import { newId } from './id';
import { createMessage, type Message, type Session } from './records';

const SERVICE_DOWN = '🛑服务不可用';
const SERVICE_DOWN_APPENDED = '\n\n🛑服务不可用';
const SERVICE_DOWN_RESTART = "🛑服务不可用，尝试[🔄重启服务](submit@重启服务 '')";
const HTML_DONE = '✅完成';
const REPLY_ERROR = '❌错误';
const REPLY_ENDED = '\nℹ️结束';
const REPLY_FORGOTTEN = '⚠️服务已不再保存这条回复，无法取回';

/**
 * How long the server keeps a reply after its last change. An unfinished message younger than this
 * is resumed as soon as the page starts or shows its session; an older one is left to the chat
 * page's stale-reply rules, as the server can no longer know it.
 */
export const REPLY_KEEP_MS = 6 * 60 * 60 * 1000;

/**
 * An automatic resume that finds no server tries again this often, this far apart: at the app's start
 * the Host starts the server beside the window, and the page may ask before it listens.
 */
const UNREACHABLE_TRIES = 10;
const UNREACHABLE_PAUSE_MS = 1000;

/** Whether `message` is a reply that never ended and that the server may still hold. */
export function shouldResume(message: Message, now: number): boolean {
  return message.role === 'assistant' && !message.isEnd && now - message.updatad < REPLY_KEEP_MS;
}

/** What a turn shows on the page besides its messages: the HTML result popup's title and document, and notices. */
export interface TurnView {
  setHtmlTitle(title: string): void;
  setHtmlData(html: string): void;
  /** A short-lived notice (the page shows it as a toast). */
  notify(text: string): void;
  /**
   * A hidden turn's result text, with its authorship marks, for the page to draw as a reply is drawn.
   * Without it the result is a notice of its plain text.
   */
  showResult?(reply: string): void;
}

function showHiddenResult(view: TurnView, reply: string) {
  if (view.showResult) view.showResult(reply);
  else view.notify(plainText(reply));
}

/** The session operations a turn builds on (the chat store's own). */
export interface TurnSessions {
  readonly sessions: Session[];
  currentSession(): Session;
  updateCurrentSession(updater: (session: Session) => void): void;
  onNewMessage(message: Message, ctype: string, final: boolean): Promise<void>;
}

export interface TurnOperations {
  /** One user turn; resolves when the reply has ended (or failed). Service commands run instead of a turn. */
  onUserInput(text: string, view: TurnView): Promise<void>;
  /** Resumes polling for an unfinished assistant message of the current session. */
  onOldMsgUpdate(id: string, view: TurnView): Promise<void>;
  /**
   * Resumes every reply of the sessions of `ctype` (of all kinds when absent) that `shouldResume`
   * names and that no loop of this page polls yet: one message at a time per kind, the kinds at once.
   * A reply the server cannot be reached for stays as it is.
   */
  resumeUnfinished(view: TurnView, ctype?: string): Promise<void>;
  /** A hidden turn: no messages; results appear as notices or in the HTML popup. */
  onUserInput_hid(text: string, view: TurnView): Promise<void>;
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

function publishHtml(result: HtmlResult, view: TurnView, ctype: string) {
  globalData.htmltitle = result.title;
  globalData.htmldata = result.html;
  globalData.htmlkind = ctype;
  view.setHtmlTitle(result.title);
  view.setHtmlData(result.html);
}

/** Clearing a kind's conversation takes its HTML result with it. */
export function forgetHtmlResult(ctype: string) {
  if (globalData.htmlkind !== ctype) return;
  globalData.htmltitle = '';
  globalData.htmldata = '';
  globalData.htmlkind = '';
}

/** How a reply handler came to poll: a user turn, the user's resume, or a resume of the page's own. */
type PollOrigin = 'turn' | 'resume' | 'automatic';

export function createTurnOperations(sessions: () => TurnSessions): TurnOperations {
  /** Messages a loop of this page polls for; an automatic resume leaves them to it. */
  const polled = new Set<string>();
  /** Kinds whose unfinished replies are being resumed, with the view the newest caller passed. */
  const resumingKinds = new Map<string, { view: TurnView }>();

  /** Runs `poll` with `message` marked as polled by this page. */
  async function whilePolled(message: Message, poll: () => Promise<void>) {
    polled.add(message.id);
    try {
      await poll();
    } finally {
      polled.delete(message.id);
    }
  }

  /** Shared by user turns and resumes: the reply fills `message`. */
  function messageReplyHandler(
    message: Message,
    ctype: string,
    view: TurnView,
    nothingNew: () => void,
    origin: PollOrigin = 'turn',
    unreachable: () => void = () => {},
  ): ReplyHandler {
    const resuming = origin !== 'turn';
    let received = false;
    const finish = async () => {
      message.streaming = false;
      await sessions().onNewMessage(message, ctype, true);
    };
    // A resumed reply may come from a server that lost the end of what this page already
    // shows (a crash); its shorter copy of the same text must not replace the longer one.
    const holdsMoreOf = (text: string) =>
      resuming && message.content.length > text.length && message.content.startsWith(text);
    return {
      nothingNew,
      partial(text) {
        received = true;
        message.streaming = true;
        if (holdsMoreOf(text)) return false;
        message.content = text;
        void sessions().onNewMessage(message, ctype, false);
        return false;
      },
      async final(text) {
        if (isHtmlForm(text)) {
          const result = splitHtmlResult(text);
          if (result) {
            publishHtml(result, view, ctype);
            message.content = plainText(result.message) === '' ? HTML_DONE : result.message;
            // A model's reply does not take over the window: the chat page offers a button.
            if (!chatKind(ctype).htmlResultWaits) openHtmlPopup();
          } else {
            message.content = REPLY_ERROR;
          }
        } else if (text !== '' && !holdsMoreOf(text)) {
          message.content = text;
        } else if (text === '' && resuming && !received) {
          // The server answers a reply it does not know (never started, or forgotten) with the
          // bare end marker.
          message.content = message.content === '' ? REPLY_FORGOTTEN : withOwnText(message.content, `\n\n${REPLY_FORGOTTEN}`);
        } else {
          message.content += REPLY_ENDED;
        }
        await finish();
      },
      async failed(error) {
        console.error('[chat] reply polling failed', error);
        // Without a server the message stays unfinished, for the page's stale-reply rules and a later resume.
        if (origin === 'automatic') {
          unreachable();
          return;
        }
        message.content = message.content === '' ? SERVICE_DOWN : message.content + SERVICE_DOWN_APPENDED;
        await finish();
      },
    };
  }

  async function resumeMessage(session: Session, message: Message, view: TurnView, origin: PollOrigin) {
    const mid = await saltedHash(message.id);
    for (let tries = 1; ; tries++) {
      let unreachable = false;
      const handler = messageReplyHandler(
        message,
        session.ctype,
        view,
        () => {
          session.lastUpdate = chatClock.now();
        },
        origin,
        () => {
          unreachable = true;
        },
      );
      await whilePolled(message, () => pollReply((len) => serverApi.pollChatReply(mid, len), RESUME_PLAN, handler));
      if (!unreachable || tries >= UNREACHABLE_TRIES) return;
      await chatClock.sleep(UNREACHABLE_PAUSE_MS);
    }
  }

  /** Resumes the kind's unfinished replies one after the other, each message once. */
  async function resumeKind(ctype: string, entry: { view: TurnView }) {
    const tried = new Set<string>();
    // Through the newest caller's view: the chat page that shows the kind may mount meanwhile.
    const view: TurnView = {
      setHtmlTitle: (title) => entry.view.setHtmlTitle(title),
      setHtmlData: (html) => entry.view.setHtmlData(html),
      notify: (text) => entry.view.notify(text),
    };
    for (;;) {
      const now = chatClock.now();
      const session = sessions().sessions.find((s) => s.ctype === ctype);
      const next = session?.messages.find((m) => !tried.has(m.id) && !polled.has(m.id) && shouldResume(m, now));
      if (!session || !next) return;
      tried.add(next.id);
      await resumeMessage(session, next, view, 'automatic');
    }
  }

  /** Hidden turns show results as notices or in the HTML popup, and cancel when the user closed it. */
  function hiddenReplyHandler(mid: string, ctype: string, view: TurnView): ReplyHandler {
    let openedPopup = false;
    /** Returns true when the popup this turn opened has been closed by the user. */
    const showHtml = (result: HtmlResult): boolean => {
      publishHtml(result, view, ctype);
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
        if (result.message !== '') showHiddenResult(view, result.message);
        if (!closed) return false;
        await serverApi.cancelReply(mid).catch((error: unknown) => console.error('[chat] cl failed', error));
        return true;
      },
      async final(text) {
        if (!isHtmlForm(text)) {
          if (text !== '') showHiddenResult(view, text);
          return;
        }
        const result = splitHtmlResult(text);
        if (!result) {
          view.notify(REPLY_ERROR);
          return;
        }
        if (showHtml(result)) {
          serverApi.cancelReply(mid).catch((error: unknown) => console.error('[chat] cl failed', error));
        }
        if (result.message !== '') showHiddenResult(view, result.message);
      },
      async failed(error) {
        console.error('[chat] hidden reply polling failed', error);
        view.notify('服务不可用');
      },
    };
  }

  /** A user turn once its messages are in the session: the request, then the reply's polling. */
  async function sendAndPoll(text: string, session: Session, botMessage: Message, view: TurnView) {
    const ctype = session.ctype;
    const mid = await saltedHash(botMessage.id);
    let accepted: string;
    try {
      accepted = await serverApi.sendChatMessage(text, chatRequest(session, mid));
    } catch (error) {
      console.error('[chat] chatmsg failed', error);
      botMessage.content = withOwnText(botMessage.content, SERVICE_DOWN_RESTART);
      botMessage.streaming = false;
      await sessions().onNewMessage(botMessage, ctype, true);
      return;
    }
    if (accepted !== 'ok') {
      botMessage.streaming = false;
      botMessage.content = SERVICE_DOWN;
      await sessions().onNewMessage(botMessage, ctype, true);
      return;
    }
    const handler = messageReplyHandler(botMessage, ctype, view, () => {
      const now = chatClock.now();
      botMessage.updatad = now;
      session.lastUpdate = now;
    });
    await pollReply((len) => serverApi.pollChatReply(mid, len), USER_TURN_PLAN, handler);
  }

  return {
    async onUserInput(text: string, view: TurnView): Promise<void> {
      await ensureMk();
      const notice = await runServiceCommand(text);
      if (notice !== null) {
        view.notify(notice);
        return;
      }

      const session = sessions().currentSession();
      const userMessage = createMessage({ role: 'user', content: text, isEnd: true });
      const botMessage = createMessage({ role: 'assistant', content: '', isEnd: false, streaming: true });
      sessions().updateCurrentSession((current) => {
        current.messages = current.messages.concat([userMessage, botMessage]);
      });

      await whilePolled(botMessage, () => sendAndPoll(text, session, botMessage, view));
    },

    async onOldMsgUpdate(id: string, view: TurnView): Promise<void> {
      await ensureMk();
      const session = sessions().currentSession();
      const message = session.messages.findLast((m) => m.id === id);
      if (!message) {
        view.notify('同步完成');
        return;
      }
      await resumeMessage(session, message, view, 'resume');
    },

    async resumeUnfinished(view: TurnView, ctype?: string): Promise<void> {
      const kinds = [...new Set(sessions().sessions.map((s) => s.ctype))].filter((k) => ctype === undefined || k === ctype);
      const started: Promise<void>[] = [];
      for (const kind of kinds) {
        const running = resumingKinds.get(kind);
        if (running) {
          running.view = view;
          continue;
        }
        const entry = { view };
        resumingKinds.set(kind, entry);
        started.push(
          (async () => {
            try {
              await ensureMk();
              await resumeKind(kind, entry);
            } finally {
              resumingKinds.delete(kind);
            }
          })(),
        );
      }
      await Promise.all(started);
    },

    async onUserInput_hid(text: string, view: TurnView): Promise<void> {
      await ensureMk();
      const session = sessions().currentSession();
      // A fresh random name: the reply of a hidden turn cannot be guessed from the time it was sent.
      const mid = await saltedHash(newId());
      let accepted: string;
      try {
        accepted = await serverApi.sendChatMessage(text, chatRequest(session, mid));
      } catch (error) {
        console.error('[chat] hidden chatmsg failed', error);
        view.notify('服务不可用，尝试"重启服务"');
        return;
      }
      if (accepted !== 'ok') {
        view.notify('服务不可用');
        return;
      }
      await pollReply((len) => serverApi.pollChatReply(mid, len), HIDDEN_TURN_PLAN, hiddenReplyHandler(mid, session.ctype, view));
    },
  };
}
