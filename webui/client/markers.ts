/** Appended to the final reply of `chatmsg2`. */
export const END_MARKER = '**end++**end++';
/** Separates message text, title and HTML document of an HTML result. */
export const HTML_MARKER = '**html++**html++';
/** Separates title and body of the daily notice. */
export const NOTIFY_MARKER = '**notify++**notify++';
/**
 * Marks of authorship in a reply's message text. A reply that starts with REPLY_MARK puts every span of
 * outside text (a model's answer, a web page's or a file's text) between OUTSIDE_OPEN and OUTSIDE_CLOSE;
 * the server takes these characters out of the outside text itself. A span still open runs to the end.
 */
export const REPLY_MARK = '\u0001';
export const OUTSIDE_OPEN = '\u0002';
export const OUTSIDE_CLOSE = '\u0003';
