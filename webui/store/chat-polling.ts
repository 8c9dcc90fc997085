/**
 * The reply polling loop shared by every kind of turn. It knows nothing about
 * messages or toasts: it fetches, decodes, paces itself and hands each reply to
 * the turn's handler. Time comes in through `clock` so tests can drive it.
 */
import { utf8Length } from '@/client/envelope';
import { finalTextOf, hiddenReplyPause, messageReplyPause } from './chat-reply';

export interface PollClock {
  sleep(ms: number): Promise<void>;
  now(): number;
}

/** The clock the chat store runs on; tests replace its members. */
export const chatClock: PollClock = {
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => Date.now(),
};

/** Pacing of one kind of turn. */
export interface PollPlan {
  /** Pause before every poll. */
  beforePoll: number;
  /** Pause after a non-empty reply (after the length-dependent pause). */
  afterReply: number;
  /** Pause after an empty reply. */
  afterEmpty: number;
  /** Length-dependent pause after a non-empty reply text. */
  replyPause(chars: number): number;
  /** Whether polls tell the server how much text we already have (`len`). */
  sendsLen: boolean;
}

export const USER_TURN_PLAN: PollPlan = {
  beforePoll: 200,
  afterReply: 500,
  afterEmpty: 0,
  replyPause: messageReplyPause,
  sendsLen: true,
};

export const RESUME_PLAN: PollPlan = {
  beforePoll: 500,
  afterReply: 0,
  afterEmpty: 0,
  replyPause: messageReplyPause,
  sendsLen: true,
};

export const HIDDEN_TURN_PLAN: PollPlan = {
  beforePoll: 200,
  afterReply: 200,
  afterEmpty: 200,
  replyPause: hiddenReplyPause,
  sendsLen: false,
};

/** What a turn does with its replies. */
export interface ReplyHandler {
  /** A poll answered with an empty body. */
  nothingNew(): void;
  /** A reply without the end marker (the whole text so far). Return true to stop polling. */
  partial(text: string): Promise<boolean> | boolean;
  /** The reply ended; `text` is what came before the end marker. */
  final(text: string): Promise<void>;
  /** A poll failed (no connection or an unreadable body). */
  failed(error: unknown): Promise<void>;
}

/**
 * One `chatmsg2` request: the decoded reply, "" for an empty body (nothing new).
 * `len` is absent when the plan does not send it.
 */
export type FetchReply = (len: number | undefined) => Promise<string>;

/** Runs until the reply ends, a poll fails, or the handler asks to stop. */
export async function pollReply(
  fetchReply: FetchReply,
  plan: PollPlan,
  handler: ReplyHandler,
  clock: PollClock = chatClock,
): Promise<void> {
  let len = 0;
  for (;;) {
    await clock.sleep(plan.beforePoll);
    let text: string;
    try {
      text = await fetchReply(plan.sendsLen ? len : undefined);
    } catch (error) {
      await handler.failed(error);
      return;
    }
    if (text === '') {
      handler.nothingNew();
      if (plan.afterEmpty > 0) await clock.sleep(plan.afterEmpty);
      continue;
    }
    const finalText = finalTextOf(text);
    if (finalText !== null) {
      await handler.final(finalText);
      return;
    }
    if (await handler.partial(text)) return;
    len = utf8Length(text);
    const pause = plan.replyPause(text.length);
    if (pause > 0) await clock.sleep(pause);
    if (plan.afterReply > 0) await clock.sleep(plan.afterReply);
  }
}
