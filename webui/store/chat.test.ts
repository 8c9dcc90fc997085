import { act, renderHook } from '@testing-library/react';
import { useMemo } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createEmptySession } from './sessions';
import { createMessage, type Message, type Session } from './records';
import { migrateChatState, storageRoomSettled, useChatStore } from './chat';

function session(ctype: string, topic = ctype): Session {
  return { ...createEmptySession(), ctype, topic };
}

function storeWith(sessions: Session[], currentSessionIndex = 0) {
  useChatStore.setState({ sessions, currentSessionIndex });
}

const chat = () => useChatStore.getState();
const storedChat = () => JSON.parse(localStorage.getItem('tovakmate-store') ?? '{}');
const kinds = () => chat().sessions.map((s) => [s.ctype, s.topic]);

beforeEach(() => {
  localStorage.clear();
  delete window.__TOVAK__;
});
afterEach(() => vi.restoreAllMocks());

describe('initSession', () => {
  it.each([
    {
      name: 'a first start creates Ai-Agent then 指令, the first current',
      stored: [session('-1', '')],
      index: 0,
      kinds: [['4', 'Ai-Agent'], ['1', '指令']],
      current: 0,
    },
    {
      name: 'an empty list gets the same two',
      stored: [],
      index: 3,
      kinds: [['4', 'Ai-Agent'], ['1', '指令']],
      current: 0,
    },
    {
      name: 'unknown and duplicate kinds go, the stored order stays, nothing is created',
      stored: [session('1', '指令'), session('3', '学习'), session('1', '指令'), session('4', 'Ai-Agent')],
      index: 3,
      kinds: [['1', '指令'], ['4', 'Ai-Agent']],
      current: 3,
    },
    {
      name: 'a session without a kind is removed',
      stored: [session('', 'x'), session('4', 'Ai-Agent'), session('1', '指令')],
      index: 2,
      kinds: [['4', 'Ai-Agent'], ['1', '指令']],
      current: 2,
    },
    {
      name: 'a missing 指令 is appended and makes the first session current',
      stored: [session('0', '对话'), session('4', 'Ai-Agent')],
      index: 1,
      kinds: [['4', 'Ai-Agent'], ['1', '指令']],
      current: 0,
    },
    {
      name: 'a missing Ai-Agent is appended without touching the current index',
      stored: [session('2', '记录'), session('1', '指令')],
      index: 1,
      kinds: [['1', '指令'], ['4', 'Ai-Agent']],
      current: 1,
    },
  ])('$name', ({ stored, index, kinds: expected, current }) => {
    const kept = stored.filter((s) => s.ctype === '1' || s.ctype === '4');
    storeWith(stored, index);
    chat().initSession();
    expect(kinds()).toEqual(expected);
    expect(chat().currentSessionIndex).toBe(current);
    // Stored sessions that stay are the same records, in their stored order.
    const firstOfKind = (ctype: string) => kept.find((s) => s.ctype === ctype);
    for (const s of chat().sessions) {
      const old = firstOfKind(s.ctype);
      if (old) expect(s).toBe(old);
      else expect(s.mask.model).toBe(s.topic);
    }
  });

  it('keeps the messages of kept sessions', () => {
    const agent = session('4', 'Ai-Agent');
    agent.messages = [createMessage({ role: 'user', content: 'hi' })];
    storeWith([session('3'), agent, session('1', '指令')], 0);
    chat().initSession();
    expect(chat().sessions[0].messages.map((m) => m.content)).toEqual(['hi']);
  });
});

describe('session selection', () => {
  it.each([
    [5, 1],
    [-3, 0],
    [1, 1],
  ])('currentSession clamps index %i to %i and stores it', (index, clamped) => {
    const sessions = [session('4'), session('1')];
    storeWith(sessions, index);
    expect(chat().currentSession()).toBe(sessions[clamped]);
    expect(chat().currentSessionIndex).toBe(clamped);
  });

  it.each([
    [0, -1, 1],
    [1, +1, 0],
    [0, +1, 1],
    [2, -1, 1],
  ])('nextSession from %i by %i selects %i (wrapping)', (from, step, to) => {
    storeWith([session('4'), session('1'), session('0')].slice(0, from === 2 ? 3 : 2), from);
    chat().nextSession(step);
    expect(chat().currentSessionIndex).toBe(to);
  });
});

