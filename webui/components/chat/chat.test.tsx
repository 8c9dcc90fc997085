import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

// The renderer is replaced by a plain box that shows what it was given: its text, and apart the outside text in it.
vi.mock('@/components/markdown/lazy', async () => {
  const { readMarks } = await import('@/client/reply-marks');
  return {
    LazyMarkdown: (props: { keyid?: string; content: string; loading?: boolean }) => {
      const { text, outside } = readMarks(props.content);
      const outsideText = outside.map(([from, to]) => text.slice(from, to)).join('|');
      return (
        <div data-keyid={props.keyid} data-loading={props.loading ? 'yes' : 'no'} data-outside={outsideText}>
          {props.loading ? '…' : text}
        </div>
      );
    },
    LazyHtmlPopup: (props: { title: string }) => <div data-testid="html-popup">{props.title}</div>,
  };
});

import { useChatStore } from '@/store/chat';
import { useAppConfig } from '@/store/config';
import { globalData } from '@/store/global-data';
import { createEmptySession } from '@/store/sessions';
import { createMessage, type Message, type Session } from '@/store/records';
import { envelope } from '@/tests/browser/fake-agent-server';
import { Chat } from './chat';
import { resetDraftsForTests } from './input-memory';

const MIN = 60_000;

function session(ctype: string, messages: Message[], over: Partial<Session> = {}): Session {
  const s = createEmptySession();
  s.ctype = ctype;
  s.topic = 'T' + ctype;
  s.messages = messages;
  s.odllen = messages.length;
  return Object.assign(s, over);
}

function numbered(count: number): Message[] {
  return Array.from({ length: count }, (_, i) =>
    createMessage({ id: `m${i}`, role: i % 2 ? 'assistant' : 'user', content: `text ${i}`, isEnd: true }),
  );
}

function show(s: Session) {
  useChatStore.setState({ sessions: [s], currentSessionIndex: 0 });
  return render(<Chat />);
}

/** Ids of the message rows on screen, in order. */
function shownIds(): string[] {
  return Array.from(document.querySelectorAll('[data-message-id]'), (el) => el.getAttribute('data-message-id')!);
}

function bridge(answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>>) {
  const invoke = vi.fn((name: string, args: Record<string, unknown>) =>
    (answers[name] ?? (() => Promise.reject(new Error('command ' + name + ' not found'))))(args),
  );
  window.__TOVAK__ = { invoke } as unknown as NonNullable<typeof window.__TOVAK__>;
  return invoke;
}

const settle = () => act(async () => {});

beforeAll(() => {
  Element.prototype.scrollTo = function scrollTo() {};
});
const resumeUnfinished = useChatStore.getState().resumeUnfinished;
beforeEach(() => {
  // Entering a page resumes its unfinished replies; only the test of that talks to a server.
  useChatStore.setState({ resumeUnfinished: vi.fn(async () => {}) });
  localStorage.clear();
  resetDraftsForTests();
  globalData.messageCache_chat.clear();
  useAppConfig.setState({ showhtml: false });
});
afterEach(() => {
  cleanup();
  delete window.__TOVAK__;
  useChatStore.setState({ resumeUnfinished });
});

