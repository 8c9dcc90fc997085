/**
 * The chat kinds (`ctype` "0" 对话, "1" 指令, "2" 记录, "3" 学习, "4" Ai-Agent): everything the app does
 * or shows differently per kind, in one table. Texts of the chat page are named by their locale key
 * under `Chat.`; the page resolves them through the locale table.
 */

/** Headings of the command palettes a header link can toggle. */
export type PaletteHeading = '💡对话示例' | '☁️外部服务' | '🌐网页操作' | '💻系统操作' | '🧰工具' | '🔍文件搜索' | '💡记录示例';

/** The sample tasks the Ai-Agent header fills in (the palette of 对话 offers the first too). */
export const SAMPLE_AGENT_TASK =
  '执行Agent任务“帮我生成50个学生成绩的测试数据，包含学生姓名，学科成绩（语文、数学、英语、物理、历史），并将数据保存到excel文件。然后读取excel文件，计算每个学生的平均成绩和总成绩，并添加到原数据中，最后将合并的数据保存到另一个excel文件中”';

export const SAMPLE_DEBUG_AGENT_TASK =
  '调试模式执行Agent任务“查询网络信息，获取最近几天的热点AI资讯，帮我汇总摘要，附带原文链接。帮我筛选出其中1-2篇偏AI技术应用方面的最有价值的资讯，并针对性谈谈应用发展前景，可适当扩展一下思路”';

/** The kind's message cache in `globalData` (fixed names, see there). */
export type MessageCacheName = 'messageCache_chat' | 'messageCache_zhili' | 'messageCache_jilu';

/** A quick link of the chat header: sends a turn, sends a hidden turn, fills the input, or toggles a palette. */
export type HeaderLink =
  | { emoji: string; tooltip?: string; kind: 'turn' | 'hidden' | 'fill'; text: string }
  | { emoji: string; tooltip?: string; kind: 'palette'; palette: PaletteHeading };

export interface KindHeader {
  /** null shows the session's topic. */
  mainTitle: string | null;
  mainLinks: HeaderLink[];
  /** false shows "未知模块" instead of the message count. */
  showCount: boolean;
  subLinks: HeaderLink[];
}

/** What sets one chat kind apart: a row of the kind table. */
export interface ChatKindTraits {
  /** The name sessions of the kind carry (topic and mask model). */
  name: string;
  /** Its picture in the chat list (a 128 × 128 line picture, drawn at 30 × 30). */
  icon: string;
  /** A reply's HTML result waits behind a button instead of opening over the chat (对话, Ai-Agent). */
  htmlResultWaits: boolean;
  /** Messages per paging step. */
  pageSize: number;
  /** The page-lifetime cache in `globalData`, or null for a cache owned by the page. */
  cacheName: MessageCacheName | null;
  introKey: 'Initd0' | 'Initd1' | 'Initd2' | 'Initd3' | 'Initd4';
  typingKey: 'Typing0' | 'Typing1' | 'Typing2' | 'Typing3';
  placeholderKey: 'Input0' | 'Input1' | 'Input2' | 'Input3' | 'Input4';
  /** Fill of the assistant's robot glyph; null draws the person glyph. */
  robotColor: string | null;
  header: KindHeader;
}

const INFO = { emoji: '💫', tooltip: '说明信息', kind: 'hidden' } as const;

const KINDS: Readonly<Record<string, ChatKindTraits>> = {
  '0': {
    name: '对话',
    icon: '/icons/kind-chat.svg',
    htmlResultWaits: true,
    pageSize: 12,
    cacheName: 'messageCache_chat',
    introKey: 'Initd0',
    typingKey: 'Typing0',
    placeholderKey: 'Input0',
    robotColor: '#06C288',
    header: {
      mainTitle: null,
      mainLinks: [{ ...INFO, text: '对话模块说明信息' }],
      showCount: true,
      subLinks: [{ emoji: '💡', tooltip: '示例', kind: 'palette', palette: '💡对话示例' }],
    },
  },
  '1': {
    name: '指令',
    icon: '/icons/kind-flow.svg',
    htmlResultWaits: false,
    pageSize: 8,
    cacheName: 'messageCache_zhili',
    introKey: 'Initd1',
    typingKey: 'Typing1',
    placeholderKey: 'Input1',
    robotColor: '#AC05FF',
    header: {
      mainTitle: null,
      mainLinks: [
        { emoji: '⚡', kind: 'turn', text: '查看指令' },
        { emoji: '📅', kind: 'turn', text: '查看任务' },
        { ...INFO, text: '指令模块说明信息' },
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
  },
  '2': {
    name: '记录',
    icon: '/icons/kind-pen.svg',
    htmlResultWaits: false,
    pageSize: 12,
    cacheName: 'messageCache_jilu',
    introKey: 'Initd2',
    typingKey: 'Typing2',
    placeholderKey: 'Input2',
    robotColor: '#E674A8',
    header: {
      mainTitle: null,
      mainLinks: [
        { emoji: '📝', tooltip: '记录列表', kind: 'turn', text: '记录列表' },
        { ...INFO, text: '记录模块说明信息' },
      ],
      showCount: true,
      subLinks: [{ emoji: '💡', tooltip: '示例', kind: 'palette', palette: '💡记录示例' }],
    },
  },
  '3': {
    name: '学习',
    icon: '/icons/kind-learn.svg',
    htmlResultWaits: false,
    pageSize: 12,
    cacheName: null,
    introKey: 'Initd3',
    typingKey: 'Typing3',
    placeholderKey: 'Input3',
    robotColor: '#EDCF75',
    header: { mainTitle: null, mainLinks: [], showCount: true, subLinks: [] },
  },
  '4': {
    name: 'Ai-Agent',
    icon: '/icons/kind-robot.svg',
    htmlResultWaits: true,
    pageSize: 4,
    cacheName: null,
    introKey: 'Initd4',
    typingKey: 'Typing3',
    placeholderKey: 'Input4',
    robotColor: '#3C71D1',
    header: {
      mainTitle: null,
      mainLinks: [],
      showCount: true,
      subLinks: [
        { emoji: '🐳', tooltip: '查看大模型', kind: 'turn', text: '查看大模型' },
        { emoji: '🤖', tooltip: '执行Agent任务', kind: 'fill', text: SAMPLE_AGENT_TASK },
        { emoji: '🐞', tooltip: '调试Agent任务', kind: 'fill', text: SAMPLE_DEBUG_AGENT_TASK },
      ],
    },
  },
};

/**
 * Any other code: named and drawn in the list as Ai-Agent, but its HTML results open at once,
 * its messages show the person glyph and its header says "未知模块".
 */
const UNKNOWN_KIND: ChatKindTraits = {
  ...KINDS['4'],
  htmlResultWaits: false,
  robotColor: null,
  header: { mainTitle: '未知模块', mainLinks: [], showCount: false, subLinks: [] },
};

export function chatKind(ctype: string): ChatKindTraits {
  return Object.prototype.hasOwnProperty.call(KINDS, ctype) ? KINDS[ctype] : UNKNOWN_KIND;
}

/** Kinds the start-up check keeps, in the order new sessions are appended. */
export const STARTUP_KINDS: readonly string[] = ['4', '1'];

/** Fill of the user's person glyph. */
export const USER_AVATAR_COLOR = '#3487FF';
