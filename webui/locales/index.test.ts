import { describe, expect, it } from 'vitest';
import { Locale } from './index';

type Leaf = string | ((value: number | string) => string);

function leaves(node: object, prefix = ''): [string, Leaf][] {
  return Object.entries(node).flatMap(([key, value]) =>
    typeof value === 'object' ? leaves(value, `${prefix}${key}.`) : [[`${prefix}${key}`, value as Leaf]],
  );
}

describe('locale table', () => {
  const all = leaves(Locale);

  // An empty entry would leave a button or a notice without its words.
  it.each(all)('%s is a text, or a text made from one value', (key, leaf) => {
    if (typeof leaf === 'function') expect(leaf.length, key).toBe(1);
    else expect(leaf.length, key).toBeGreaterThan(0);
  });

  it.each([
    [Locale.Chat.SubTitle(12), '共 12 条'],
    [Locale.Settings.Update.Version('v1.0.3'), '当前版本：v1.0.3'],
    [Locale.Settings.Update.FoundUpdate('v1.1.0'), '发现新版本：v1.1.0'],
    [Locale.Settings.Sync.LearnLen(3), '指令和记录数据：3 KB'],
  ])('fills in the value: %s', (actual, expected) => {
    expect(actual).toBe(expected);
  });

  it('keeps line breaks, quotes and action links of the guide texts', () => {
    expect(Locale.Chat.Initd3).toBe(
      '### ✨ **学习使用指南**\n\n 将助手无法理解的信息，按"【语句】==【对应解释】"的格式发送给助手，助手将尝试进行学习\n',
    );
    expect(Locale.Chat.Initd1).toContain("[⚡查看指令](submit@查看指令 '')");
    expect(Locale.Chat.Input1).toBe('请输入指令.. \nTab 快捷输入中文双引号，↑ 快捷输入上一条指令\n以“+”开头接着执行');
  });
});