describe('paging', () => {
  it('walks p = 8, n = 9: back to the intro and forward again', async () => {
    show(session('1', numbered(9)));
    await settle();
    const ids = (a: number, b: number) => Array.from({ length: b - a }, (_, i) => `m${a + i}`);
    expect(shownIds()).toEqual(ids(1, 9));
    expect(screen.queryByText('上一页')).not.toBeNull();
    expect(screen.queryByText('下一页')).toBeNull();
    expect(document.querySelector('[data-keyid="1_info"]')).toBeNull();

    fireEvent.click(screen.getByText('上一页'));
    await settle();
    expect(shownIds()).toEqual(ids(0, 8));
    expect(document.querySelector('[data-keyid="1_info"]')).not.toBeNull();
    expect(screen.queryByText('上一页')).toBeNull();

    fireEvent.click(screen.getByText('下一页'));
    await settle();
    expect(shownIds()).toEqual(ids(1, 9));
  });

  it('an empty session shows only the intro card', async () => {
    show(session('0', []));
    await settle();
    expect(document.querySelector('[data-keyid="0_info"]')?.textContent).toContain('对话使用指南');
    expect(screen.queryByText('上一页')).toBeNull();
    expect(screen.queryByText('下一页')).toBeNull();
    expect(screen.getByText('共 0 条')).not.toBeNull();
  });

  it('clicking into the input from an older page returns to the newest page', async () => {
    show(session('4', numbered(10)));
    await settle();
    fireEvent.click(screen.getByText('上一页'));
    await settle();
    expect(shownIds()).not.toContain('m9');
    fireEvent.click(document.getElementById('chat-input')!);
    await settle();
    expect(shownIds()).toEqual(['m6', 'm7', 'm8', 'm9']);
  });

  it('new messages bring the newest page back', async () => {
    const s = session('4', numbered(10));
    show(s);
    await settle();
    fireEvent.click(screen.getByText('上一页'));
    await settle();
    act(() =>
      useChatStore.getState().updateCurrentSession((cur) => {
        cur.messages = cur.messages.concat([createMessage({ id: 'new', role: 'user', content: 'hi', isEnd: true })]);
      }),
    );
    await settle();
    expect(shownIds()).toEqual(['m7', 'm8', 'm9', 'new']);
    expect(s.odllen).toBe(11);
  });
});

describe('loading the window', () => {
  it('repairs a stale empty reply on entry', async () => {
    const old = Date.now() - 11 * MIN;
    const stale = createMessage({ id: 'r', role: 'assistant', content: '', streaming: true, date: new Date(old).toLocaleString(), updatad: old });
    show(session('0', [stale]));
    await settle();
    expect(screen.getByText('🛑错误，运行中断')).not.toBeNull();
    expect(screen.queryByText('正在处理…')).toBeNull();
    const record = useChatStore.getState().sessions[0].messages[0];
    expect(record).toMatchObject({ streaming: false, isError: true, content: '🛑错误，运行中断' });
  });

  it('reads a stored text back from the Host and empties the record', async () => {
    const invoke = bridge({ read_session_file: async () => 'the whole stored text' });
    const stored = createMessage({ id: 's', role: 'assistant', content: 'copy kept in storage', isEnd: true, isFileStored: true });
    show(session('0', [stored]));
    await settle();
    expect(invoke).toHaveBeenCalledWith('read_session_file', { sessionid: 's', subdir: '0' });
    expect(screen.getByText('the whole stored text')).not.toBeNull();
    expect(stored.content).toBe('');
    expect(globalData.messageCache_chat.get('s')?.content).toBe('the whole stored text');
  });

  it('shows the record text when the stored file cannot be read', async () => {
    bridge({ read_session_file: async () => Promise.reject(new Error('读取失败: missing')) });
    const stored = createMessage({ id: 's', role: 'assistant', content: 'copy kept in storage', isEnd: true, isFileStored: true });
    show(session('0', [stored]));
    await settle();
    expect(screen.getByText('copy kept in storage')).not.toBeNull();
    expect(stored.content).toBe('copy kept in storage');
  });

  it('resumes an unfinished reply of its kind on entry, without waiting for the user', async () => {
    useChatStore.setState({ resumeUnfinished });
    bridge({ get_mk: async () => 'k'.repeat(64) });
    const asked: string[] = [];
    const fetched = vi.spyOn(globalThis, 'fetch').mockImplementation(async (url) => {
      asked.push(String(url));
      return new Response(new Uint8Array(envelope('the whole reply**end++**end++')));
    });
    const reply = createMessage({ id: 'w', role: 'assistant', content: 'half a', streaming: true });
    const ended = createMessage({ id: 'e', role: 'assistant', content: 'done', isEnd: true });
    show(session('4', [ended, reply]));
    await vi.waitFor(() => expect(document.querySelector('[data-keyid="w"]')?.textContent).toBe('the whole reply'), { timeout: 5000 });
    expect(reply).toMatchObject({ isEnd: true, streaming: false });
    expect(asked).toHaveLength(1);
    expect(asked[0]).toContain('/v0/chat/chatmsg2?mid=');
    fetched.mockRestore();
  });

  it('offers the resume link for a reply silent for more than 30 minutes', async () => {
    const quiet = Date.now() - 31 * MIN;
    const reply = createMessage({ id: 'q', role: 'assistant', content: 'half a reply', isEnd: false, updatad: quiet, date: new Date(quiet).toLocaleString() });
    show(session('4', [reply]));
    await settle();
    expect(document.querySelector('[data-keyid="q"]')?.textContent).toBe('half a reply\n\n[♻️同步消息](update@q)');
    // A reply stored before replies were marked is outside text; the page's own link is not.
    expect(document.querySelector('[data-keyid="q"]')?.getAttribute('data-outside')).toBe('half a reply');
  });
});

