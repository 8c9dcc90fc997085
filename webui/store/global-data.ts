import type { Message } from './records';

/** Page-lifetime values shared by all components; never persisted, rebuilt on every page load. */
export interface GlobalData {
  /** Request key from the Host's `get_mk`; "" until fetched or when the Host cannot give it. */
  mk: string;
  /** The sidebar runs the start-up session check while this is true. */
  getact: boolean;
  tasktitle: string;
  taskdata: string;
  htmltitle: string;
  htmldata: string;
  /** Read-back texts of file-stored messages, by message id: kind "1". */
  messageCache_zhili: Map<string, Message>;
  /** The same for kind "2". */
  messageCache_jilu: Map<string, Message>;
  /** The same for kind "0". */
  messageCache_chat: Map<string, Message>;
  foldState: Map<string, unknown>;
}

export const globalData: GlobalData = {
  mk: '',
  getact: true,
  tasktitle: '',
  taskdata: '',
  htmltitle: '',
  htmldata: '',
  messageCache_zhili: new Map(),
  messageCache_jilu: new Map(),
  messageCache_chat: new Map(),
  foldState: new Map(),
};

const requestKeyListeners = new Set<() => void>();

/** Keeps the request key and tells the views that wait for it (file sources need it). */
export function setRequestKey(mk: string): void {
  globalData.mk = mk;
  for (const listener of requestKeyListeners) listener();
}

export function subscribeRequestKey(listener: () => void): () => void {
  requestKeyListeners.add(listener);
  return () => requestKeyListeners.delete(listener);
}
