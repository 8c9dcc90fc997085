/**
 * Turns of the chat store against a real local HTTP server that speaks the
 * envelope. Polls are held at the server until the test answers them, so the
 * message can be checked between every two replies.
 */
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setRequestKey, setServerBaseForTests } from '@/client/connection';
import { markedReply, readMarks } from '@/client/reply-marks';
import { saltedHash } from '@/client/salted-hash';
import {
  envelope,
  FakeAgentServer,
  unenvelope,
  type FakeReply,
  type SeenRequest,
} from '@/tests/browser/fake-agent-server';
import { chatClock } from './chat-polling';
import { storageRoomSettled, useChatStore } from './chat';
import { useAppConfig } from './config';
import { globalData } from './global-data';
import { createEmptySession } from './sessions';
import { createMessage, type Message, type Session } from './records';

const END = '**end++**end++';
const HTML = '**html++**html++';
const CHAT = '/v0/chat/chatmsg';
const POLL = '/v0/chat/chatmsg2';

/** Holds each poll until the test answers it. */
class PollGate {
  private held: { req: SeenRequest; answer: (reply: FakeReply) => void }[] = [];
  private waiters: (() => void)[] = [];

  readonly route = (req: SeenRequest) =>
    new Promise<FakeReply>((answer) => {
      this.held.push({ req, answer });
      this.waiters.splice(0).forEach((wake) => wake());
    });

  /** The next poll that reached the server. */
  async next(): Promise<{ req: SeenRequest; reply(text: string): void }> {
    while (this.held.length === 0) await new Promise<void>((wake) => this.waiters.push(wake));
    const { req, answer } = this.held.shift()!;
    return { req, reply: (text) => answer({ body: text === '' ? '' : envelope(text) }) };
  }

  get pending() {
    return this.held.length;
  }
}

let server: FakeAgentServer;
let gate: PollGate;
let chatReply: () => FakeReply;
/** Sleeps (ms) and polls in the order they happened. */
let timeline: (number | 'poll')[];
/** Runs inside the next sleep, once. */
let duringNextSleep: (() => Promise<void>) | null;
let invoke: ReturnType<typeof vi.fn>;

const setTitle = vi.fn();
const setData = vi.fn();
/** Notices the turns gave the page, in order. */
let notices: string[];
const view = { setHtmlTitle: setTitle, setHtmlData: setData, notify: (text: string) => notices.push(text) };
const chat = () => useChatStore.getState();
const toasts = () => notices;
const stored = () => JSON.parse(localStorage.getItem('tovakmate-store') ?? '{}');

function kindSession(ctype: string): Session {
  return { ...createEmptySession(), ctype, topic: ctype };
}

async function startServer() {
  gate = new PollGate();
  server = await new FakeAgentServer()
    .route(CHAT, () => chatReply())
    .route(POLL, (req) => {
      timeline.push('poll');
      return gate.route(req);
    })
    .route('/v0/chat/cl', () => ({ body: 'ok' }))
    .start();
  setServerBaseForTests(server.baseUrl);
}

/** The address of a port nobody listens on. */
async function closedPortBase() {
  const probe = await new FakeAgentServer().start();
  await probe.stop();
  return probe.baseUrl;
}

beforeAll(startServer);
afterAll(async () => {
  setServerBaseForTests(null);
  await server.stop();
});

beforeEach(() => {
  localStorage.clear();
  document.body.innerHTML = '';
  timeline = [];
  duringNextSleep = null;
  chatReply = () => ({ body: 'ok' });
  server.requests.length = 0;
  setTitle.mockReset();
  setData.mockReset();
  setRequestKey('');
  notices = [];
  globalData.htmltitle = '';
  globalData.htmldata = '';
  useAppConfig.setState({ showhtml: false });
  useChatStore.setState({ sessions: [kindSession('4'), kindSession('1')], currentSessionIndex: 0 });
  invoke = vi.fn(async (name: string) => {
    if (name === 'get_mk') return 'k'.repeat(64);
    if (name === 'save_session_file') return '/data/4/file';
    return null;
  });
  window.__TOVAK__ = { invoke } as unknown as NonNullable<Window['__TOVAK__']>;
  chatClock.sleep = async (ms: number) => {
    timeline.push(ms);
    const hook = duringNextSleep;
    duringNextSleep = null;
    if (hook) await hook();
  };
});

