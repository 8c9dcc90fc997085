import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

// The renderer is replaced by a plain box that shows what it was given.
vi.mock('@/components/markdown/lazy', () => ({
  LazyMarkdown: (props: { content: string }) => <div>{props.content}</div>,
  LazyMarkdown2: (props: { content: string; keyid?: string }) => <div data-keyid={props.keyid}>{props.content}</div>,
}));

import { createEmptySession } from '@/store/sessions';
import { createMessage, type Message, type Session } from '@/store/records';
import { ExportDialog } from './export-dialog';

function session(messages: Message[], context: Message[] = []): Session {
  const s = createEmptySession();
  s.ctype = '0';
  s.topic = '导出测试';
  s.messages = messages;
  s.mask.context = context;
  return s;
}

const m = (id: string, role: 'user' | 'assistant', content: string, over: Partial<Message> = {}) =>
  createMessage({ id, role, content, isEnd: true, ...over });

const settle = () => act(async () => {});

/** Ids of the selector's visible rows, and of those selected. */
const rows = () => Array.from(document.querySelectorAll('[data-select-id]'), (el) => el.getAttribute('data-select-id'));
const checked = () =>
  Array.from(document.querySelectorAll('[data-select-id]'))
    .filter((el) => (el.querySelector('input') as HTMLInputElement).checked)
    .map((el) => el.getAttribute('data-select-id'));
const previewIds = () => Array.from(document.querySelectorAll('[data-preview-id]'), (el) => el.getAttribute('data-preview-id'));

async function open(s: Session) {
  render(<ExportDialog session={s} onClose={() => {}} />);
  await settle();
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__TOVAK__;
});

const qa = [m('q1', 'user', 'Alpha question'), m('a1', 'assistant', 'alpha answer'), m('q2', 'user', 'Beta question'), m('a2', 'assistant', 'beta answer')];

describe('export dialog', () => {
  it('lists finished messages only, all selected at first, and previews context then selection in session order', async () => {
    const pending = [m('q3', 'user', 'still waiting'), m('a3', 'assistant', '', { streaming: true, isEnd: false })];
    await open(session([...qa, ...pending], [m('ctx', 'user', 'context prompt')]));
    expect(screen.getByText('导出记录')).not.toBeNull();
    expect(rows()).toEqual(['q1', 'a1', 'q2', 'a2']);
    expect(checked()).toEqual(['q1', 'a1', 'q2', 'a2']);

    fireEvent.click(screen.getByText('预览'));
    await settle();
    expect(previewIds()).toEqual(['ctx', 'q1', 'a1', 'q2', 'a2']);

    // Back to the selection: it survived the step change. Clearing leaves only the context for the picture.
    fireEvent.click(screen.getByText('选取'));
    expect(checked()).toEqual(['q1', 'a1', 'q2', 'a2']);
    fireEvent.click(screen.getByText('清除选中'));
    fireEvent.click(screen.getByText('预览'));
    await settle();
    expect(previewIds()).toEqual(['ctx']);
  });

  it('search hides rows case-sensitively; clearing it shows them again with the selection untouched', async () => {
    await open(session(qa));
    fireEvent.click(screen.getByText('清除选中'));
    const search = screen.getByPlaceholderText('搜索消息');
    fireEvent.change(search, { target: { value: 'alpha' } });
    expect(rows()).toEqual(['a1']);
    fireEvent.click(document.querySelector('[data-select-id="a1"]')!);
    fireEvent.change(search, { target: { value: '' } });
    expect(rows()).toEqual(['q1', 'a1', 'q2', 'a2']);
    expect(checked()).toEqual(['a1']);
    fireEvent.click(screen.getByText('选中全部'));
    expect(checked()).toEqual(['q1', 'a1', 'q2', 'a2']);
  });

  it('a Shift range selects the rows a search hides between its ends', async () => {
    await open(session(qa));
    fireEvent.click(screen.getByText('清除选中'));
    fireEvent.change(screen.getByPlaceholderText('搜索消息'), { target: { value: 'question' } });
    expect(rows()).toEqual(['q1', 'q2']);
    fireEvent.click(document.querySelector('[data-select-id="q1"]')!);
    fireEvent.keyDown(window, { key: 'Shift' });
    fireEvent.click(document.querySelector('[data-select-id="q2"]')!);
    fireEvent.keyUp(window, { key: 'Shift' });
    fireEvent.change(screen.getByPlaceholderText('搜索消息'), { target: { value: '' } });
    expect(checked()).toEqual(['q1', 'a1', 'q2']);
    // After Shift's release a click starts afresh instead of extending the range.
    fireEvent.click(document.querySelector('[data-select-id="a2"]')!);
    expect(checked()).toEqual(['q1', 'a1', 'q2', 'a2']);
  });

  it('previews a file-stored reply with the text the Host read back; an unreadable one keeps its record text', async () => {
    const invoke = vi.fn((name: string, args: { sessionid: string; subdir: string }) =>
      name === 'read_session_file' && args.sessionid === 'a1' ? Promise.resolve('stored long answer') : Promise.reject(new Error('读取失败: gone')),
    );
    window.__TOVAK__ = { invoke } as unknown as NonNullable<typeof window.__TOVAK__>;
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const stored = m('a1', 'assistant', '', { isFileStored: true });
    const unreadable = m('a2', 'assistant', 'kept record text', { isFileStored: true });
    await open(session([m('q1', 'user', 'Q1'), stored, m('q2', 'user', 'Q2'), unreadable]));
    expect(rows()).toEqual(['q1', 'a1', 'q2', 'a2']);
    fireEvent.click(screen.getByText('预览'));
    await settle();
    expect(document.querySelector('[data-keyid="a1"]')!.textContent).toBe('stored long answer');
    expect(document.querySelector('[data-keyid="a2"]')!.textContent).toBe('kept record text');
    expect(invoke).toHaveBeenCalledWith('read_session_file', { sessionid: 'a1', subdir: '0' });
  });
});
