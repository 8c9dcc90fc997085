/** Pure helpers of action links and media: payloads, colours, sources, URL safety. */

import { serverUrl } from './env';

export const LINK_PALETTES = {
  light: ['#72b5fc18', '#7efc9b18', '#f9828e18', '#f9fb7918', '#76ecfe18', '#a976fc18', '#ffb77c18', '#fe909018'],
  other: ['#aacff522', '#b6f6c522', '#f9b0b722', '#f1f6b322', '#bcf4fc22', '#d6bffa22', '#fad6b922', '#fcc9c922'],
} as const;

/** Java-style string hash folded onto the eight palette colours. */
export function linkColorIndex(text: string): number {
  let hash = 0;
  for (let i = 0; i < text.length; i += 1) {
    hash = (Math.imul(hash, 31) + text.charCodeAt(i)) | 0;
  }
  return Math.abs(hash) % 8;
}

export function linkBackground(text: string, theme: string | undefined): string {
  const row = theme === 'light' ? LINK_PALETTES.light : LINK_PALETTES.other;
  return row[linkColorIndex(text)];
}

/** URI-component decoding that keeps the raw text when an escape is malformed. */
export function decodePayload(payload: string): string {
  try {
    return decodeURIComponent(payload);
  } catch {
    return payload;
  }
}

export function unescapePayload(text: string): string {
  return text.replaceAll('!#@#!', ' ').replaceAll('\\n', '\n');
}

export function decodeAndUnescape(payload: string): string {
  return unescapePayload(decodePayload(payload));
}

export const ACTION_SCHEMES = [
  'tovak',
  'copy',
  'submit',
  'submithid',
  'update',
  'input',
  'input2',
  'web',
  'audio',
  'popup',
] as const;

export type ActionScheme = (typeof ACTION_SCHEMES)[number];

/**
 * The action scheme of a link destination and its payload, or null for an
 * ordinary link. "submit@" is tested before "submithid@" but cannot shadow it,
 * since the "@" must follow the scheme word directly.
 */
export function matchActionScheme(href: string): { scheme: ActionScheme; payload: string } | null {
  for (const scheme of ACTION_SCHEMES) {
    const prefix = `${scheme}@`;
    if (href.startsWith(prefix)) return { scheme, payload: href.slice(prefix.length) };
  }
  return null;
}

/** "tovak@" payloads: an address, optionally followed by "#$!@!$#" and a text for right-click. */
export function splitTovakPayload(payload: string): { address: string; text: string | null } {
  const at = payload.indexOf('#$!@!$#');
  if (at < 0) return { address: payload, text: null };
  return { address: payload.slice(0, at), text: payload.slice(at + '#$!@!$#'.length) };
}

/** "input2@" texts after unescaping: the first and second text, or the text twice. */
export function splitInput2(text: string): [string, string] {
  const pieces = text.split('!@#@!');
  return pieces.length >= 2 ? [pieces[0], pieces[1]] : [text, text];
}

const AUDIO_TYPES: Record<string, string> = {
  mp3: 'audio/mpeg',
  m4a: 'audio/mp4',
  aac: 'audio/aac',
  ogg: 'audio/ogg',
  webm: 'audio/webm',
  wav: 'audio/wav',
  flac: 'audio/flac',
  opus: 'audio/opus',
  wma: 'audio/x-ms-wma',
  aiff: 'audio/aiff',
  alac: 'audio/alac',
};

export function audioMimeType(source: string): string | undefined {
  const dot = source.lastIndexOf('.');
  if (dot < 0) return undefined;
  const ext = source.slice(dot + 1).toLowerCase();
  return Object.hasOwn(AUDIO_TYPES, ext) ? AUDIO_TYPES[ext] : undefined;
}

/** A decoded address that the agent server has to serve from the user's disk. */
export function isLocalSource(decoded: string): boolean {
  return (
    decoded !== '' && !decoded.startsWith('http://') && !decoded.startsWith('https://') && !decoded.startsWith('data:')
  );
}

/** Where an image or audio source loads from. */
export type MediaSource =
  /** A file from the user's disk, through the agent server; null until the request key is known. */
  | { kind: 'local'; url: string | null }
  /** A web address of another host: loaded only when the user asks, or it tells that host who reads what. */
  | { kind: 'remote'; url: string; host: string }
  /** Inline data, or the agent server itself. */
  | { kind: 'direct'; url: string };

/**
 * Address for an image or audio source. Local paths go to the agent server's file endpoint (`fileEndpoint`,
 * null while it cannot be formed) as one encoded query component (the normalised form leaves "+", "&" and
 * "#" raw, which would cut or change the path); others are used decoded (`decodedForRemote`) or as given.
 */
export function mediaSource(normalised: string, decodedForRemote: boolean, fileEndpoint: string | null): MediaSource {
  const decoded = decodePayload(normalised);
  if (isLocalSource(decoded)) {
    return { kind: 'local', url: fileEndpoint === null ? null : fileEndpoint + encodeURIComponent(decoded) };
  }
  const url = decodedForRemote ? decoded : normalised;
  if (!isWebAddress(url)) return { kind: 'direct', url };
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return { kind: 'remote', url, host: url };
  }
  if (parsed.origin === new URL(serverUrl('/')).origin) return { kind: 'direct', url };
  return { kind: 'remote', url, host: parsed.host };
}

/**
 * The scheme of a URL the way a browser reads it (tabs and line breaks removed,
 * leading blanks and control characters ignored), lower-cased; null when relative.
 */
export function urlScheme(url: string): string | null {
  const cleaned = url.replace(/[\t\n\r]/g, '').replace(/^[\u0000-\u0020]+/, '');
  const match = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(cleaned);
  return match ? match[1].toLowerCase() : null;
}

const SCRIPT_SCHEMES = new Set(['javascript', 'vbscript', 'data', 'file']);

/** Link destinations that must not be followed: script, inline documents and local files. */
export function isUnsafeLinkTarget(href: string): boolean {
  const scheme = urlScheme(href);
  return scheme !== null && SCRIPT_SCHEMES.has(scheme);
}

/**
 * Link transform of the pipeline. Action destinations ("tovak@http://…") pass
 * unchanged, since the renderer interprets them; unsafe ordinary targets become
 * empty, which the link renderer shows as plain text.
 */
export function transformLinkUri(href: string): string {
  if (matchActionScheme(href)) return href;
  return isUnsafeLinkTarget(href) || isBrokenHiddenAction(href) ? '' : href;
}

/**
 * A hidden action ("submithid@", "tovak@") that the agent server broke with a zero-width space
 * before its "@" because a model wrote it. It is shown as its label, never as a relative link.
 */
export function isBrokenHiddenAction(href: string): boolean {
  return /^(?:submithid|tovak)(?:\u200b|%E2%80%8B)@/i.test(href);
}

/** Web addresses that "web@" may open. */
export function isWebAddress(address: string): boolean {
  const scheme = urlScheme(address);
  return scheme === 'http' || scheme === 'https';
}

export interface SizeMark {
  alt: string;
  width: number;
  height: number;
}

/** Reads and removes the first "=<w>x<h>" size mark of an image's alt text. */
export function parseSizeMark(altText: string): SizeMark {
  const match = /=(\d*)(?:x(\d+))?/.exec(altText);
  if (!match) return { alt: altText, width: 0, height: 0 };
  const width = match[1] ? parseInt(match[1], 10) : 0;
  const height = match[2] !== undefined ? parseInt(match[2], 10) : 0;
  const alt = (altText.slice(0, match.index) + altText.slice(match.index + match[0].length)).trim();
  return { alt, width, height };
}
