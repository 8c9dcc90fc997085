import { describe, expect, it } from 'vitest';
import {
  fill,
  fillOrExtend,
  insertText,
  keyAction,
  lineBreak,
  quotePaths,
  sendKind,
  tabCompletion,
  type FieldState,
  type KeyInfo,
} from './input-reactions';

/** A field whose caret sits where "|" is written (or a selection between two "|"). */
function field(marked: string): FieldState {
  const first = marked.indexOf('|');
  const second = marked.indexOf('|', first + 1);
  const value = marked.replaceAll('|', '');
  return second < 0 ? { value, selectionStart: first, selectionEnd: first } : { value, selectionStart: first, selectionEnd: second - 1 };
}

/** Renders an edit's text with the caret/selection marked the same way. */
function marked(edit: { text: string; select?: [number, number]; caretNow?: number }): string {
  const range = edit.select ?? (edit.caretNow !== undefined ? [edit.caretNow, edit.caretNow] : null);
  if (!range) return edit.text;
  const [s, e] = range;
  return s === e ? edit.text.slice(0, s) + '|' + edit.text.slice(s) : edit.text.slice(0, s) + '|' + edit.text.slice(s, e) + '|' + edit.text.slice(e);
}

const AGENT_TASK = '执行Agent任务“帮我生成50个学生成绩的测试数据”';
const DEBUG_TASK = '调试模式执行Agent任务“查询网络信息”';

describe('fill (doinput)', () => {
  it.each([
    [DEBUG_TASK, '调试模式执行Agent任务“|查询网络信息|”'],
    [AGENT_TASK, '执行Agent任务“|帮我生成50个学生成绩的测试数据|”'],
    ['Get请求“xxx”', 'Get请求“|xxx|”'],
    ['查看指令', '查看指令'],
  ])('%s', (text, want) => {
    expect(marked(fill(text))).toBe(want);
  });
});

describe('fillOrExtend (doinput2)', () => {
  it.each([
    { name: 'empty input takes the first text', input: '', f: '|', a: '访问“京东”', b: '访问“京东”', want: '访问“京东”' },
    { name: 'joins at the caret at the end', input: '访问“京东”', f: '访问“京东”|', a: '', b: '点击“搜索”按钮', want: '访问“京东”，点击“搜索”按钮|' },
    { name: 'joins in the middle with commas on both sides', input: 'A，C', f: 'A|，C', a: '', b: 'B', want: 'A，B|，C' },
    { name: 'no comma after a line break', input: 'A\nC', f: 'A\n|C', a: '', b: 'B', want: 'A\nB，|C' },
    { name: 'replaces a selection', input: 'A，old，C', f: 'A，|old|，C', a: '', b: 'B', want: 'A，B|，C' },
    { name: 'caret at 0 appends at the end', input: 'A', f: '|A', a: '', b: 'B', want: 'A，B' },
    { name: 'no field: appends', input: 'A，', f: null, a: '', b: 'B', want: 'A，B' },
    { name: 'a step ending in empty quotes leaves the caret between them', input: '访问“京东”', f: '访问“京东”|', a: 'x', b: '执行Agent任务“”', want: '访问“京东”，执行Agent任务“|”' },
    { name: 'appended empty quotes too', input: 'A', f: '|A', a: '', b: '询问大模型“”', want: 'A，询问大模型“|”' },
    { name: 'empty quotes of a step put in the middle take the caret', input: 'A\nC', f: 'A\n|C', a: 'x', b: '执行Agent任务“”', want: 'A\n执行Agent任务“|”，C' },
    { name: 'quotes that the step did not bring keep the caret after the step', input: 'A，打开“”', f: 'A|，打开“”', a: '', b: 'B', want: 'A，B|，打开“”' },
    { name: 'multi-line first text', input: '', f: '|', a: 'q1\nq2', b: 'q1\nq2', want: 'q1\nq2' },
  ])('$name', ({ input, f, a, b, want }) => {
    const edit = fillOrExtend(input, f === null ? null : field(f), a, b);
    expect(edit).not.toBeNull();
    expect(edit).not.toBe('toast');
    expect(marked(edit as Exclude<typeof edit, null | 'toast'>)).toBe(want);
  });

  it('refuses to start a chain with an empty first text', () => {
    expect(fillOrExtend('', field('|'), '', '点击“搜索”按钮')).toBe('toast');
  });

  it('changes nothing for an empty second text on a non-empty input', () => {
    expect(fillOrExtend('A', field('A|'), 'X', '')).toBeNull();
  });
});

