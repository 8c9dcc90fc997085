import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { createRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const toasts = vi.hoisted(() => [] as string[]);
vi.mock('@/components/ui/toast', () => ({ popToast: (text: string) => toasts.push(text) }));

import { setRequestKey } from '@/client/connection';
import { useAppConfig } from '@/store/config';
import { InputPanel, clipboardHoldsFiles, type InputApi } from './input-panel';
import { resetDraftsForTests } from './input-memory';

function mount(ctype: string) {
  const onSend = vi.fn();
  const api = createRef<InputApi>();
  const view = render(<InputPanel ctype={ctype} apiRef={api} onSend={onSend} onFieldClick={() => {}} />);
  const field = view.container.querySelector('#chat-input') as HTMLTextAreaElement;
  return { ...view, onSend, api, field };
}

function type(field: HTMLTextAreaElement, value: string) {
  fireEvent.change(field, { target: { value } });
}

const enter = { key: 'Enter', keyCode: 13 };

beforeEach(() => {
  localStorage.clear();
  resetDraftsForTests();
  toasts.length = 0;
  useAppConfig.setState({ submitKey: 'Enter' });
});
afterEach(() => {
  cleanup();
  delete window.__TOVAK__;
  setRequestKey('');
});

describe('sending', () => {
  it('Enter sends a turn, empties the field and remembers the text for its kind', () => {
    const { field, onSend } = mount('1');
    type(field, '打开“微信”');
    fireEvent.keyDown(field, enter);
    expect(onSend).toHaveBeenCalledWith('打开“微信”', false);
    expect(field.value).toBe('');
    expect(localStorage.getItem('lastchat_1')).toBe('打开“微信”');
  });

  it.each([
    ['only blanks', '  \n ', {}],
    ['the window composing', 'text', { composing: true }],
    ['the key event composing', 'text', { isComposing: true }],
    ['key code 229', 'text', { keyCode: 229 }],
  ])('Enter with %s does not send', (_n, text, how: { composing?: boolean; isComposing?: boolean; keyCode?: number }) => {
    const { field, onSend } = mount('0');
    type(field, text);
    if (how.composing) fireEvent.compositionStart(window);
    fireEvent.keyDown(field, { ...enter, keyCode: how.keyCode ?? 13, isComposing: how.isComposing ?? false });
    expect(onSend).not.toHaveBeenCalled();
    expect(field.value).toBe(text);
  });

  it('sends again once the composition has ended', () => {
    const { field, onSend } = mount('0');
    type(field, '你好');
    fireEvent.compositionStart(window);
    fireEvent.compositionEnd(window);
    fireEvent.keyDown(field, enter);
    expect(onSend).toHaveBeenCalledWith('你好', false);
  });

  it('with another submit key, Enter alone does not send but the button does', () => {
    useAppConfig.setState({ submitKey: 'Ctrl + Enter' });
    const { field, onSend, getByText } = mount('0');
    type(field, 'hello');
    fireEvent.keyDown(field, enter);
    expect(onSend).not.toHaveBeenCalled();
    fireEvent.click(getByText('发送'));
    expect(onSend).toHaveBeenCalledWith('hello', false);
  });

  it('a suggestion goes out hidden and does not replace the last sent input', () => {
    localStorage.setItem('lastchat_4', 'earlier');
    const { field, onSend } = mount('4');
    type(field, '请添加建议：先打开浏览器');
    fireEvent.keyDown(field, enter);
    expect(onSend).toHaveBeenCalledWith('请添加建议：先打开浏览器', true);
    expect(field.value).toBe('');
    expect(localStorage.getItem('lastchat_4')).toBe('earlier');
  });
});

describe('recall and drafts', () => {
  it('ArrowUp in an empty field brings back the last text of the same kind', () => {
    localStorage.setItem('lastchat_1', '查看指令');
    localStorage.setItem('lastchat_4', '执行Agent任务“x”');
    const one = mount('1');
    fireEvent.keyDown(one.field, { key: 'ArrowUp', keyCode: 38 });
    expect(one.field.value).toBe('查看指令');
    cleanup();
    const four = mount('4');
    fireEvent.keyDown(four.field, { key: 'ArrowUp', keyCode: 38 });
    expect(four.field.value).toBe('执行Agent任务“x”');
  });

  it('ArrowUp with text in the field keeps the text', () => {
    localStorage.setItem('lastchat_2', 'old');
    const { field } = mount('2');
    type(field, 'new');
    fireEvent.keyDown(field, { key: 'ArrowUp', keyCode: 38 });
    expect(field.value).toBe('new');
  });

  it('keeps the unsent text per kind across pages, and forgets it after a send', () => {
    type(mount('3').field, 'draft of 3');
    cleanup();
    type(mount('0').field, 'draft of 0');
    cleanup();
    const again = mount('3');
    expect(again.field.value).toBe('draft of 3');
    fireEvent.keyDown(again.field, enter);
    cleanup();
    expect(mount('3').field.value).toBe('');
    cleanup();
    expect(mount('0').field.value).toBe('draft of 0');
  });
});

describe('editing keys', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('Shift+Enter inserts a line break at the caret and puts the caret after it', () => {
    const { field, onSend } = mount('0');
    type(field, 'abcd');
    field.setSelectionRange(2, 2);
    fireEvent.keyDown(field, { ...enter, shiftKey: true });
    expect(field.value).toBe('ab\ncd');
    act(() => vi.advanceTimersByTime(100));
    expect(field.selectionStart).toBe(3);
    expect(onSend).not.toHaveBeenCalled();
  });

  it('Tab after "询问" adds the model and puts the caret between the quotes', () => {
    const { field } = mount('1');
    type(field, '询问');
    field.setSelectionRange(2, 2);
    const notCancelled = fireEvent.keyDown(field, { key: 'Tab', keyCode: 9 });
    expect(notCancelled).toBe(false);
    expect(field.value).toBe('询问大模型“”');
    act(() => vi.advanceTimersByTime(100));
    expect(field.selectionStart).toBe('询问大模型“'.length);
  });

  it('Tab in the middle of a text changes nothing and keeps the focus', () => {
    const { field } = mount('1');
    type(field, 'abcd');
    field.focus();
    field.setSelectionRange(1, 1);
    expect(fireEvent.keyDown(field, { key: 'Tab', keyCode: 9 })).toBe(false);
    expect(field.value).toBe('abcd');
    expect(document.activeElement).toBe(field);
  });
});