describe('rendering messages', () => {
  it('splits a streaming reply at its last rule and joins it once ended', async () => {
    const reply = createMessage({ id: 'x', role: 'assistant', content: 'step one\n---\nstep two', streaming: true });
    show(session('1', [createMessage({ id: 'u', role: 'user', content: 'go', isEnd: true }), reply]));
    await settle();
    expect(document.querySelector('[data-keyid="x_guding"]')?.textContent).toBe('step one\n---\n');
    expect(document.querySelector('[data-keyid="x_biandong"]')?.textContent).toBe('step two');
    expect(screen.getByText('正在执行…')).not.toBeNull();

    act(() =>
      useChatStore.getState().updateCurrentSession((s) => {
        const m = s.messages[1];
        m.streaming = false;
        m.isEnd = true;
        s.messages = [...s.messages];
      }),
    );
    await settle();
    expect(document.querySelector('[data-keyid="x_guding"]')).toBeNull();
    expect(document.querySelector('[data-keyid="x"]')?.textContent).toBe('step one\n---\nstep two');
    expect(screen.queryByText('正在执行…')).toBeNull();
    expect(document.querySelector('[data-message-id="x"]')?.textContent).toContain(reply.date);
  });

  it('shows "已终止" for an ended reply without text and a loader for a waiting one', async () => {
    show(
      session('0', [
        createMessage({ id: 'a', role: 'assistant', content: '', isEnd: true }),
        createMessage({ id: 'b', role: 'assistant', content: '', streaming: true }),
      ]),
    );
    await settle();
    expect(document.querySelector('[data-keyid="a"]')?.textContent).toBe('已终止');
    expect(document.querySelector('[data-keyid="b"]')?.getAttribute('data-loading')).toBe('yes');
  });

  it('places the context divider before the message where the context starts anew, and removes it on click', async () => {
    show(session('0', numbered(4), { clearContextIndex: 2 }));
    await settle();
    const divider = screen.getByText('上下文已清除');
    expect(divider.parentElement!.previousElementSibling?.getAttribute('data-message-id')).toBe('m1');
    fireEvent.click(divider);
    await settle();
    expect(screen.queryByText('上下文已清除')).toBeNull();
    expect(useChatStore.getState().sessions[0].clearContextIndex).toBeUndefined();
  });
});