describe('insertText (doinput3)', () => {
  it.each([
    { name: 'empty input takes the quoted text', input: '', f: '|', t: '桌面/1.txt', want: '“桌面/1.txt”' },
    { name: 'inserts at the caret without quotes', input: '打开“”', f: '打开“|”', t: '桌面', want: '打开“桌面|”' },
    { name: 'replaces the selection', input: 'a xx b', f: 'a |xx| b', t: 'T', want: 'a T| b' },
    { name: 'no field: appends quoted', input: 'a', f: null, t: 'T', want: 'a“T”' },
  ])('$name', ({ input, f, t, want }) => {
    const edit = insertText(input, f === null ? null : field(f), t);
    expect(edit && marked(edit)).toBe(want);
  });

  it('ignores an empty text on a non-empty input', () => {
    expect(insertText('a', field('a|'), '')).toBeNull();
  });
});

describe('Tab and line breaks', () => {
  it.each([
    ['询问|', '询问大模型“|”'],
    ['打开|', '打开“|”'],
    ['|', '“|”'],
  ])('Tab on %s', (f, want) => {
    expect(marked(tabCompletion(field(f))!)).toBe(want);
  });

  it('Tab after "询问" with the caret at 0 appends without moving the caret', () => {
    expect(tabCompletion(field('|询问'))).toEqual({ text: '询问大模型“”' });
  });

  it('Tab in the middle of a text changes nothing', () => {
    expect(tabCompletion(field('ab|cd'))).toBeNull();
  });

  it.each([
    ['ab|cd', 'ab\n|cd'],
    ['a|bc|d', 'a\n|d'],
  ])('line break at %s', (f, want) => {
    expect(marked(lineBreak(field(f)))).toBe(want);
  });

  it('line break in an empty field', () => {
    expect(lineBreak(field('|'))).toEqual({ text: '\n' });
  });
});

describe('keyAction', () => {
  const key = (over: Partial<KeyInfo>): KeyInfo => ({ key: 'Enter', keyCode: 13, isComposing: false, altKey: false, ctrlKey: false, shiftKey: false, metaKey: false, ...over });
  const f = field('text|');

  it.each([
    { name: 'Enter sends', e: key({}), submitKey: 'Enter', composing: false, input: 'text', want: 'send' },
    { name: 'Enter while the window composes does not send', e: key({}), submitKey: 'Enter', composing: true, input: 'text', want: 'default' },
    { name: 'Enter with the event composing does not send', e: key({ isComposing: true }), submitKey: 'Enter', composing: false, input: 'text', want: 'default' },
    { name: 'Enter with key code 229 does not send', e: key({ keyCode: 229 }), submitKey: 'Enter', composing: false, input: 'text', want: 'default' },
    { name: 'Enter with another submit key is a plain line break', e: key({}), submitKey: 'Ctrl + Enter', composing: false, input: 'text', want: 'default' },
    { name: 'Shift+Enter breaks the line', e: key({ shiftKey: true }), submitKey: 'Enter', composing: false, input: 'text', want: 'lineBreak' },
    { name: 'Ctrl+Enter breaks the line even as submit key', e: key({ ctrlKey: true }), submitKey: 'Ctrl + Enter', composing: false, input: 'text', want: 'lineBreak' },
    { name: 'ArrowUp in an empty field recalls', e: key({ key: 'ArrowUp', keyCode: 38 }), submitKey: 'Enter', composing: false, input: '', want: 'recall' },
    { name: 'ArrowUp with text moves the caret', e: key({ key: 'ArrowUp', keyCode: 38 }), submitKey: 'Enter', composing: false, input: 'text', want: 'default' },
    // Alt/Ctrl+ArrowUp switches chats; the draft of the chat left behind must stay as it was.
    { name: 'Alt+ArrowUp in an empty field leaves the draft alone', e: key({ key: 'ArrowUp', keyCode: 38, altKey: true }), submitKey: 'Enter', composing: false, input: '', want: 'default' },
    { name: 'Ctrl+ArrowUp in an empty field leaves the draft alone', e: key({ key: 'ArrowUp', keyCode: 38, ctrlKey: true }), submitKey: 'Enter', composing: false, input: '', want: 'default' },
    { name: 'Tab is taken', e: key({ key: 'Tab', keyCode: 9 }), submitKey: 'Enter', composing: false, input: 'text', want: 'tab' },
  ])('$name', ({ e, submitKey, composing, input, want }) => {
    expect(keyAction(e, input, f, submitKey, composing).kind).toBe(want);
  });
});

describe('sendKind and pasted paths', () => {
  it.each([
    ['   \n ', 'nothing'],
    ['优化操作：添加操作建议 x', 'hidden'],
    ['优化操作 添加用户建议', 'hidden'],
    ['请添加建议', 'hidden'],
    ['添加操作建议', 'turn'],
    ['你好', 'turn'],
  ])('%j goes out as %s', (text, want) => {
    expect(sendKind(text)).toBe(want);
  });

  it('quotes pasted paths and joins them with an ASCII comma', () => {
    expect(quotePaths(['/home/u/a.txt', '/home/u/b c.png'])).toBe('“/home/u/a.txt”,“/home/u/b c.png”');
    expect(quotePaths([])).toBe('');
  });
});