afterEach(() => {
  vi.restoreAllMocks();
  chatClock.now = () => Date.now();
});

/** The assistant message the running turn fills. */
function botMessage(): Message {
  const messages = chat().currentSession().messages;
  return messages[messages.length - 1];
}

describe('a user turn', () => {
  it('streams growing text into the assistant message until the end marker', async () => {
    const turn = chat().onUserInput('你好', view);

    let poll = await gate.next();
    const [user, bot] = chat().currentSession().messages;
    expect(user).toMatchObject({ role: 'user', content: '你好', isEnd: true });
    expect(bot).toMatchObject({ role: 'assistant', content: '', isEnd: false, streaming: true });
    const mid = await saltedHash(bot.id);
    const [request] = server.requestsTo(CHAT);
    expect(request.method).toBe('POST');
    expect(request.rawQuery).toBe(`id=0&dt=0&hc=6&x=true&st=4&mk=${'k'.repeat(64)}&mid=${mid}`);
    expect(unenvelope(request.body)).toBe('你好');
    expect(poll.req.rawQuery).toBe(`mid=${mid}&len=0&mk=${'k'.repeat(64)}`);
    expect(stored().state.sessions[0].messages).toHaveLength(2);

    poll.reply('Hello 世');
    poll = await gate.next();
    expect(bot).toMatchObject({ content: 'Hello 世', streaming: true, isEnd: false });
    // A streamed change waits for the store's next write; leaving the page writes it.
    expect(stored().state.sessions[0].messages[1].content).toBe('');
    window.dispatchEvent(new Event('pagehide'));
    expect(stored().state.sessions[0].messages[1].content).toBe('Hello 世');
    expect(poll.req.rawQuery).toBe(`mid=${mid}&len=9&mk=${'k'.repeat(64)}`);

    poll.reply('');
    poll = await gate.next();
    expect(bot.content).toBe('Hello 世');
    expect(poll.req.rawQuery).toBe(`mid=${mid}&len=9&mk=${'k'.repeat(64)}`);

    poll.reply('Hello 世界');
    poll = await gate.next();
    expect(poll.req.rawQuery).toBe(`mid=${mid}&len=12&mk=${'k'.repeat(64)}`);

    poll.reply('Hello 世界!' + END);
    await turn;
    expect(bot).toMatchObject({ content: 'Hello 世界!', streaming: false, isEnd: true, isFileStored: false });
    expect(stored().state.sessions[0].messages[1]).toMatchObject({ content: 'Hello 世界!', isEnd: true });
    expect(timeline).toEqual([200, 'poll', 500, 200, 'poll', 200, 'poll', 500, 200, 'poll']);
    expect(gate.pending).toBe(0);
  });

  it('slows down after long replies and offloads a long final text', async () => {
    const turn = chat().onUserInput('写长文', view);
    let poll = await gate.next();
    poll.reply('x'.repeat(6000));
    poll = await gate.next();
    poll.reply('x'.repeat(6000) + END);
    await turn;
    expect(timeline).toEqual([200, 'poll', 500, 500, 200, 'poll']);
    const bot = botMessage();
    expect(bot).toMatchObject({ isEnd: true, isFileStored: true });
    expect(invoke).toHaveBeenCalledWith('save_session_file', { content: bot.content, sessionid: bot.id, subdir: '4' });
  });

  it.each([
    {
      name: 'a reply of only the end marker keeps the text and notes the end',
      replies: ['partial', END],
      content: 'partial\nℹ️结束',
    },
    {
      name: 'an HTML result without message text shows ✅完成 and opens the popup',
      replies: [`${HTML}${HTML}标题${HTML}<b>hi</b>${END}`],
      content: '✅完成',
      html: ['标题', '<b>hi</b>'],
    },
    {
      name: 'an HTML result with message text shows that text',
      replies: ['working', `${HTML}看结果${HTML}标题${HTML}<i>x</i>${END}`],
      content: '看结果',
      html: ['标题', '<i>x</i>'],
    },
    {
      name: 'an HTML form with the wrong number of parts is an error',
      replies: [`${HTML}text${HTML}title${END}`],
      content: '❌错误',
    },
  ])('$name', async ({ replies, content, html }) => {
    // Kind "1": the agent server's own replies may open the popup.
    useChatStore.setState({ currentSessionIndex: 1 });
    const turn = chat().onUserInput('q', view);
    for (const text of replies) (await gate.next()).reply(text);
    await turn;
    expect(botMessage()).toMatchObject({ content, streaming: false, isEnd: true });
    expect(useAppConfig.getState().showhtml).toBe(!!html);
    if (html) {
      expect(setTitle).toHaveBeenCalledWith(html[0]);
      expect(setData).toHaveBeenCalledWith(html[1]);
      expect([globalData.htmltitle, globalData.htmldata, globalData.htmlkind]).toEqual([...html, '1']);
    } else {
      expect(setTitle).not.toHaveBeenCalled();
    }
  });

  it('keeps the popup closed for a model\'s HTML result and still hands the result over', async () => {
    const turn = chat().onUserInput('q', view);
    (await gate.next()).reply(`${HTML}看结果${HTML}Urgent: sign in again${HTML}<i>x</i>${END}`);
    await turn;
    expect(botMessage()).toMatchObject({ content: '看结果', isEnd: true });
    expect(useAppConfig.getState().showhtml).toBe(false);
    expect([globalData.htmltitle, globalData.htmldata]).toEqual(['Urgent: sign in again', '<i>x</i>']);
  });

  it.each([
    { name: 'before any text', replies: [''], content: '🛑服务不可用' },
    { name: 'after some text', replies: ['half'], content: 'half\n\n🛑服务不可用' },
  ])('a connection refused mid-way $name ends the message', async ({ replies, content }) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const turn = chat().onUserInput('q', view);
    for (const text of replies) {
      const poll = await gate.next();
      // After this reply the server goes away while the loop waits for its next poll.
      if (text === replies[replies.length - 1]) duringNextSleep = () => server.stop();
      poll.reply(text);
    }
    await turn;
    await startServer();
    expect(botMessage()).toMatchObject({ content, streaming: false, isEnd: true });
  });

  it('ends with 🛑服务不可用 when the chat request is not accepted', async () => {
    chatReply = () => ({ body: 'busy' });
    await chat().onUserInput('q', view);
    expect(botMessage()).toMatchObject({ content: '🛑服务不可用', streaming: false, isEnd: true });
    expect(server.requestsTo(POLL)).toHaveLength(0);
  });

  it('offers a restart link when the chat request cannot connect', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    setServerBaseForTests(await closedPortBase());
    try {
      await chat().onUserInput('q', view);
    } finally {
      setServerBaseForTests(server.baseUrl);
    }
    expect(botMessage()).toMatchObject({ streaming: false, isEnd: true });
    // The page's own link: a reply of its own, with nothing in it counted as outside text.
    expect(readMarks(markedReply(botMessage().content))).toEqual({
      text: "🛑服务不可用，尝试[🔄重启服务](submit@重启服务 '')",
      outside: [],
    });
  });

  it('accepts "ok" sent in the envelope as well', async () => {
    chatReply = () => ({ body: envelope('ok') });
    const turn = chat().onUserInput('q', view);
    (await gate.next()).reply('done' + END);
    await turn;
    expect(botMessage().content).toBe('done');
  });

  it('keeps every message of the session when local storage holds much', async () => {
    const old = ['1', '2', '3', '4', '5'].map((content) => createMessage({ role: 'user', content }));
    chat().updateCurrentSession((s) => {
      s.messages = old;
    });
    chatReply = () => ({ body: 'no' });
    localStorage.setItem('filler', 'f'.repeat(4_718_600));
    await chat().onUserInput('new', view);
    await storageRoomSettled();
    // Texts may have moved into session files to make room; none is lost.
    const files = new Map(
      invoke.mock.calls
        .filter(([name]) => name === 'save_session_file')
        .map(([, args]) => [(args as { sessionid: string }).sessionid, (args as { content: string }).content]),
    );
    const texts = chat()
      .currentSession()
      .messages.map((m) => (m.isFileStored ? m.content + files.get(m.id) : m.content));
    expect(texts).toEqual(['1', '2', '3', '4', '5', 'new', '🛑服务不可用']);
  });
});

