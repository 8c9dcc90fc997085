/**
 * Command palettes shown in the floating panel of the chat page.
 *
 * Each palette is kept as a table of entries; its Markdown (a level-4 heading,
 * then groups of action links) is generated from the table, so the link syntax
 * cannot drift from the entries. Targets are written as they stand in the
 * Markdown: percent-escapes and the two-character sequence backslash-n are
 * decoded by the renderer before the texts reach the input.
 */
import type { ActionHandlers } from '@/components/markdown/actions';
import { SAMPLE_AGENT_TASK, type PaletteHeading } from '@/store/chat-kinds';

/** Public example pictures for the picture-editing templates: a girl, and a woman in a black dress. */
export const SAMPLE_GIRL_PICTURE = 'https://upload.wikimedia.org/wikipedia/commons/0/0f/1665_Girl_with_a_Pearl_Earring.jpg';
export const SAMPLE_DRESS_PICTURE =
  'https://upload.wikimedia.org/wikipedia/commons/a/a4/Madame_X_%28Madame_Pierre_Gautreau%29%2C_John_Singer_Sargent%2C_1884_%28unfree_frame_crop%29.jpg';

/** Three-letter key of the encryption templates. */
export const SAMPLE_KEY = 'tvk';
/** "欢迎使用Tovak助手" encrypted with the sample key in the agent server's format. */
export const SAMPLE_CIPHERTEXT = 'Aeg2U7RSUs5Dq9Ki/DooduX7G2vGzoxwZ/gG6kqgpswWz2Sqpr8ljfb6kD9f4EPTDuPfLnt0hy3MH5zgsIJyYN0eIts=';
export const SAMPLE_COOKIE_VALUE = '202612';

/** Separates the first and the second text of an "input2" target. */
export const TEXT_SEPARATOR = '!@#@!';
/** Written between template lines; the renderer turns it into a line break. */
const LINE_BREAK = '\\n';
const FENCE = '```';

/** An argument between two fences of three backticks. */
function fenced(text: string): string {
  return FENCE + text + FENCE;
}

/** A text that must reach the input literally, even where it holds percent-escapes itself. */
function literal(text: string): string {
  return text.replaceAll('%', '%25');
}

/**
 * A JSON object in a target: braces, brackets, double quotes, colons and
 * slashes escaped, so the link stays one unbroken destination; the comma
 * between members stays plain.
 */
