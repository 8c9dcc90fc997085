import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  HIDDEN_TURN_PLAN,
  pollReply,
  RESUME_PLAN,
  USER_TURN_PLAN,
  type PollPlan,
  type ReplyHandler,
} from './chat-polling';
import { hiddenReplyPause, messageReplyPause } from './chat-reply';

const END = '**end++**end++';

/**
 * Runs a loop on fake timers against scripted replies and returns the times
 * (ms since start) at which each poll went out, with the `len` it carried.
 */
async function pollTimes(plan: PollPlan, replies: string[]) {
  const start = Date.now();
  const polls: { at: number; len: number | undefined }[] = [];
  const handler: ReplyHandler = {
    nothingNew: vi.fn(),
    partial: vi.fn(() => false),
    final: vi.fn(async () => {}),
    failed: vi.fn(async () => {}),
  };
  const script = [...replies];
  const done = pollReply(
    async (len) => {
      polls.push({ at: Date.now() - start, len });
      return script.shift() ?? '';
    },
    plan,
    handler,
  );
  await vi.runAllTimersAsync();
  await done;
  return { polls, handler };
}

describe('pollReply pacing (fake timers)', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const long = 'x'.repeat(1200); // 1200 characters: 200 ms extra in every plan
  it.each([
    // plan, first poll, after an empty reply, after a 1200-character reply
    ['user turn', USER_TURN_PLAN, [200, 400, 400 + 200 + 500 + 200]],
    ['resume', RESUME_PLAN, [500, 1000, 1000 + 200 + 500]],
    ['hidden turn', HIDDEN_TURN_PLAN, [200, 200 + 200 + 200, 600 + 200 + 200 + 200]],
  ])('%s waits as its plan says', async (_name, plan, expected) => {
    const { polls, handler } = await pollTimes(plan as PollPlan, ['', long, END]);
    expect(polls.map((p) => p.at)).toEqual(expected);
    expect(handler.nothingNew).toHaveBeenCalledTimes(1);
    expect(handler.partial).toHaveBeenCalledWith(long);
    expect(handler.final).toHaveBeenCalledWith('');
  });

  it('sends the UTF-8 size of the last non-empty reply as len, and none in hidden turns', async () => {
    const { polls } = await pollTimes(USER_TURN_PLAN, ['你好', '', '你好ab', END]);
    expect(polls.map((p) => p.len)).toEqual([0, 6, 6, 8]);
    const hidden = await pollTimes(HIDDEN_TURN_PLAN, ['你好', END]);
    expect(hidden.polls.map((p) => p.len)).toEqual([undefined, undefined]);
  });

  it('hands the text before the end marker to final and stops', async () => {
    const { polls, handler } = await pollTimes(USER_TURN_PLAN, ['abc', 'abcdef' + END, 'never asked']);
    expect(polls).toHaveLength(2);
    expect(handler.final).toHaveBeenCalledWith('abcdef');
  });

  it('stops when the handler asks to', async () => {
    const handler: ReplyHandler = {
      nothingNew: vi.fn(),
      partial: vi.fn(() => true),
      final: vi.fn(async () => {}),
      failed: vi.fn(async () => {}),
    };
    const fetchReply = vi.fn(async () => 'text');
    const done = pollReply(fetchReply, HIDDEN_TURN_PLAN, handler);
    await vi.runAllTimersAsync();
    await done;
    expect(fetchReply).toHaveBeenCalledTimes(1);
    expect(handler.final).not.toHaveBeenCalled();
  });

  it('reports a failed poll and stops', async () => {
    const handler: ReplyHandler = {
      nothingNew: vi.fn(),
      partial: vi.fn(() => false),
      final: vi.fn(async () => {}),
      failed: vi.fn(async () => {}),
    };
    const error = new TypeError('fetch failed');
    const fetchReply = vi.fn().mockResolvedValueOnce('a').mockRejectedValueOnce(error);
    const done = pollReply(fetchReply, USER_TURN_PLAN, handler);
    await vi.runAllTimersAsync();
    await done;
    expect(handler.failed).toHaveBeenCalledWith(error);
    expect(fetchReply).toHaveBeenCalledTimes(2);
  });

  it('uses the clock it is given', async () => {
    vi.useRealTimers();
    const sleeps: number[] = [];
    const clock = { sleep: async (ms: number) => void sleeps.push(ms), now: () => 0 };
    const replies = ['a', END];
    const handler: ReplyHandler = { nothingNew() {}, partial: () => false, final: async () => {}, failed: async () => {} };
    await pollReply(async () => replies.shift() ?? '', USER_TURN_PLAN, handler, clock);
    expect(sleeps).toEqual([200, 500, 200]);
  });
});

describe('length-dependent pauses', () => {
  it.each([
    [0, 0, 0],
    [999, 0, 0],
    [1000, 200, 200],
    [4999, 200, 200],
    [5000, 500, 500],
    [9999, 500, 500],
    [10000, 1000, 800],
    [49999, 1000, 800],
    [50000, 1500, 1000],
  ])('%i characters: %i ms in message turns, %i ms in hidden turns', (chars, message, hidden) => {
    expect(messageReplyPause(chars)).toBe(message);
    expect(hiddenReplyPause(chars)).toBe(hidden);
  });
});