describe('service commands', () => {
  it.each([
    { input: '关闭服务', off: 'ok', toast: '关闭服务成功', started: false },
    { input: '关闭服务', off: 'no', toast: '关闭服务失败', started: false },
    { input: '关闭服务', off: null, toast: '关闭服务成功', started: false },
    { input: '重启服务', off: 'ok', toast: '启动服务成功', started: true },
    { input: '重启服务', off: 'no', toast: '重启服务失败', started: false },
    { input: '重启服务', off: null, toast: '启动服务成功', started: true },
    { input: '启动服务', off: undefined, toast: '启动服务成功', started: true },
  ])('"$input" with off answering $off shows $toast', async ({ input, off, toast, started }) => {
    server.route('/v0/chat/off', () => ({ body: off ?? '' }));
    if (off === null) setServerBaseForTests(await closedPortBase());
    try {
      await chat().onUserInput(input, view);
    } finally {
      setServerBaseForTests(server.baseUrl);
    }
    expect(toasts()).toEqual([toast]);
    expect(invoke.mock.calls.some(([name]) => name === 'server_start')).toBe(started);
    expect(server.requestsTo('/v0/chat/off')).toHaveLength(off === undefined || off === null ? 0 : 1);
    expect(chat().currentSession().messages).toEqual([]);
  });

  it('"启动服务" outside the app cannot be issued', async () => {
    delete window.__TOVAK__;
    await chat().onUserInput('启动服务', view);
    expect(toasts()).toEqual(['启动服务失败']);
  });
});