function escapedJson(members: object): string {
  const escapes: Record<string, string> = { '{': '%7B', '}': '%7D', '[': '%5B', ']': '%5D', '"': '%22', ':': '%3A', '/': '%2F' };
  return JSON.stringify(members).replace(/[{}[\]":/]/g, (c) => escapes[c]);
}

/** The form other assistants use for MCP servers: one stdio server started with npx. */
export const SAMPLE_MCP_SERVERS = {
  mcpServers: { everything: { command: 'npx', args: ['-y', '@modelcontextprotocol/server-everything'] } },
};

/** Sends its text at once as a user turn. */
export interface SubmitEntry {
  label: string;
  kind: 'submit';
  text: string;
  title?: string;
}

/**
 * Fills an empty input with `first`, or joins `second` to the input at the
 * caret; `second` defaults to `first`. An empty `first` cannot start a chain.
 */
export interface FillEntry {
  label: string;
  kind: 'input2';
  first: string;
  second?: string;
  title?: string;
}

export type PaletteEntry = SubmitEntry | FillEntry;

/**
 * Examples that a family's help on the server shows too. The build reads them from the one file the
 * server's help is checked against (protocol/palette-examples.json); an entry takes its text from there by
 * its label, and a label missing there stops the page at once instead of drifting from the server.
 */
const SHARED_EXAMPLES: Record<string, Record<string, string>> = JSON.parse(process.env.TOVAK_PALETTE_EXAMPLES ?? '{}');

function sharedExamples(family: string): (label: string) => string {
  return (label) => {
    const text = SHARED_EXAMPLES[family]?.[label];
    if (text === undefined) throw new Error(`protocol/palette-examples.json has no example "${label}" of ${family}`);
    return text;
  };
}

const services = sharedExamples('外部服务');
const web = sharedExamples('网页操作');
const system = sharedExamples('系统操作');
const tools = sharedExamples('工具');
const search = sharedExamples('文件搜索');
const mcp = sharedExamples('MCP');


export interface Palette {
  heading: PaletteHeading;
  groups: PaletteEntry[][];
}

const NEEDS_RECORDS = '需先记录相关信息';

const LOGIC_QUESTIONS = [
  '小华家里有200颗糖果，她想送给全班同学，每人可以得到4颗。问班里有几个同学？',
  '有5个篮子，每个篮子里面有9个苹果，向每个篮子里面放入一个苹果，然后将所有苹果平均分给10个小朋友，那么每个小朋友可以分得几个？',
  '红色的帽子有5个，蓝色的帽子是红色帽子的3倍，蓝色帽子有多少个？',
  '小明步行的速度为0.1千米/分钟，小明步行1小时，他走了多少米',
  '小明有2捆铅笔，一把铅笔有2*10^2根，一捆铅笔有10把，将它平均分给5^2个小朋友，每个小朋友分得几根',
  '小明和小刚的数量之和为34，小明和小刚的数量之差为4，则小明和小刚的数量各为多少个',
  '笼子里面有一些鸡和兔，笼子里面一共有10个头和28条腿，鸡兔各多少只？',
  '一个苹果3元，小明买了5个苹果花了多少钱？',
];

const CHAT_EXAMPLES: Palette = {
  heading: '💡对话示例',
  groups: [
    [
      { label: '🔹列出信息', kind: 'input2', first: '列出我上个月的消费记录', title: NEEDS_RECORDS },
      { label: '🔹统计信息', kind: 'input2', first: '我上个月一共花了多少钱？', title: NEEDS_RECORDS },
      { label: '🔹筛选信息', kind: 'input2', first: '我上个月购买橙子一共花了多少钱？', title: NEEDS_RECORDS },
      { label: '🔹计算信息', kind: 'input2', first: '我上个月购买橙子的单价是多少？', title: NEEDS_RECORDS },
      { label: '🔹逻辑测试', kind: 'input2', first: LOGIC_QUESTIONS.join(LINE_BREAK), title: '测试解决问题的逻辑是否依然有效' },
    ],
  ],
};

const EXTERNAL_SERVICES: Palette = {
  heading: '☁️外部服务',
  groups: [
    [
      { label: '🐳查看大模型', kind: 'submit', text: services('🐳查看大模型'), title: '查看大模型服务商' },
      { label: '🤖执行Agent任务', kind: 'input2', first: SAMPLE_AGENT_TASK, second: '执行Agent任务“”', title: '执行Agent任务' },
      { label: '💬基础对话', kind: 'input2', first: '询问大模型“你是谁？”', title: '独立对话，无上下文信息' },
      {
        label: '📇基于文件对话',
        kind: 'input2',
        first: '上传文件“发票.png”，询问大模型“将图片中的文字提取出来，并按照原格式输出”',
        title: '大模型问答',
      },
      { label: '🎶生成语音', kind: 'input2', first: services('🎶生成语音'), title: '请在设置中选中音色' },
      {
        label: '🎨生成图片',
        kind: 'input2',
        first:
          '生成图片，图片内容为“清晨，一个身披蓑衣，头戴斗笠的人，坐在一个小舟船头上钓鱼。小舟行驶在三峡的江水中，周围寂静无声。风景图，偏水墨画风格。”',
      },
      {
        label: '🌅修改图片',
        kind: 'input2',
        first: '修改图片“' + literal(SAMPLE_GIRL_PICTURE) + '”，修改要求“将图中的女生改为看着湖边坐着吃西瓜”',
        title: '仅阿里云百炼支持修改图片',
      },
      {
        label: '🌇合并图片',
        kind: 'input2',
        first:
          '合并图片“' +
          literal(SAMPLE_GIRL_PICTURE) +
          '”和“' +
          literal(SAMPLE_DRESS_PICTURE) +
          '”，合并要求“将图1中的女生改为穿着图2中的黑色裙子”',
        title: '仅阿里云百炼支持合并图片',
      },
    ],
    [
      { label: '📡远程机器人', kind: 'submit', text: '查看机器人', title: '管理机器人' },
      { label: '🚁发送消息给机器人', kind: 'input2', first: services('🚁发送消息给机器人'), title: '发送文本消息' },
      { label: '✈️发送文件给机器人', kind: 'input2', first: services('✈️发送文件给机器人'), title: '发送文件' },
      { label: '📬查看邮箱', kind: 'submit', text: services('📬查看邮箱'), title: '管理邮箱' },
    ],
    [
      { label: '🧰查看MCP工具', kind: 'submit', text: mcp('🧰查看MCP工具'), title: 'MCP服务和它们的工具' },
      {
        label: '➕添加MCP服务',
        kind: 'input2',
        first: '添加MCP服务' + fenced(escapedJson(SAMPLE_MCP_SERVERS)),
        title: '启动前会请您确认要运行的命令',
      },
      {
        label: '▶️调用MCP工具',
        kind: 'input2',
        first: '调用MCP工具“everything/echo”，参数' + fenced(escapedJson({ message: '您好' })),
      },
      { label: '🗑️删除MCP服务', kind: 'input2', first: '删除MCP服务“everything”' },
    ],
  ],
};

const REQUEST_HEADER = '设置请求头' + fenced(escapedJson({ 'User-Agent': 'Tovakmate' }));
const BEFORE_VISIT = '在访问指令之前设置';

/** Steps with an empty first text act on a page that an earlier step opened: they cannot start a chain. */
const WEB_PAGES: Palette = {
  heading: '🌐网页操作',
  groups: [
    [
      { label: '🍀访问', kind: 'input2', first: web('🍀访问'), title: '网页其它操作必须先存在一个访问的网页' },
      { label: '🌻点击', kind: 'input2', first: '', second: web('🌻点击') },
      { label: '🍃输入', kind: 'input2', first: '', second: web('🍃输入') },
      { label: '🌱获取内容', kind: 'input2', first: '', second: web('🌱获取内容') },
      { label: '🍂按键', kind: 'input2', first: '', second: web('🍂按键') },
      { label: '🥀等待加载', kind: 'input2', first: '', second: web('🥀等待加载') },
      { label: '🥀等待变化', kind: 'input2', first: '', second: web('🥀等待变化') },
      { label: '🌾保存网页', kind: 'input2', first: '', second: web('🌾保存网页'), title: '保存为pdf格式' },
      { label: '🍁截屏', kind: 'input2', first: '', second: web('🍁截屏'), title: '保存为png格式' },
    ],
    [
      { label: '🌳用户模式', kind: 'input2', first: web('🌳用户模式'), title: '书签、历史记录、cookie等信息会被保存下来' },
      { label: '🎋切换页面', kind: 'input2', first: '', second: web('🎋切换页面') },
      { label: '🍄关闭页面', kind: 'input2', first: '', second: web('🍄关闭页面') },
      { label: '☘关闭浏览器', kind: 'input2', first: '', second: web('☘关闭浏览器') },
      {
        label: '🌿设置Cookie',
        kind: 'input2',
        first: '设置Cookie' + fenced(escapedJson({ Name: 'session_id', Value: SAMPLE_COOKIE_VALUE, Domain: '127.0.0.1' })),
        title: BEFORE_VISIT,
      },
      { label: '🎏设置请求头', kind: 'input2', first: REQUEST_HEADER, title: BEFORE_VISIT },
      {
        label: '💾保存节点内容',
        kind: 'input2',
        first: '',
        second: '获取“/html/body”节点的内容，保存节点内容到"桌面/1.txt"文件',
        title: '节点内文本数据',
      },
    ],
  ],
};

const SYSTEM: Palette = {
  heading: '💻系统操作',
  groups: [
    [
      { label: '🌅整理桌面', kind: 'submit', text: system('🌅整理桌面') },
      { label: '📥整理下载目录', kind: 'submit', text: system('📥整理下载目录') },
      { label: '💍打开', kind: 'input2', first: system('💍打开') },
      { label: '®️重命名', kind: 'input2', first: system('®️重命名') },
      { label: '©️复制', kind: 'input2', first: system('©️复制') },
      { label: '🗑删除', kind: 'input2', first: system('🗑删除') },
      { label: '⏰定时关机', kind: 'input2', first: system('⏰定时关机') },
    ],
    [
      { label: '📷电脑截屏', kind: 'input2', first: system('📷电脑截屏'), title: '截屏' },
      {
        label: '⚓执行命令行',
        kind: 'input2',
        first: '命令行执行' + fenced('c%3A%20%26%26%20cd%20c%3A%5C%5CUsers%20%26%26%20dir'),
        title: '系统命令行，请先关闭安全护栏',
      },
      { label: '📢发出通知', kind: 'input2', first: system('📢发出通知') },
    ],
  ],
};

const BEFORE_REQUEST = '请在网络请求指令之前设置';
const DECRYPT_KEY = ',解密密钥为' + fenced(SAMPLE_KEY);

const TOOLS: Palette = {
  heading: '🧰工具',
  groups: [
    [
      { label: '🛵Get请求', kind: 'input2', first: 'Get请求“https%3A%2F%2Fxxx”' },
      { label: '🚚Post请求-数据', kind: 'input2', first: 'Post请求“https%3A%2F%2Fxxx”，上传数据' + fenced('xxx'), title: '上传数据' },
      {
        label: '🚛Post请求-文件',
        kind: 'input2',
        first: 'Post请求"https%3A%2F%2Fxxx"，上传文件' + fenced('桌面/1.txt'),
        title: '上传文件',
      },
      {
        label: '🚥设置Cookie',
        kind: 'input2',
        first: '设置Cookie' + fenced(escapedJson({ Name: 'session_id', Value: SAMPLE_COOKIE_VALUE, Path: '/' })),
        title: BEFORE_REQUEST,
      },
      { label: '🎏设置请求头', kind: 'input2', first: REQUEST_HEADER, title: BEFORE_REQUEST },
      { label: '📛关闭证书验证', kind: 'input2', first: '关闭证书验证', title: 'https证书验证' },
    ],
    [
      { label: '🔏加密内容', kind: 'input2', first: tools('🔏加密内容') },
      { label: '🔓解密内容', kind: 'input2', first: '解密' + fenced(SAMPLE_CIPHERTEXT) + DECRYPT_KEY },
      { label: '🔐加密文件', kind: 'input2', first: tools('🔐加密文件') },
      { label: '🔓解密文件', kind: 'input2', first: tools('🔓解密文件') },
      { label: '💾保存解密/加密内容', kind: 'input2', first: '保存解密内容到“桌面/1.txt”文件' },
    ],
  ],
};

/** A search starts with a whole sentence; further conditions are joined as short clauses. */
const FILE_SEARCH: Palette = {
  heading: '🔍文件搜索',
  groups: [
    [
      { label: '🐬搜索名称', kind: 'input2', first: search('🐬搜索名称'), second: '文件名称包含“1.txt”' },
      { label: '🐌搜索内容', kind: 'input2', first: search('🐌搜索内容'), second: '文件内容包含“xxx”' },
      { label: '🐼搜索路径', kind: 'input2', first: search('🐼搜索路径'), second: '目录为“桌面”' },
      { label: '🐜搜索小文件', kind: 'input2', first: search('🐜搜索小文件'), second: '文件小于10KB' },
      { label: '🐘搜索大文件', kind: 'input2', first: search('🐘搜索大文件'), second: '文件大于100MB' },
      { label: '🦊搜索后缀', kind: 'input2', first: search('🦊搜索后缀'), second: '文件后缀为“.txt”' },
      { label: '🦉搜索时间', kind: 'input2', first: search('🦉搜索时间'), second: '创建时间为最近1小时' },
    ],
  ],
};

const RECORD_EXAMPLES: Palette = {
  heading: '💡记录示例',
  groups: [
    [
      {
        label: '🔸消费信息',
        kind: 'input2',
        first:
          '上个月12号我买了3个橙子，花费了9元钱。上个月15号我买了3个苹果，花费了10元钱。上个月18号我买了2根香蕉，花费了3元钱。上个月19号我买了一个菠萝，花费了11元钱。上个月20号我买了5个橙子，花费了15元钱。上个月21号我买了5个苹果，花费了20元钱。本月1号我买了3根香蕉，花费了5元钱。本月3号我买了一个菠萝，花费了12元钱。本月4号我买了6个橙子，花费了16元钱。本月5号我买了8个橙子，花费了25元钱',
        title: '无时间信息时，默认为当前时间',
      },
    ],
  ],
};

export const PALETTES: readonly Palette[] = [CHAT_EXAMPLES, EXTERNAL_SERVICES, WEB_PAGES, SYSTEM, TOOLS, FILE_SEARCH, RECORD_EXAMPLES];

/** The link target: the text of a turn, or the first and second text (once when they are equal). */
export function entryTarget(entry: PaletteEntry): string {
  if (entry.kind === 'submit') return entry.text;
  const second = entry.second ?? entry.first;
  return second === entry.first ? entry.first : entry.first + TEXT_SEPARATOR + second;
}

/** `[label](kind@target 'title')`; the title stays in the Markdown only. */
export function entryLink(entry: PaletteEntry): string {
  return '[' + entry.label + '](' + entry.kind + '@' + entryTarget(entry) + " '" + (entry.title ?? '') + "')";
}

export function paletteMarkdown(palette: Palette): string {
  return '#### ' + palette.heading + '\n' + palette.groups.map((group) => group.map(entryLink).join('')).join('\n\n');
}

const PALETTE_TEXTS = new Map(PALETTES.map((palette) => [palette.heading, paletteMarkdown(palette)]));

export function paletteText(heading: PaletteHeading): string {
  return PALETTE_TEXTS.get(heading)!;
}

/** What a click on a palette link does, given the text of the open palette ("" when closed). */
export type PaletteToggle = { open: string; reopenLater?: string };

export function togglePalette(openText: string, requested: string): PaletteToggle {
  if (requested === openText) return { open: '' };
  if (openText !== '' && openText.length !== requested.length) return { open: '', reopenLater: requested };
  return { open: requested };
}

/**
 * The handlers a palette's entries call. An entry that sends a request closes the palette after sending, so
 * the palette no longer stands over the reply; entries that fill the input keep it open, as a chain is
 * built from several of them.
 */
export function closingAfterSend(handlers: Required<ActionHandlers>, close: () => void): Required<ActionHandlers> {
  const closing = <A extends unknown[]>(action: (...args: A) => void) => (...args: A) => {
    action(...args);
    close();
  };
  return { ...handlers, dosubmit: closing(handlers.dosubmit), dosubmit_hid: closing(handlers.dosubmit_hid) };
}
