/**
 * One streamed turn through the real chat store, timed. Shared by the jsdom
 * runner and the page built for headless Chromium. The reply comes from a
 * local HTTP server (started by the runner) that grows the text by
 * STEP_CHARS per poll up to REPLY_CHARS and then ends it.
 */
import { setServerBaseForTests } from '@/client/connection';
import { chatClock } from '@/store/chat-polling';
import { useChatStore, type ChatOperations } from '@/store/chat';
import { createEmptySession } from '@/store/sessions';
import { createMessage, type Session } from '@/store/records';

export const REPLY_CHARS = 100_000;
export const STEP_CHARS = 1_000;
export const MiB = 1024 * 1024;

/** A reply text of `n` characters, mixed Chinese and ASCII like real answers. */
export function replyText(n: number): string {
  const unit = '智能助手正在整理结果。Result line with some **markdown** and `code`.\n';
  return unit.repeat(Math.ceil(n / unit.length)).slice(0, n);
}

/** Sessions whose stored form takes about `bytes` of local storage (two bytes per character). */
function sessionsOfSize(bytes: number): Session[] {
  const agent = { ...createEmptySession(), ctype: '4', topic: 'Ai-Agent' };
  const commands = { ...createEmptySession(), ctype: '1', topic: '指令' };
  const text = replyText(2000);
  let chars = 0;
  while (chars * 2 < bytes) {
    const message = createMessage({ role: commands.messages.length % 2 ? 'assistant' : 'user', content: text, isEnd: true });
    commands.messages.push(message);
    chars += JSON.stringify(message).length;
  }
  return [agent, commands];
}

function percentile(sorted: number[], p: number) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

export interface StreamFigures {
  storage: string;
  updates: number;
  'record median ms': number;
  'record p95 ms': number;
  'store writes': number;
  'writes total ms': number;
  'amortised ms/update': number;
  'turn total ms': number;
  'paced waits s': number;
}

/**
 * Times every whole-store write, wherever it runs (while recording a change, or later when a held write
 * comes due): its serialisation and the storage call. Returns the durations so far and a function that undoes
 * the timing.
 */
function timeStoreWrites(): { durations: number[]; restore: () => void } {
  const durations: number[] = [];
  const stringify = JSON.stringify;
  const setItem = Storage.prototype.setItem;
  let serialising = 0;
  JSON.stringify = function timedStringify(this: unknown, ...args: Parameters<typeof stringify>) {
    const start = performance.now();
    const text = stringify.apply(this, args);
    serialising += performance.now() - start;
    return text;
  } as typeof stringify;
  Storage.prototype.setItem = function timedSetItem(this: Storage, key: string, value: string) {
    const start = performance.now();
    try {
      setItem.call(this, key, value);
    } finally {
      if (key === 'tovakmate-store') durations.push(performance.now() - start + serialising);
      serialising = 0;
    }
  };
  return {
    durations,
    restore: () => {
      JSON.stringify = stringify;
      Storage.prototype.setItem = setItem;
    },
  };
}

/** Runs one turn against the server at `serverBase` with the chat store holding about `storageBytes`. */
export async function streamOnce(serverBase: string, storageBytes: number): Promise<StreamFigures> {
  localStorage.clear();
  useChatStore.setState({ sessions: sessionsOfSize(storageBytes), currentSessionIndex: 0 });
  const storedBytes = (localStorage.getItem('tovakmate-store') ?? '').length * 2;
  setServerBaseForTests(serverBase);

  // Waits are added up, not slept, so only the work is timed.
  let pacedMs = 0;
  const realSleep = chatClock.sleep;
  chatClock.sleep = async (ms) => {
    pacedMs += ms;
  };
  // What the poller waits for when it records a non-final change: the typing path's share.
  const original = useChatStore.getState().onNewMessage;
  const records: number[] = [];
  const timed: ChatOperations['onNewMessage'] = (message, ctype, final) => {
    const start = performance.now();
    const done = original(message, ctype, final);
    if (!final) records.push(performance.now() - start);
    return done;
  };
  useChatStore.setState({ onNewMessage: timed });

  const writes = timeStoreWrites();
  const started = performance.now();
  try {
    await useChatStore.getState().onUserInput('写一篇长文', { setHtmlTitle() {}, setHtmlData() {}, notify() {} });
  } finally {
    writes.restore();
    useChatStore.setState({ onNewMessage: original });
    chatClock.sleep = realSleep;
    setServerBaseForTests(null);
  }
  const turnMs = performance.now() - started;

  const messages = useChatStore.getState().sessions[0].messages;
  const received = messages[messages.length - 1].content.length;
  if (received !== REPLY_CHARS) throw new Error(`reply arrived with ${received} characters`);
  const stored = JSON.parse(localStorage.getItem('tovakmate-store') ?? '{}');
  const storedReply = stored.state?.sessions?.[0]?.messages?.at(-1);
  if (!storedReply?.isEnd) throw new Error('the ended reply was not written');
  const sorted = [...records].sort((a, b) => a - b);
  const writesTotal = writes.durations.reduce((a, b) => a + b, 0);
  return {
    storage: `${(storedBytes / MiB).toFixed(2)} MiB`,
    updates: records.length,
    'record median ms': +percentile(sorted, 50).toFixed(2),
    'record p95 ms': +percentile(sorted, 95).toFixed(2),
    'store writes': writes.durations.length,
    'writes total ms': Math.round(writesTotal),
    'amortised ms/update': +(writesTotal / records.length).toFixed(2),
    'turn total ms': Math.round(turnMs),
    'paced waits s': +(pacedMs / 1000).toFixed(1),
  };
}