describe('reactions of action links', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('doinput2 with an empty field and no first text shows the toast and changes nothing', () => {
    const { field, api } = mount('1');
    act(() => api.current!.fillOrExtend('', '点击“搜索”按钮'));
    expect(toasts).toEqual(['请先执行前置功能！']);
    expect(field.value).toBe('');
  });

  it('doinput2 chains a web step after the visit with a full-width comma', () => {
    const { field, api } = mount('1');
    act(() => api.current!.fillOrExtend('访问“京东”', '访问“京东”'));
    expect(field.value).toBe('访问“京东”');
    field.setSelectionRange(field.value.length, field.value.length);
    act(() => api.current!.fillOrExtend('', '点击“搜索”按钮'));
    expect(field.value).toBe('访问“京东”，点击“搜索”按钮');
    expect(toasts).toEqual([]);
  });

  it('doinput selects the task between the quotes after 200 ms', () => {
    const { field, api } = mount('4');
    act(() => api.current!.fill('执行Agent任务“整理桌面”'));
    expect(field.value).toBe('执行Agent任务“整理桌面”');
    act(() => vi.advanceTimersByTime(200));
    expect(field.value.slice(field.selectionStart, field.selectionEnd)).toBe('整理桌面');
  });

  it('doinput3 quotes into an empty field and inserts at the caret otherwise', () => {
    const { field, api } = mount('1');
    act(() => api.current!.insert('桌面/1.txt'));
    expect(field.value).toBe('“桌面/1.txt”');
    field.setSelectionRange(1, 1);
    act(() => api.current!.insert('D:'));
    expect(field.value).toBe('“D:桌面/1.txt”');
  });
});