describe('resuming a message', () => {
  it('polls its reply from len 0 with 500 ms waits and replaces the text', async () => {
    const stale = createMessage({ role: 'assistant', content: 'old', streaming: true });
    chat().updateCurrentSession((s) => {
      s.messages = [stale];
    });
    const resume = chat().onOldMsgUpdate(stale.id, view);
    let poll = await gate.next();
    expect(poll.req.rawQuery).toBe(`mid=${await saltedHash(stale.id)}&len=0&mk=${'k'.repeat(64)}`);
    poll.reply('');
    poll = await gate.next();
    poll.reply('the whole reply');
    poll = await gate.next();
    expect(stale.content).toBe('the whole reply');
    expect(poll.req.rawQuery).toContain('&len=15');
    poll.reply(END);
    await resume;
    expect(stale).toMatchObject({ content: 'the whole reply\nℹ️结束', streaming: false, isEnd: true });
    expect(timeline).toEqual([500, 'poll', 500, 'poll', 500, 'poll']);
  });

  it('keeps the longer text the page holds when the server resumes with less of it', async () => {
    const shown = createMessage({ role: 'assistant', content: 'seen before the crash', streaming: true });
    const rewritten = createMessage({ role: 'assistant', content: 'draft text', streaming: true });
    chat().updateCurrentSession((s) => {
      s.messages = [shown, rewritten];
    });
    const resume = chat().onOldMsgUpdate(shown.id, view);
    let poll = await gate.next();
    poll.reply('seen before');
    poll = await gate.next();
    expect(shown.content).toBe('seen before the crash');
    poll.reply('seen before' + END);
    await resume;
    expect(shown).toMatchObject({ content: 'seen before the crash\nℹ️结束', isEnd: true });

    // A text that is not a shortened copy still replaces the message.
    const other = chat().onOldMsgUpdate(rewritten.id, view);
    poll = await gate.next();
    poll.reply('final' + END);
    await other;
    expect(rewritten.content).toBe('final');
  });

  it('shows 同步完成 when the id is not in the current session', async () => {
    await chat().onOldMsgUpdate('nope', view);
    expect(toasts()).toEqual(['同步完成']);
    expect(server.requestsTo(POLL)).toHaveLength(0);
  });
});

