import { describe, expect, it } from 'vitest';
import { confirmationLabel } from './confirmation';

const request = (token: string, ...effects: string[]) => ({
  role: 'assistant',
  content:
    '\u0001#### 🛡️请确认\n\n安全护栏已开启，这条指令将会：\n\n' +
    effects.map((e, i) => `${i + 1}. ${e}\n`).join('') +
    `\n确认后整条指令才会执行：[✅确认执行](submit@确认执行#${token} '')\n\n确认链接5分钟内有效，只能使用一次；不需要时忽略即可。\n`,
});

describe('confirmationLabel', () => {
  it.each([
    {
      name: 'names the effects of the request it answered, escapes taken off',
      message: '确认执行#dbd14a20ff',
      earlier: [request('0000aa', '删除 old'), request('dbd14a20ff', '删除文件 \\~/笔记\\_1.txt', '打开程序 gedit')],
      want: '✅ 已确认：删除文件 ~/笔记_1.txt；打开程序 gedit',
    },
    { name: 'says what kind of thing was confirmed when the request is not on hand', message: ' 确认执行#abc123 ', earlier: [], want: '✅ 已确认：安全护栏中的指令' },
    { name: 'leaves other messages alone', message: '确认执行一下', earlier: [request('x1')], want: null },
    { name: 'leaves a token with more text after it alone', message: '确认执行#abc 然后删除', earlier: [], want: null },
  ])('$name', ({ message, earlier, want }) => {
    expect(confirmationLabel({ role: 'user', content: message }, earlier)).toBe(want);
  });
});
