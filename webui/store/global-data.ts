import type { Message } from './records';

/**
 * Page-lifetime values shared by all components; never persisted, rebuilt on every page load. The
 * names are the shared data's fixed ones (`getact`; the message caches named by kind, `zhili` for
 * 指令 and `jilu` for 记录), not typos: keep them.
 */
export interface GlobalData {
  /** The sidebar runs the start-up session check while this is true. */
  getact: boolean;
  tasktitle: string;
  taskdata: string;
  htmltitle: string;
  htmldata: string;
  /** The chat kind whose turn the HTML result above came from: only its page offers it again. */
  htmlkind: string;
  /** Read-back texts of file-stored messages, by message id: kind "1". */
  messageCache_zhili: Map<string, Message>;
  /** The same for kind "2". */
  messageCache_jilu: Map<string, Message>;
  /** The same for kind "0". */
  messageCache_chat: Map<string, Message>;
  foldState: Map<string, unknown>;
}

export const globalData: GlobalData = {
  getact: true,
  tasktitle: '',
  taskdata: '',
  htmltitle: '',
  htmldata: '',
  htmlkind: '',
  messageCache_zhili: new Map(),
  messageCache_jilu: new Map(),
  messageCache_chat: new Map(),
  foldState: new Map(),
};