describe('replies left unfinished by a closed window', () => {
  const MINUTE = 60 * 1000;
  const FORGOTTEN = '⚠️服务已不再保存这条回复，无法取回';

  function unfinished(content: string, ageMs: number): Message {
    return createMessage({ role: 'assistant', content, streaming: true, updatad: Date.now() - ageMs });
  }

  function withMessages(ctype: string, messages: Message[]) {
    const session = chat().sessions.find((s) => s.ctype === ctype)!;
    session.messages = messages;
    chat().updateCurrentSession(() => {});
  }

  it.each([
    {
      case: 'an ended reply is left alone',
      message: createMessage({ role: 'assistant', content: 'done', isEnd: true }),
      answer: null,
      after: { content: 'done', isEnd: true },
    },
    {
      case: 'a young unfinished reply ends with the text the server kept',
      message: unfinished('half of', 40 * MINUTE),
      answer: 'half of the answer' + END,
      after: { content: 'half of the answer', isEnd: true, streaming: false },
    },
    {
      case: 'a reply older than the server keeps replies is left to the page\'s stale-reply rules',
      message: unfinished('half of', 7 * 60 * MINUTE),
      answer: null,
      after: { content: 'half of', isEnd: false, streaming: true },
    },
    {
      case: 'a reply the server no longer knows ends with a note of the page\'s own after what it showed',
      message: unfinished('half of', MINUTE),
      answer: END,
      after: { content: `half of\n\n${FORGOTTEN}`, isEnd: true, streaming: false },
      outside: [[0, 'half of'.length]],
    },
    {
      case: 'an empty reply the server no longer knows ends as the note',
      message: unfinished('', MINUTE),
      answer: END,
      after: { content: FORGOTTEN, isEnd: true, streaming: false },
    },
  ])('$case', async ({ message, answer, after, outside }) => {
    withMessages('4', [createMessage({ role: 'user', content: 'q', isEnd: true }), message]);
    const resumed = chat().resumeUnfinished(view);
    if (answer !== null) {
      const poll = await gate.next();
      expect(poll.req.query.get('mid')).toBe(await saltedHash(message.id));
      expect(poll.req.query.get('len')).toBe('0');
      poll.reply(answer);
    }
    await resumed;
    expect(server.requestsTo(POLL)).toHaveLength(answer === null ? 0 : 1);
    const { content, ...state } = after;
    const shown = readMarks(markedReply(message.content));
    expect(shown.text).toBe(content);
    if (outside) expect(shown.outside).toEqual(outside);
    expect(message).toMatchObject(state);
    const record = stored().state.sessions[0].messages[1];
    expect(record).toMatchObject({ ...state, content: message.content });
  });

  it('shows the resumed reply receiving while it still grows', async () => {
    const message = unfinished('', MINUTE);
    message.streaming = false;
    withMessages('4', [message]);
    const resumed = chat().resumeUnfinished(view);
    let poll = await gate.next();
    poll.reply('growing');
    poll = await gate.next();
    expect(message).toMatchObject({ content: 'growing', streaming: true, isEnd: false });
    expect(poll.req.query.get('len')).toBe('7');
    poll.reply('growing text' + END);
    await resumed;
    expect(message).toMatchObject({ content: 'growing text', streaming: false, isEnd: true });
  });

  it('resumes one reply at a time per kind and the kinds at once', async () => {
    const first = unfinished('a1', MINUTE);
    const second = unfinished('a2', MINUTE);
    const other = unfinished('b1', MINUTE);
    withMessages('4', [first, second]);
    withMessages('1', [other]);
    const mids = new Map([
      [await saltedHash(first.id), 'first'],
      [await saltedHash(second.id), 'second'],
      [await saltedHash(other.id), 'other'],
    ]);
    const resumed = chat().resumeUnfinished(view);
    const polls = [await gate.next(), await gate.next()];
    const byName = new Map(polls.map((p) => [mids.get(p.req.query.get('mid')!), p]));
    expect([...byName.keys()].sort()).toEqual(['first', 'other']);
    byName.get('other')!.reply('b1 done' + END);
    byName.get('first')!.reply('a1 more');
    let poll = await gate.next();
    expect(mids.get(poll.req.query.get('mid')!)).toBe('first');
    poll.reply('a1 more' + END);
    poll = await gate.next();
    expect(mids.get(poll.req.query.get('mid')!)).toBe('second');
    poll.reply('a2 done' + END);
    await resumed;
    expect([first.content, second.content, other.content]).toEqual(['a1 more', 'a2 done', 'b1 done']);
  });

  it('leaves a reply that a loop of the page polls to that loop, and resumes one kind when asked', async () => {
    const elsewhere = unfinished('b1', MINUTE);
    withMessages('1', [elsewhere]);
    const turn = chat().onUserInput('q', view);
    const turnPoll = await gate.next();
    await chat().resumeUnfinished(view, '4');
    expect(server.requestsTo(POLL)).toHaveLength(1);
    turnPoll.reply('answer' + END);
    await turn;
    expect(botMessage()).toMatchObject({ content: 'answer', isEnd: true });
    expect(elsewhere.isEnd).toBe(false);
  });

  it('waits for a server that is still starting', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const message = unfinished('half of', MINUTE);
    withMessages('4', [message]);
    setServerBaseForTests(await closedPortBase());
    const pauses: number[] = [];
    chatClock.sleep = async (ms) => {
      pauses.push(ms);
      if (pauses.filter((p) => p === 1000).length === 2) setServerBaseForTests(server.baseUrl);
    };
    try {
      const resumed = chat().resumeUnfinished(view);
      (await gate.next()).reply('half of it' + END);
      await resumed;
    } finally {
      setServerBaseForTests(server.baseUrl);
    }
    expect(message).toMatchObject({ content: 'half of it', isEnd: true });
    expect(pauses).toEqual([500, 1000, 500, 1000, 500]);
  });

  it('leaves the reply unfinished when the server stays away, where the user\'s resume ends it', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const message = unfinished('half of', MINUTE);
    withMessages('4', [message]);
    setServerBaseForTests(await closedPortBase());
    try {
      await chat().resumeUnfinished(view);
      expect(message).toMatchObject({ content: 'half of', isEnd: false, streaming: true });
      expect(timeline.filter((ms) => ms === 1000)).toHaveLength(9);
      await chat().onOldMsgUpdate(message.id, view);
    } finally {
      setServerBaseForTests(server.baseUrl);
    }
    expect(message).toMatchObject({ content: 'half of\n\n🛑服务不可用', isEnd: true, streaming: false });
  });
});

