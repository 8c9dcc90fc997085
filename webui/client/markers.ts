// The reply markers shared with the server. The build reads them from protocol/markers.json
// (next.config.mjs for the page, vitest.config.mts for the tests), so they live in exactly one file.

/** Appended to the final reply of `chatmsg2`. */
export const END_MARKER: string = process.env.TOVAK_END_MARKER ?? '';
/** Separates message text, title and HTML document of an HTML result. */
export const HTML_MARKER: string = process.env.TOVAK_HTML_MARKER ?? '';
/** Separates title and body of the daily notice. */
export const NOTIFY_MARKER: string = process.env.TOVAK_NOTIFY_MARKER ?? '';
/**
 * Marks of authorship in a reply's message text. A reply that starts with REPLY_MARK puts every span of
 * outside text (a model's answer, a web page's or a file's text) between OUTSIDE_OPEN and OUTSIDE_CLOSE;
 * the server takes these characters out of the outside text itself. A span still open runs to the end.
 */
export const REPLY_MARK: string = process.env.TOVAK_REPLY_MARK ?? '';
export const OUTSIDE_OPEN: string = process.env.TOVAK_OUTSIDE_OPEN ?? '';
export const OUTSIDE_CLOSE: string = process.env.TOVAK_OUTSIDE_CLOSE ?? '';