describe('moveSession', () => {
  const names = () => chat().sessions.map((s) => s.topic);
  it.each([
    { from: 0, to: 3, order: ['L', 'M', 'N', 'K'], current: 1 },
    { from: 3, to: 0, order: ['N', 'K', 'L', 'M'], current: 3 },
    { from: 2, to: 0, order: ['M', 'K', 'L', 'N'], current: 0 },
    { from: 1, to: 1, order: ['K', 'L', 'M', 'N'], current: 2 },
    { from: 0, to: 1, order: ['L', 'K', 'M', 'N'], current: 2 },
    { from: 4, to: 0, order: ['K', 'L', 'M', 'N'], current: 2 },
    { from: 0, to: -1, order: ['K', 'L', 'M', 'N'], current: 2 },
  ])('moving $from to $to with M current', ({ from, to, order, current }) => {
    storeWith(['K', 'L', 'M', 'N'].map((t) => session('4', t)), 2);
    chat().moveSession(from, to);
    expect(names()).toEqual(order);
    expect(chat().currentSessionIndex).toBe(current);
    expect(chat().currentSession().topic).toBe('M');
  });

  it('persists the new order', () => {
    storeWith(['K', 'L'].map((t) => session('4', t)), 0);
    chat().moveSession(1, 0);
    const stored = JSON.parse(localStorage.getItem('tovakmate-store') ?? '{}');
    expect(stored.version).toBe(3.1);
    expect(stored.state.sessions.map((s: Session) => s.topic)).toEqual(['L', 'K']);
    expect(stored.state.currentSessionIndex).toBe(1);
  });
});

describe('updateCurrentSession', () => {
  afterEach(() => vi.restoreAllMocks());

  it('writes the whole list after the change', () => {
    storeWith([session('4'), session('1')], 1);
    chat().updateCurrentSession((s) => {
      s.messages = [createMessage({ role: 'user', content: 'saved' })];
    });
    const stored = JSON.parse(localStorage.getItem('tovakmate-store') ?? '{}');
    expect(stored.state.sessions[1].messages[0].content).toBe('saved');
  });

});

/** A double of the Host bridge that answers `save_session_file` with `saveResult`. */
function bridgeDouble(saveResult: () => Promise<unknown>) {
  const invoke = vi.fn((name: string, _args?: unknown) => (name === 'save_session_file' ? saveResult() : Promise.resolve(null)));
  window.__TOVAK__ = { invoke } as unknown as NonNullable<Window['__TOVAK__']>;
  return invoke;
}

function storedChatLength() {
  return localStorage.getItem('tovakmate-store')?.length ?? 0;
}

/**
 * Local storage that refuses a chat store longer than `chars` characters the way the web view does (the
 * old value stays); returns the stored chat state.
 */
function storageRefusingOver(chars: number) {
  const setItem = Storage.prototype.setItem;
  vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (this: Storage, key: string, value: string) {
    if (key === 'tovakmate-store' && value.length > chars) throw new DOMException('full', 'QuotaExceededError');
    setItem.call(this, key, value);
  });
  return storedChat;
}