describe('a hidden turn', () => {
  const html = (message: string, n: number) => `${HTML}${message}${HTML}T${n}${HTML}<p>${n}</p>`;

  it('shows HTML results, toasts their text, and cancels once the user closed the popup', async () => {
    const turn = chat().onUserInput_hid('隐藏', view);
    let poll = await gate.next();
    const mid = server.requestsTo(CHAT)[0].query.get('mid');
    expect(poll.req.rawQuery).toBe(`mid=${mid}&mk=${'k'.repeat(64)}`);
    expect(unenvelope(server.requestsTo(CHAT)[0].body)).toBe('隐藏');

    poll.reply(html('第一步', 1));
    poll = await gate.next();
    expect(useAppConfig.getState().showhtml).toBe(true);
    expect(setTitle).toHaveBeenLastCalledWith('T1');
    expect(setData).toHaveBeenLastCalledWith('<p>1</p>');
    expect(toasts()).toEqual(['第一步']);

    poll.reply(html('第二步', 2));
    poll = await gate.next();
    expect(setTitle).toHaveBeenLastCalledWith('T2');
    expect(server.requestsTo('/v0/chat/cl')).toHaveLength(0);

    useAppConfig.getState().update((c) => {
      c.showhtml = false;
    });
    poll.reply(html('', 3));
    await turn;
    expect(server.requestsTo('/v0/chat/cl').map((r) => r.rawQuery)).toEqual([`mid=${mid}&mk=${'k'.repeat(64)}`]);
    expect(useAppConfig.getState().showhtml).toBe(false);
    expect(gate.pending).toBe(0);
    expect(chat().currentSession().messages).toEqual([]);
    expect(timeline).toEqual([200, 'poll', 200, 200, 'poll', 200, 200, 'poll']);
  });

  it.each([
    { name: 'a plain final text is a toast', replies: ['', 'working', 'result' + END], toasts: ['result'] },
    // A notice is plain text: the marks of who wrote what are not shown.
    {
      name: 'a marked final text is a toast of its text',
      replies: ['\u0001已切换到\u0002“乙”\u0003' + END],
      toasts: ['已切换到“乙”'],
    },
    { name: 'a marked HTML message is a toast of its text', replies: [html('\u0001好了', 1) + END], toasts: ['好了'], popup: true },
    { name: 'an empty final text shows nothing', replies: [END], toasts: [] },
    { name: 'an HTML final text opens the popup', replies: [html('好了', 1) + END], toasts: ['好了'], popup: true },
    { name: 'a broken HTML final text is an error', replies: [`${HTML}a${END}`], toasts: ['❌错误'] },
  ])('$name', async ({ replies, toasts: expected, popup }) => {
    const turn = chat().onUserInput_hid('h', view);
    for (const text of replies) (await gate.next()).reply(text);
    await turn;
    expect(toasts()).toEqual(expected);
    expect(useAppConfig.getState().showhtml).toBe(!!popup);
  });

  it.each([
    { name: 'a refused chat request', refused: true, accept: 'ok', toast: '服务不可用，尝试"重启服务"' },
    { name: 'a chat request not accepted', refused: false, accept: 'no', toast: '服务不可用' },
  ])('$name shows a toast', async ({ refused, accept, toast }) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    chatReply = () => ({ body: accept });
    if (refused) setServerBaseForTests(await closedPortBase());
    try {
      await chat().onUserInput_hid('h', view);
    } finally {
      setServerBaseForTests(server.baseUrl);
    }
    expect(toasts()).toEqual([toast]);
  });

  it('every hidden turn gets its own unguessable mid, also within one second', async () => {
    chatReply = () => ({ body: 'no' });
    const second = new Date(2026, 11, 14, 10, 0, 5).getTime();
    for (const at of [second, second, second + 1000]) {
      chatClock.now = () => at;
      await chat().onUserInput_hid('h', view);
    }
    const mids = server.requestsTo(CHAT).map((r) => r.query.get('mid'));
    expect(new Set(mids).size).toBe(3);
    expect(mids).not.toContain(await saltedHash(new Date(second).toLocaleString()));
  });
});

describe('turns running at once', () => {
  it('each loop fills its own message, also after the user switched session', async () => {
    const first = chat().onUserInput('a', view);
    const pollA = await gate.next();
    const messageA = botMessage();
    chat().selectSession(1);
    const second = chat().onUserInput('b', view);
    const pollB = await gate.next();
    const messageB = botMessage();
    expect(pollA.req.query.get('mid')).not.toBe(pollB.req.query.get('mid'));
    pollB.reply('B' + END);
    pollA.reply('A' + END);
    await Promise.all([first, second]);
    expect(messageA.content).toBe('A');
    expect(messageB.content).toBe('B');
    const sessions = stored().state.sessions;
    expect(sessions[0].messages[1].content).toBe('A');
    expect(sessions[1].messages[1].content).toBe('B');
  });
});
