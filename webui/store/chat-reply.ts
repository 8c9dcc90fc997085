/**
 * Reading of `chatmsg2` reply texts: the end and HTML markers, and the pauses
 * that slow polling down while a reply grows long.
 */

import { END_MARKER, HTML_MARKER } from '@/client/markers';

/** An HTML result: the message text, the popup title and the HTML document. */
export interface HtmlResult {
  message: string;
  title: string;
  html: string;
}

/**
 * Splits a text that begins with the HTML marker. Returns the result when it
 * has exactly the four parts (empty, message, title, HTML), else null.
 */
export function splitHtmlResult(text: string): HtmlResult | null {
  const parts = text.split(HTML_MARKER);
  if (parts.length !== 4 || parts[0] !== '') return null;
  return { message: parts[1], title: parts[2], html: parts[3] };
}

export function isHtmlForm(text: string): boolean {
  return text.startsWith(HTML_MARKER);
}

/** The text before the end marker, or null when the reply is not final yet. */
export function finalTextOf(text: string): string | null {
  return text.endsWith(END_MARKER) ? text.slice(0, text.length - END_MARKER.length) : null;
}

/** Extra pause after a reply of `chars` characters in a turn that fills a message. */
export function messageReplyPause(chars: number): number {
  if (chars < 1000) return 0;
  if (chars < 5000) return 200;
  if (chars < 10000) return 500;
  if (chars < 50000) return 1000;
  return 1500;
}

/** The same for hidden turns, whose results are short-lived toasts and popups. */
export function hiddenReplyPause(chars: number): number {
  if (chars < 1000) return 0;
  if (chars < 5000) return 200;
  if (chars < 10000) return 500;
  if (chars < 50000) return 800;
  return 1000;
}
