/** Appended to the final reply of `chatmsg2`. */
export const END_MARKER = '**end++**end++';
/** Separates message text, title and HTML document of an HTML result. */
export const HTML_MARKER = '**html++**html++';
/** Separates title and body of the daily notice. */
export const NOTIFY_MARKER = '**notify++**notify++';
