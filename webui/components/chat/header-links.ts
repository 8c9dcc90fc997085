import { SAMPLE_AGENT_TASK, SAMPLE_DEBUG_AGENT_TASK, type PaletteHeading } from './palettes';

/**
 * Quick links of the chat header per kind. A link sends a turn, sends a hidden
 * turn, fills the input, or toggles a command palette.
 */
export type HeaderLink =
  | { emoji: string; tooltip?: string; kind: 'turn' | 'hidden' | 'fill'; text: string }
  | { emoji: string; tooltip?: string; kind: 'palette'; palette: PaletteHeading };

export interface HeaderSpec {
  /** null shows the session's topic. */
  mainTitle: string | null;
  mainLinks: HeaderLink[];
  /** false shows "未知模块" instead of the message count. */
  showCount: boolean;
  subLinks: HeaderLink[];
}

const HEADERS: Record<string, HeaderSpec> = {
  '0': {
    mainTitle: null,
    mainLinks: [{ emoji: '💫', tooltip: '说明信息', kind: 'hidden', text: '对话模块说明信息' }],
    showCount: true,
    subLinks: [{ emoji: '💡', tooltip: '示例', kind: 'palette', palette: '💡对话示例' }],
  },
  '1': {
    mainTitle: null,
    mainLinks: [
      { emoji: '⚡', kind: 'turn', text: '查看指令' },
      { emoji: '📅', kind: 'turn', text: '查看任务' },
      { emoji: '💫', tooltip: '说明信息', kind: 'hidden', text: '指令模块说明信息' },
    ],
    showCount: true,
    subLinks: [
      { emoji: '☁️', tooltip: '外部服务', kind: 'palette', palette: '☁️外部服务' },
      { emoji: '🌐', tooltip: '网页操作', kind: 'palette', palette: '🌐网页操作' },
      { emoji: '💻', tooltip: '系统操作', kind: 'palette', palette: '💻系统操作' },
      { emoji: '🧰', tooltip: '工具', kind: 'palette', palette: '🧰工具' },
      { emoji: '🔍', tooltip: '文件搜索', kind: 'palette', palette: '🔍文件搜索' },
    ],
  },
  '2': {
    mainTitle: null,
    mainLinks: [
      { emoji: '📝', tooltip: '记录列表', kind: 'turn', text: '记录列表' },
      { emoji: '💫', tooltip: '说明信息', kind: 'hidden', text: '记录模块说明信息' },
    ],
    showCount: true,
    subLinks: [{ emoji: '💡', tooltip: '示例', kind: 'palette', palette: '💡记录示例' }],
  },
  '3': { mainTitle: null, mainLinks: [], showCount: true, subLinks: [] },
  '4': {
    mainTitle: null,
    mainLinks: [],
    showCount: true,
    subLinks: [
      { emoji: '🐳', tooltip: '查看大模型', kind: 'turn', text: '查看大模型' },
      { emoji: '🤖', tooltip: '执行Agent任务', kind: 'fill', text: SAMPLE_AGENT_TASK },
      { emoji: '🐞', tooltip: '调试Agent任务', kind: 'fill', text: SAMPLE_DEBUG_AGENT_TASK },
    ],
  },
};

const UNKNOWN_HEADER: HeaderSpec = { mainTitle: '未知模块', mainLinks: [], showCount: false, subLinks: [] };

export function headerSpec(ctype: string): HeaderSpec {
  return Object.prototype.hasOwnProperty.call(HEADERS, ctype) ? HEADERS[ctype] : UNKNOWN_HEADER;
}