describe('Host services', () => {
  function bridge(answers: Record<string, () => Promise<unknown>>) {
    const invoke = vi.fn((name: string) => (answers[name] ?? (() => Promise.reject(new Error('command ' + name + ' not found'))))());
    window.__TOVAK__ = { invoke } as unknown as NonNullable<typeof window.__TOVAK__>;
    return invoke;
  }

  it('pasting files inserts their quoted paths at the caret', async () => {
    bridge({ get_pasted_file_paths: async () => ['/home/u/a.txt', '/home/u/b.png'] });
    const { field } = mount('4');
    type(field, '上传');
    field.focus();
    field.setSelectionRange(2, 2);
    const file = new File(['x'], 'a.txt');
    const cancelled = !fireEvent.paste(field, { clipboardData: { files: [file], types: ['Files'] } });
    expect(cancelled).toBe(true);
    await act(async () => {});
    expect(field.value).toBe('上传“/home/u/a.txt”,“/home/u/b.png”');
  });

  it.each([
    ['file items', { files: [new File(['x'], 'a')], types: ['Files'], uris: '' }, true],
    ['a URI list of local files', { files: [], types: ['text/uri-list'], uris: 'file:///home/u/a.txt\r\nfile:///home/u/b.txt' }, true],
    ['a URI list the web view keeps to itself', { files: [], types: ['text/uri-list'], uris: '' }, true],
    ['a copied web link', { files: [], types: ['text/uri-list', 'text/plain'], uris: 'https://example.com/' }, false],
    ['plain text', { files: [], types: ['text/plain'], uris: '' }, false],
  ])('recognises %s', (_n, data, want) => {
    const transfer = { files: data.files as unknown as FileList, types: data.types, getData: (t: string) => (t === 'text/uri-list' ? data.uris : '') };
    expect(clipboardHoldsFiles(transfer)).toBe(want);
  });

  it('an empty file list goes on to the picture', async () => {
    bridge({ get_pasted_file_paths: async () => [], get_pasted_image: async () => '/tmp/image_1.png' });
    const { field } = mount('4');
    field.focus();
    fireEvent.paste(field, { clipboardData: { files: [new File(['x'], 'image.png')], types: ['Files'] } });
    await act(async () => {});
    expect(field.value).toBe('“/tmp/image_1.png”');
  });

  it('a paste without files asks for a picture and keeps the default paste', async () => {
    const invoke = bridge({ get_pasted_image: async () => '/home/u/Pictures/image_20261214_120000.png' });
    const { field } = mount('4');
    field.focus();
    const notCancelled = fireEvent.paste(field, { clipboardData: { files: [], types: ['text/plain'] } });
    expect(notCancelled).toBe(true);
    await act(async () => {});
    expect(invoke).toHaveBeenCalledWith('get_pasted_image', {});
    expect(field.value).toBe('“/home/u/Pictures/image_20261214_120000.png”');
  });

  it('files dropped on the window go in quoted at the caret, replacing the selection', () => {
    const { field } = mount('4');
    type(field, '上传 和');
    field.setSelectionRange(3, 3);
    const drop = (detail: unknown) =>
      act(() => {
        document.dispatchEvent(new CustomEvent('tovak-files-dropped', { detail }));
      });
    drop(JSON.stringify(['/home/u/中文 名.txt', '/tmp/a"b\n.png']));
    expect(field.value).toBe('上传 “/home/u/中文 名.txt”,“/tmp/a"b\n.png”和');
    expect(document.activeElement).toBe(field);
    expect(field.selectionStart).toBe(field.value.length - 1);
    // A second drop over a selection replaces it.
    field.setSelectionRange(0, 2);
    drop(JSON.stringify(['/x']));
    expect(field.value).toBe('“/x” “/home/u/中文 名.txt”,“/tmp/a"b\n.png”和');
    // Anything but a JSON list of paths, or an empty one, changes nothing.
    for (const detail of [undefined, ['/not-text'], '{"a":1}', 'not json', '[]', '[1,""]']) drop(detail);
    expect(field.value).toBe('“/x” “/home/u/中文 名.txt”,“/tmp/a"b\n.png”和');
  });

  it('attached files show as chips (a thumbnail for a picture) that remove their path, and go with a send', async () => {
    bridge({ get_pasted_file_paths: async () => ['/home/u/报告.pdf', '/home/u/Tovak/tmp/image_1.png'], open_file_dialog: async () => '/home/u/表.xlsx' });
    const { field, getByText, getByLabelText, container, onSend } = mount('4');
    const chips = () => Array.from(container.querySelectorAll('[data-attachment]'), (li) => `${li.getAttribute('data-attachment')}:${li.textContent}`);
    type(field, '看看');
    field.focus();
    field.setSelectionRange(2, 2);
    fireEvent.paste(field, { clipboardData: { files: [new File(['x'], 'a')], types: ['Files'] } });
    await act(async () => {});
    fireEvent.click(getByText('+'));
    await act(async () => {});
    expect(field.value).toBe('看看“/home/u/报告.pdf”,“/home/u/Tovak/tmp/image_1.png”“/home/u/表.xlsx”');
    expect(chips()).toEqual(['file:报告.pdf', 'picture:image_1.png', 'file:表.xlsx']);
    // The thumbnail comes from the server's file route, with the request key once the Host gave it.
    expect(container.querySelector('[data-attachment="picture"] img')).toBeNull();
    act(() => setRequestKey('k'.repeat(64)));
    expect(container.querySelector('[data-attachment="picture"] img')?.getAttribute('src')).toContain(
      `/v0/files/getfile?mk=${'k'.repeat(64)}&path=` + encodeURIComponent('/home/u/Tovak/tmp/image_1.png'),
    );

    fireEvent.click(getByLabelText('移除附件 报告.pdf'));
    expect(field.value).toBe('看看“/home/u/Tovak/tmp/image_1.png”“/home/u/表.xlsx”');
    expect(chips()).toEqual(['picture:image_1.png', 'file:表.xlsx']);
    // A path typed away takes its chip with it.
    type(field, '看看“/home/u/Tovak/tmp/image_1.png”');
    expect(chips()).toEqual(['picture:image_1.png']);

    fireEvent.keyDown(field, enter);
    expect(onSend).toHaveBeenCalledWith('看看“/home/u/Tovak/tmp/image_1.png”', false);
    expect(chips()).toEqual([]);
  });

  it('the panel is highlighted while the Host says files are dragged over the window', () => {
    const { container } = mount('4');
    const dragging = (detail: unknown) =>
      act(() => {
        document.dispatchEvent(new CustomEvent('tovak-files-dragging', { detail }));
      });
    const highlighted = () => container.querySelector('[data-files-over]') !== null;
    expect(highlighted()).toBe(false);
    dragging('over');
    expect(highlighted()).toBe(true);
    expect(container.textContent).toContain('松开鼠标，把文件加入输入框');
    dragging('something else');
    expect(highlighted()).toBe(true);
    dragging('left');
    expect(highlighted()).toBe(false);
  });

  it('the "+" button appends the picked file; a cancelled dialog changes nothing', async () => {
    let answer: () => Promise<unknown> = async () => '/tmp/报告.pdf';
    bridge({ open_file_dialog: () => answer() });
    const { field, getByText } = mount('4');
    type(field, '总结');
    fireEvent.click(getByText('+'));
    await act(async () => {});
    expect(field.value).toBe('总结“/tmp/报告.pdf”');
    answer = () => Promise.reject(new Error('cancelled'));
    fireEvent.click(getByText('+'));
    await act(async () => {});
    expect(field.value).toBe('总结“/tmp/报告.pdf”');
  });
});
