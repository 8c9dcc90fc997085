/**
 * The shapes of what the stores keep, and new messages; it builds on the id maker alone, and the
 * defaults and stores build on it. Field names are those of the stored data and of the page's
 * records (`updatad`, `odllen`, `lis`, `charcal`, `nowday`, …): stored names, spelled as the saved
 * data carries them, so none of them is a typo to be mended.
 */
import { newId } from './id';

/** Chat kind code: "0" 对话, "1" 指令, "2" 记录, "3" 学习, "4" Ai-Agent; "-1" for a session without a kind. */
export type ChatKind = string;

export type MessageRole = 'user' | 'assistant';

export interface Message {
  id: string;
  role: MessageRole;
  content: string;
  /** Local date-and-time text of the last change (`toLocaleString()`). */
  date: string;
  /** Milliseconds since 1970 of the last change. A stored name (not `updated`): keep it. */
  updatad: number;
  isEnd: boolean;
  /** The Host keeps the text as a session file under the session's ctype. */
  isFileStored: boolean;
  streaming?: boolean;
  isError?: boolean;
}

export interface ModelConfig {
  historyMessageCount: number;
  /** Absent when a stored config carried a modelConfig without it; it is then sent as "false". */
  getinfo?: boolean;
}

export interface Mask {
  id: string;
  avatar: string;
  name: string;
  model: string;
  context: Message[];
  modelConfig: ModelConfig;
  hideContext?: boolean;
}

export interface Session {
  id: string;
  topic: string;
  ctype: ChatKind;
  messages: Message[];
  lastUpdate: number;
  lastSummarizeIndex: number;
  /** Message count the chat view last laid out. A stored name (old length): keep it. */
  odllen: number;
  mask: Mask;
  clearContextIndex?: number;
}

export type SubmitKey = 'Enter' | 'Ctrl + Enter' | 'Shift + Enter' | 'Alt + Enter' | 'Meta + Enter';
/** "auto" (or any value other than the two fixed themes) follows the system's colour scheme. */
export type Theme = 'auto' | 'light' | 'dark';

export interface AppConfig {
  lastUpdate: number;
  submitKey: SubmitKey;
  avatar: string;
  fontSize: number;
  fontFamily: string;
  autoboot: boolean;
  theme: Theme;
  tightBorder: boolean;
  sendPreviewBubble: boolean;
  enableAutoGenerateTitle: boolean;
  sidebarWidth: number;
  /** Day of the month of the last non-empty daily notice. */
  nowday: number;
  showhtml: boolean;
  disablePromptHint: boolean;
  dontShowMaskSplashScreen: boolean;
  hideBuiltinMasks: boolean;
  customModels: string;
  lis: string;
  charcal: boolean;
  modelConfig: ModelConfig;
}

export interface UpdateState {
  versionType: string;
  lastUpdate: number;
  /** Version of the server's data as last reported by `learnc`. */
  version: string;
  /** Newest version as last reported by `check`. */
  remoteVersion: string;
}

export function createMessage(override: Partial<Message> & Pick<Message, 'role'>): Message {
  return {
    id: newId(),
    content: '',
    date: new Date().toLocaleString(),
    updatad: Date.now(),
    isEnd: false,
    isFileStored: false,
    ...override,
  };
}
