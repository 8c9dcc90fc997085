/** A long assistant reply as the agent server writes it: a thinking fold, then sections with code, math, tables and links. */

const THINKING =
  '[fold:✅ 思考完成]\n' +
  '用户想了解求和公式与代码示例。我先整理思路：先给出定义，再给出推导，最后给出可运行的代码。\n'.repeat(24) +
  '[/fold]\n\n';

function section(i: number): string {
  return `## 第${i}节：求和与代码

这是第 ${i} 段说明文字，包含 **加粗**、*斜体*、\`inline code\` 以及公式 $E=mc^2$ 和 $a_${i}^2 + b^2 = c^2$。
The quick brown fox jumps over the lazy dog; 第二行演示硬换行，并带一个链接 https://example.com/${i} 。

- 列表项一，可以[执行第${i}步](submit@执行第${i}步 '')
- 列表项二 ~~已删除~~，或[复制](copy@第${i}节!#@#!内容)
- [ ] 待办事项 ${i}

$$
\\sum_{k=1}^{n} k^{2} = \\frac{n(n+1)(2n+1)}{6}
$$

\`\`\`python
def section_${i}(values):
    # 对每个值求平方后累加
    total = 0
    for v in values:
        total += v * v
    return total + ${i}
\`\`\`

| 项目 | 数值 | 说明 |
|---|---|---|
| a${i} | ${i * 3} | 第一行 |
| b${i} | ${i * 7} | 第二行 |

> 引用：第 ${i} 节的小结，重复一些文字以接近真实回复的长度。重复一些文字以接近真实回复的长度。

---
`;
}

export function buildReply(length: number): string {
  let text = THINKING;
  for (let i = 1; text.length < length; i += 1) text += section(i);
  return text.slice(0, length);
}
