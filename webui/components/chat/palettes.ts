/**
 * Command palettes shown in the floating panel of the chat page, and the
 * sample Agent tasks that the Ai-Agent header fills in. Each palette is the
 * Markdown of a level-4 heading followed by its groups of action links; the
 * entries of the palettes are added together with the palettes themselves.
 */

export const SAMPLE_AGENT_TASK =
  '执行Agent任务“帮我生成50个学生成绩的测试数据，包含学生姓名，学科成绩（语文、数学、英语、物理、历史），并将数据保存到excel文件。然后读取excel文件，计算每个学生的平均成绩和总成绩，并添加到原数据中，最后将合并的数据保存到另一个excel文件中”';

export const SAMPLE_DEBUG_AGENT_TASK =
  '调试模式执行Agent任务“查询网络信息，获取最近几天的热点AI资讯，帮我汇总摘要，附带原文链接。帮我筛选出其中1-2篇偏AI技术应用方面的最有价值的资讯，并针对性谈谈应用发展前景，可适当扩展一下思路”';

export type PaletteHeading = '💡对话示例' | '☁️外部服务' | '🌐网页操作' | '💻系统操作' | '🧰工具' | '🔍文件搜索' | '💡记录示例';

/** Action-link groups of each palette, in order; empty until the palettes are filled in. */
const PALETTE_GROUPS: Record<PaletteHeading, string[]> = {
  '💡对话示例': [],
  '☁️外部服务': [],
  '🌐网页操作': [],
  '💻系统操作': [],
  '🧰工具': [],
  '🔍文件搜索': [],
  '💡记录示例': [],
};

export function paletteText(heading: PaletteHeading): string {
  return '#### ' + heading + '\n' + PALETTE_GROUPS[heading].join('\n\n');
}

/** What a click on a palette link does, given the text of the open palette ("" when closed). */
export type PaletteToggle = { open: string; reopenLater?: string };

export function togglePalette(openText: string, requested: string): PaletteToggle {
  if (requested === openText) return { open: '' };
  if (openText !== '' && openText.length !== requested.length) return { open: '', reopenLater: requested };
  return { open: requested };
}
