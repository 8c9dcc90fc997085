import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createEmptySession } from './sessions';
import { createMessage, type Session } from './records';
import { migrateChatState, STORAGE_FULL_LOG, useChatStore } from './chat';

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

  it('keeps the later half of the current session when storage refuses the write', () => {
    const current = session('4');
    current.messages = ['a', 'b', 'c', 'd', 'e'].map((content) => createMessage({ role: 'user', content }));
    storeWith([current], 0);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(Storage.prototype, 'setItem').mockImplementationOnce(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    chat().updateCurrentSession((s) => {
      s.messages.push(createMessage({ role: 'user', content: 'f' }));
    });
    expect(chat().currentSession().messages.map((m) => m.content)).toEqual(['d', 'e', 'f']);
    expect(errors).toHaveBeenCalledWith(STORAGE_FULL_LOG, expect.anything());
    // The next change writes the shortened list.
    chat().markUpdate();
    const stored = JSON.parse(localStorage.getItem('tovakmate-store') ?? '{}');
    expect(stored.state.sessions[0].messages.map((m: { content: string }) => m.content)).toEqual(['d', 'e', 'f']);
  });
});

describe('onNewMessage', () => {
  function bridgeDouble(saveResult: () => Promise<unknown>) {
    const invoke = vi.fn((name: string) => (name === 'save_session_file' ? saveResult() : Promise.resolve(null)));
    window.__TOVAK__ = { invoke } as unknown as NonNullable<Window['__TOVAK__']>;
    return invoke;
  }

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

  it('shortens the message’s session when a held write finds the storage full', async () => {
    vi.useFakeTimers();
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    try {
      const message = messageInStore('x');
      const own = chat().sessions[1];
      own.messages = own.messages.concat([createMessage({ role: 'user', content: 'later' })]);
      message.content = 'xy';
      await chat().onNewMessage(message, '1', false);
      setItem.mockImplementation(() => {
        throw new DOMException('full', 'QuotaExceededError');
      });
      vi.advanceTimersByTime(1000);
      expect(chat().sessions[1].messages.map((m) => m.content)).toEqual(['later']);
      expect(error).toHaveBeenCalledWith(STORAGE_FULL_LOG, expect.any(DOMException));
    } finally {
      setItem.mockRestore();
      error.mockRestore();
      vi.useRealTimers();
    }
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