describe('header', () => {
  it('"清空记录" empties the list at once and clears the server context; "撤销" in its toast brings it all back', async () => {
    const invoke = bridge({ clear_session_dir: async () => null, get_mk: async () => 'k'.repeat(64) });
    const fetched = vi.spyOn(globalThis, 'fetch').mockImplementation(async () => new Response('ok'));
    show(session('2', numbered(3)));
    await settle();
    expect(screen.getByText('共 3 条')).not.toBeNull();
    fireEvent.click(screen.getByLabelText('清空记录'));
    await settle();
    expect(useChatStore.getState().sessions[0].messages).toEqual([]);
    expect(shownIds()).toEqual([]);
    expect(screen.getByText('共 0 条')).not.toBeNull();
    await vi.waitFor(() => expect(fetched).toHaveBeenCalled());
    const [url, init] = fetched.mock.calls[0];
    expect(String(url)).toMatch(/\/v0\/chat\/clearhistory\?id=[0-9a-f]{64}0&mk=[0-9a-z]*&st=2$/);
    expect(init?.method).toBe('POST');
    // The stored texts stay while the clearing can be taken back.
    expect(invoke).not.toHaveBeenCalledWith('clear_session_dir', expect.anything());

    const toast = [...document.querySelectorAll('.toast-content')].find((t) => t.textContent === '已清空 · 撤销');
    expect(toast).toBeDefined();
    fireEvent.click(toast!.querySelector('button')!);
    await vi.waitFor(() => expect(screen.getByText('共 3 条')).not.toBeNull());
    expect(String(fetched.mock.calls.at(-1)?.[0])).toContain('/v0/chat/restorehistory?');
    expect(useChatStore.getState().sessions[0].messages).toHaveLength(3);
    fetched.mockRestore();
  });

  it('an HTML result\'s "查看结果" bar shows on its own kind\'s page only, and goes with a clear', async () => {
    bridge({ clear_session_dir: () => new Promise(() => {}), get_mk: async () => 'k'.repeat(64) });
    const fetched = vi.spyOn(globalThis, 'fetch').mockImplementation(() => new Promise(() => {}));
    // As a kind-"0" turn leaves its result (the popup waits behind the bar in "0" and "4").
    Object.assign(globalData, { htmltitle: '报表', htmldata: '**表**', htmlkind: '0' });
    try {
      show(session('4', numbered(2)));
      await settle();
      expect(screen.queryByText('查看结果：报表')).toBeNull();
      cleanup();

      show(session('0', numbered(2)));
      await settle();
      expect(screen.getByText('查看结果：报表')).not.toBeNull();
      fireEvent.click(screen.getByLabelText('清空记录'));
      await settle();
      expect(screen.queryByText('查看结果：报表')).toBeNull();
      expect(globalData.htmldata).toBe('');
    } finally {
      Object.assign(globalData, { htmltitle: '', htmldata: '', htmlkind: '' });
      fetched.mockRestore();
    }
  });

  it('the same palette link twice closes the palette; another one replaces it', async () => {
    vi.useFakeTimers();
    try {
      show(session('1', []));
      const palette = () => document.querySelector('[data-keyid="palette"]')?.textContent ?? null;
      fireEvent.click(screen.getByTitle('外部服务'));
      expect(palette()).toContain('☁️外部服务');
      fireEvent.click(screen.getByTitle('工具'));
      expect(palette()).toBeNull();
      act(() => vi.advanceTimersByTime(100));
      expect(palette()).toContain('🧰工具');
      fireEvent.click(screen.getByTitle('工具'));
      expect(palette()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('an unknown kind shows "未知模块" in both title lines', async () => {
    show(session('9', []));
    await settle();
    expect(screen.getAllByText('未知模块')).toHaveLength(2);
    expect(document.querySelector('[data-keyid="9_info"]')?.textContent).toContain('Agent使用指南');
  });

  it('header links and paging bars are reachable with Tab and pressed with Enter or Space', async () => {
    show(session('4', numbered(5)));
    await settle();
    const link = screen.getByTitle('执行Agent任务');
    const previous = screen.getByText('上一页');
    for (const el of [link, previous]) expect(el.tabIndex).toBe(0);

    fireEvent.keyDown(previous, { key: 'Enter' });
    await settle();
    expect(shownIds()).toEqual(['m0', 'm1', 'm2', 'm3']);
    fireEvent.keyDown(screen.getByText('下一页'), { key: ' ' });
    await settle();
    expect(shownIds()).toEqual(['m1', 'm2', 'm3', 'm4']);
    fireEvent.keyDown(screen.getByText('上一页'), { key: 'a' });
    await settle();
    expect(shownIds()).toEqual(['m1', 'm2', 'm3', 'm4']);

    fireEvent.keyDown(link, { key: 'Enter' });
    expect((document.getElementById('chat-input') as HTMLTextAreaElement).value).toMatch(/^执行Agent任务“/);
  });

  it('a header link of the Ai-Agent kind fills the input with the sample task', async () => {
    show(session('4', []));
    await settle();
    fireEvent.click(screen.getByTitle('执行Agent任务'));
    expect((document.getElementById('chat-input') as HTMLTextAreaElement).value).toMatch(/^执行Agent任务“帮我生成50个/);
  });
});

describe('message actions', () => {
  const chipsOf = (id: string) =>
    Array.from(document.querySelectorAll(`[data-message-id="${id}"] [role="button"]`), (chip) => chip.getAttribute('aria-label'));

  it('offer copy, edit and delete on user messages, and regenerate on the last reply only', async () => {
    show(session('4', numbered(4)));
    await settle();
    expect(chipsOf('m0')).toEqual(['复制', '编辑', '删除']);
    expect(chipsOf('m1')).toEqual(['复制', '更多复制方式', '删除']);
    expect(chipsOf('m3')).toEqual(['复制', '更多复制方式', '重新生成', '删除']);
  });

  it('编辑 fills the input; sending replaces that turn instead of adding one', async () => {
    const replaceTurn = vi.fn(async () => 'done' as const);
    const onUserInput = vi.fn(async () => {});
    useChatStore.setState({ replaceTurn, onUserInput });
    show(session('4', numbered(4)));
    await settle();
    const chip = document.querySelector('[data-message-id="m0"] [aria-label="编辑"]')!;
    // By keyboard, as by pointer.
    fireEvent.keyDown(chip, { key: 'Enter' });
    await settle();
    const field = document.getElementById('chat-input') as HTMLTextAreaElement;
    expect(field.value).toBe('text 0');
    expect(document.querySelector('[data-editing-bar]')).not.toBeNull();
    fireEvent.change(field, { target: { value: '改过的问题' } });
    fireEvent.input(field, { target: { value: '改过的问题' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await settle();
    expect(replaceTurn).toHaveBeenCalledWith('m0', '改过的问题', expect.anything());
    expect(onUserInput).not.toHaveBeenCalled();
    expect(document.querySelector('[data-editing-bar]')).toBeNull();
  });

  it('a refused regenerate says why', async () => {
    useChatStore.setState({ regenerateLast: vi.fn(async () => 'busy' as const) });
    show(session('4', numbered(4)));
    await settle();
    fireEvent.click(document.querySelector('[data-message-id="m3"] [aria-label="重新生成"]')!);
    await settle();
    expect([...document.querySelectorAll('.toast-content')].map((t) => t.textContent)).toContain('回复还在生成：请先停止它，或等它完成');
  });
});

it('a clicked confirmation shows what was confirmed, not its token', async () => {
  const request = createMessage({
    id: 'req',
    role: 'assistant',
    content: '#### 🛡️请确认\n\n安全护栏已开启，这条指令将会：\n\n1. 删除文件 a.txt\n\n确认后整条指令才会执行：[✅确认执行](submit@确认执行#dbd14a20 \'\')\n',
    isEnd: true,
  });
  const click = createMessage({ id: 'yes', role: 'user', content: '确认执行#dbd14a20', isEnd: true });
  show(session('1', [createMessage({ role: 'user', content: '删除 a.txt', isEnd: true }), request, click]));
  await settle();
  const row = document.querySelector('[data-message-id="yes"]')!;
  expect(row.textContent).toContain('✅ 已确认：删除文件 a.txt');
  expect(row.textContent).not.toContain('#dbd14a20');
});
