
/** Local-storage keys. The input panel's last input of a kind lives under `LastChat` + ctype. */
export const StoreKey = {
  Chat: 'tovakmate-store',
  Config: 'app-config',
  Update: 'chat-update',
  LastChat: 'lastchat_',
} as const;
export type StoreKey = (typeof StoreKey)[keyof typeof StoreKey];

export function lastChatKey(ctype: string): string {
  return StoreKey.LastChat + ctype;
}

export const DEFAULT_SIDEBAR_WIDTH = 90;
export const MAX_SIDEBAR_WIDTH = 200;
export const MIN_SIDEBAR_WIDTH = 200;
export const NARROW_SIDEBAR_WIDTH = 90;

export const Path = {
  Home: '/',
  Chat: '/chat',
  Settings: '/settings',
  Task: '/task',
} as const;
export type Path = (typeof Path)[keyof typeof Path];

/** Element id of the content area. */
export const APP_BODY_ID = 'app-body';
