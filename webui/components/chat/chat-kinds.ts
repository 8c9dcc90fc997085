/**
 * Everything on the chat page that depends on the session's chat kind
 * (`ctype` "0" to "4"). Texts are named by their locale key under `Chat.`;
 * the page resolves them through the locale table.
 */
export type MessageCacheName = 'messageCache_chat' | 'messageCache_zhili' | 'messageCache_jilu';

export interface ChatKind {
  /** Messages per paging step. */
  pageSize: number;
  /** The page-lifetime cache in `globalData`, or null for a cache owned by the page. */
  cacheName: MessageCacheName | null;
  introKey: 'Initd0' | 'Initd1' | 'Initd2' | 'Initd3' | 'Initd4';
  typingKey: 'Typing0' | 'Typing1' | 'Typing2' | 'Typing3';
  placeholderKey: 'Input0' | 'Input1' | 'Input2' | 'Input3' | 'Input4';
  /** Fill of the assistant's robot glyph; null draws the person glyph. */
  robotColor: string | null;
  known: boolean;
}

const KINDS: Record<string, ChatKind> = {
  '0': { pageSize: 12, cacheName: 'messageCache_chat', introKey: 'Initd0', typingKey: 'Typing0', placeholderKey: 'Input0', robotColor: '#06C288', known: true },
  '1': { pageSize: 8, cacheName: 'messageCache_zhili', introKey: 'Initd1', typingKey: 'Typing1', placeholderKey: 'Input1', robotColor: '#AC05FF', known: true },
  '2': { pageSize: 12, cacheName: 'messageCache_jilu', introKey: 'Initd2', typingKey: 'Typing2', placeholderKey: 'Input2', robotColor: '#E674A8', known: true },
  '3': { pageSize: 12, cacheName: null, introKey: 'Initd3', typingKey: 'Typing3', placeholderKey: 'Input3', robotColor: '#EDCF75', known: true },
  '4': { pageSize: 4, cacheName: null, introKey: 'Initd4', typingKey: 'Typing3', placeholderKey: 'Input4', robotColor: '#3C71D1', known: true },
};

const UNKNOWN_KIND: ChatKind = {
  pageSize: 4,
  cacheName: null,
  introKey: 'Initd4',
  typingKey: 'Typing3',
  placeholderKey: 'Input4',
  robotColor: null,
  known: false,
};

export function chatKind(ctype: string): ChatKind {
  return Object.prototype.hasOwnProperty.call(KINDS, ctype) ? KINDS[ctype] : UNKNOWN_KIND;
}

/** Fill of the user's person glyph. */
export const USER_AVATAR_COLOR = '#3487FF';