describe('onNewMessage', () => {
  function messageInStore(content: string) {
    const s = session('1', '指令');
    const message = createMessage({ role: 'assistant', content, streaming: false });
    s.messages = [message];
    storeWith([session('4'), s], 0);
    return message;
  }

  it.each([
    [2048, false],
    [2049, true],
  ])('a final text of %i characters is offloaded: %s', async (length, offloaded) => {
    const invoke = bridgeDouble(() => Promise.resolve('/data/1/id'));
    const message = messageInStore('文'.repeat(length));
    await chat().onNewMessage(message, '1', true);
    expect(message.isEnd).toBe(true);
    expect(message.isFileStored).toBe(offloaded);
    expect(message.content).toHaveLength(length);
    const saves = invoke.mock.calls.filter(([name]) => name === 'save_session_file');
    expect(saves).toEqual(offloaded ? [['save_session_file', { content: message.content, sessionid: message.id, subdir: '1' }]] : []);
    const stored = JSON.parse(localStorage.getItem('tovakmate-store') ?? '{}');
    expect(stored.state.sessions[1].messages[0]).toMatchObject({ isEnd: true, isFileStored: offloaded });
  });

  it('leaves isFileStored false when the Host rejects the save', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    bridgeDouble(() => Promise.reject(new Error('写入失败: disk full')));
    const message = messageInStore('x'.repeat(3000));
    await chat().onNewMessage(message, '1', true);
    expect(message).toMatchObject({ isEnd: true, isFileStored: false });
    expect(message.content).toHaveLength(3000);
    vi.restoreAllMocks();
  });

  it('does not offload or end a message without the final flag', async () => {
    const invoke = bridgeDouble(() => Promise.resolve('/p'));
    const message = messageInStore('y'.repeat(5000));
    await chat().onNewMessage(message, '1', false);
    expect(message).toMatchObject({ isEnd: false, isFileStored: false });
    expect(invoke).not.toHaveBeenCalled();
  });

  it('records into the message’s own session after another one was selected', async () => {
    vi.useFakeTimers();
    try {
      const message = messageInStore('part');
      chat().selectSession(0);
      const before = chat().sessions[1].messages;
      message.content = 'more';
      await chat().onNewMessage(message, '1', false);
      expect(chat().sessions[1].messages).not.toBe(before);
      // A streamed change shares the write that ends the store's interval.
      expect(storedChat().state.sessions[1].messages[0].content).toBe('part');
      vi.advanceTimersByTime(1000);
      expect(storedChat().state.sessions[1].messages[0].content).toBe('more');
    } finally {
      vi.useRealTimers();
    }
  });

  it('writes streamed changes at most once per interval, and at once when the message ends', async () => {
    vi.useFakeTimers();
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    try {
      const message = messageInStore('');
      setItem.mockClear();
      for (const text of ['a', 'ab', 'abc']) {
        message.content = text;
        await chat().onNewMessage(message, '1', false);
      }
      expect(setItem).not.toHaveBeenCalled();
      vi.advanceTimersByTime(999);
      expect(setItem).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(setItem).toHaveBeenCalledTimes(1);
      expect(storedChat().state.sessions[1].messages[0].content).toBe('abc');

      message.content = 'abcd';
      await chat().onNewMessage(message, '1', false);
      message.content = 'abcde';
      await chat().onNewMessage(message, '1', true);
      expect(setItem).toHaveBeenCalledTimes(2);
      expect(storedChat().state.sessions[1].messages[0]).toMatchObject({ content: 'abcde', isEnd: true });
      // The ended message's write took the held one's place.
      vi.advanceTimersByTime(5000);
      expect(setItem).toHaveBeenCalledTimes(2);
    } finally {
      setItem.mockRestore();
      vi.useRealTimers();
    }
  });

  // A component that selects the record and derives from it, as any selector would, follows a
  // streaming reply and its stop without a render tick of its own.
  it('publishes each change as a fresh record that selectors of the message see', async () => {
    const message = messageInStore('');
    message.streaming = true;
    const { result } = renderHook(() => {
      const shown = useChatStore((s) => s.sessions[1].messages[0]);
      return useMemo(() => `${shown.content}|${shown.streaming}`, [shown]);
    });
    for (const text of ['流', '流式']) {
      message.content = text;
      await act(() => chat().onNewMessage(message, '1', false));
      expect(result.current).toBe(`${text}|true`);
    }
    act(() => chat().markStopped(message.id));
    expect(result.current).toBe('流式|false');
    expect(message.streaming).toBe(true);
    message.content = '流式回复';
    message.streaming = false;
    await act(() => chat().onNewMessage(message, '1', true));
    expect(result.current).toBe('流式回复|false');
    expect(storedChat().state.sessions[1].messages[0]).toMatchObject({ content: '流式回复', isEnd: true });
  });

  it('does not bring back a message whose conversation was cleared', async () => {
    const message = messageInStore('part');
    chat().selectSession(1);
    chat().updateCurrentSession((s) => {
      s.messages = [];
    });
    await chat().onNewMessage(message, '1', false);
    expect(chat().sessions[1].messages).toEqual([]);
  });
});

