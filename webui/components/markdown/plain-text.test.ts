import { describe, expect, it } from 'vitest';
import { markdownToPlainText } from './plain-text';

describe('markdownToPlainText', () => {
  it.each([
    ['headings and emphasis lose their marks', '## 标题\n\n这是**重点**和*斜体*', '标题\n\n这是重点和斜体'],
    ['links and action links give their labels', '看[文档](https://example.com)或[🔄重试](submit@重试)', '看文档或🔄重试'],
    ['lists keep one item a line, behind a bullet or number', '- 甲\n- 乙\n\n1. 一\n2. 二', '• 甲\n• 乙\n\n1. 一\n2. 二'],
    ['code keeps its text, without fences', '```js\nconst a = 1;\n```\n用 `a`', 'const a = 1;\n\n用 a'],
    ['a fold section gives its title, then its text', '[fold:✅ 思考完成]想了想[/fold]答案', '✅ 思考完成\n\n想了想\n\n答案'],
    ['tables give tab-separated rows', '| 名 | 值 |\n|---|---|\n| a | 1 |', '名\t值\na\t1'],
    ['the authorship marks are dropped', '\u0001\u0002外部的**文本**\u0003', '外部的文本'],
  ])('%s', (_name, markdown, want) => {
    expect(markdownToPlainText(markdown)).toBe(want);
  });
});