describe('when storage refuses a write', () => {
  // Each case gets a fresh store: what the store learns of the limit lasts as long as its page.
  let fresh: typeof import('./chat');
  const store = () => fresh.useChatStore.getState();
  beforeEach(async () => {
    vi.resetModules();
    fresh = await import('./chat');
  });

  function withSession(ctype: string, messages: Message[]) {
    fresh.useChatStore.setState({ sessions: [{ ...session(ctype), messages: [...messages] }], currentSessionIndex: 0 });
  }

  it('keeps every message, and stores them once the oldest texts are in session files', async () => {
    const saves = bridgeDouble(() => Promise.resolve('/data/4/id'));
    const old = ['一', '二', '三', '四'].map((c, i) => createMessage({ role: 'user', content: c.repeat(100), isEnd: true, updatad: i }));
    withSession('4', old);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const stored = storageRefusingOver(storedChatLength() + 100);
    const added = createMessage({ role: 'user', content: '新'.repeat(150), isEnd: true });
    store().updateCurrentSession((s) => {
      s.messages.push(added);
    });
    await fresh.storageRoomSettled();

    const messages: Message[] = stored().state.sessions[0].messages;
    const all = [...old, added];
    const texts = [...'一二三四'].map((c) => c.repeat(100)).concat('新'.repeat(150));
    expect(messages.map((m) => m.id)).toEqual(all.map((m) => m.id));
    // Each text is in the store or, marked, in its session file; the oldest went first.
    const files = new Map(saves.mock.calls.map(([, args]) => [(args as { sessionid: string }).sessionid, (args as { content: string }).content]));
    expect(messages[0]).toMatchObject({ isFileStored: true, content: '' });
    expect(messages.map((m) => (m.isFileStored ? m.content + files.get(m.id) : m.content))).toEqual(texts);
    expect([...files.keys()]).toEqual(all.slice(0, files.size).map((m) => m.id));
  });

  it('writes a held change again after making room', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridgeDouble(() => Promise.resolve('/data/1/id'));
    try {
      const old = createMessage({ role: 'user', content: '早'.repeat(300), isEnd: true, updatad: 1 });
      const reply = createMessage({ role: 'assistant', content: 'x', streaming: true });
      withSession('1', [old, reply]);
      const stored = storageRefusingOver(storedChatLength() + 50);
      reply.content = 'x'.repeat(200);
      await store().onNewMessage(reply, '1', false);
      vi.advanceTimersByTime(1000);
      vi.useRealTimers();
      await fresh.storageRoomSettled();
      const messages: Message[] = stored().state.sessions[0].messages;
      expect(messages.map((m) => [m.id, m.content.length, m.isFileStored])).toEqual([
        [old.id, 0, true],
        [reply.id, 200, false],
      ]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('stores the mark of a long reply whose file was written even when its text does not fit', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridgeDouble(() => Promise.resolve('/data/1/id'));
    const reply = createMessage({ role: 'assistant', content: '', streaming: true });
    withSession('1', [reply]);
    const stored = storageRefusingOver(storedChatLength() + 1000);
    reply.content = '长'.repeat(3000);
    reply.streaming = false;
    await store().onNewMessage(reply, '1', true);
    await fresh.storageRoomSettled();
    expect(stored().state.sessions[0].messages[0]).toMatchObject({ id: reply.id, isEnd: true, isFileStored: true, content: '' });
  });

  it('tells its listeners once when nothing can move, and keeps the change in memory', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridgeDouble(() => Promise.reject(new Error('写入失败: disk full')));
    withSession('4', [createMessage({ role: 'user', content: '旧'.repeat(100), isEnd: true })]);
    const notices: string[] = [];
    store().listenStorageNotices((text) => notices.push(text));
    const stored = storageRefusingOver(storedChatLength() + 10);
    for (const text of ['甲', '乙']) {
      store().updateCurrentSession((s) => {
        s.messages.push(createMessage({ role: 'user', content: text.repeat(50), isEnd: true }));
      });
      await fresh.storageRoomSettled();
    }
    expect(notices).toEqual([fresh.STORAGE_FULL_NOTICE]);
    expect(store().currentSession().messages.map((m) => m.content[0])).toEqual(['旧', '甲', '乙']);
    expect(stored().state.sessions[0].messages).toHaveLength(1);
  });
});

describe('migrations', () => {
  const oldMessages = [{ id: 'm1', role: 'user', content: 'old', date: '', updatad: 1, isEnd: true, isFileStored: false }];

  it('below version 2 rebuilds every session from its topic and messages', () => {
    const migrated = migrateChatState(
      { sessions: [{ id: 's1', topic: '旧', messages: oldMessages, mask: { modelConfig: { historyMessageCount: 9 } } }] },
      1,
    ) as { sessions: Session[] };
    const [s] = migrated.sessions;
    expect(s).toMatchObject({ topic: '旧', ctype: '-1' });
    expect(s.mask.modelConfig.historyMessageCount).toBe(4);
    expect(s.messages.map((m) => m.content)).toEqual(['old']);
    expect(s.id).not.toBe('s1');
    expect(s.messages[0].id).not.toBe('m1');
  });

  it('below version 3 gives every session and message a new identifier and keeps the rest', () => {
    const stored = { sessions: [{ id: 's1', topic: 't', ctype: '4', messages: oldMessages }], currentSessionIndex: 0 };
    const migrated = migrateChatState(stored, 2.5) as { sessions: Session[] };
    expect(migrated.sessions[0]).toMatchObject({ topic: 't', ctype: '4' });
    expect(migrated.sessions[0].id).toMatch(/^[A-Za-z0-9_-]{21}$/);
    expect(migrated.sessions[0].messages[0]).toMatchObject({ content: 'old' });
    expect(migrated.sessions[0].messages[0].id).toMatch(/^[A-Za-z0-9_-]{21}$/);
    expect(stored.sessions[0].id).toBe('s1');
  });

  it('a stored version 3 loads unchanged and is written back as 3.1', async () => {
    const state = { sessions: [{ ...session('4', 'Ai-Agent'), id: 'keep-me' }], currentSessionIndex: 0, lastUpdateTime: 5 };
    localStorage.setItem('tovakmate-store', JSON.stringify({ state, version: 3 }));
    vi.resetModules();
    const fresh = await import('./chat');
    expect(fresh.useChatStore.getState().sessions[0].id).toBe('keep-me');
    expect(JSON.parse(localStorage.getItem('tovakmate-store') ?? '{}').version).toBe(3.1);
  });
});
