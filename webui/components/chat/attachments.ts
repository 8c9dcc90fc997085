/**
 * Files the user attached in the input panel (pasted, picked or dropped). The text keeps each one as
 * its quoted path, which the server and the stored messages rely on; the panel shows a chip for every
 * attachment whose quoted path is still in the text. Pure functions.
 */
import { quote } from './input-reactions';

export interface Attachment {
  path: string;
  /** A picture, shown as a thumbnail (and sent to a model that reads pictures). */
  picture: boolean;
}

const PICTURE = /\.(png|jpe?g|gif|webp|bmp)$/i;

export function attachmentOf(path: string): Attachment {
  return { path, picture: PICTURE.test(path) };
}

/** The file's name: the path after its last separator. */
export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? path : path.slice(cut + 1);
}

/** `list` with the new paths added once each, in the order they came. */
export function withAttached(list: readonly Attachment[], paths: readonly string[]): Attachment[] {
  const out = [...list];
  for (const path of paths) if (!out.some((a) => a.path === path)) out.push(attachmentOf(path));
  return out;
}

/** The attachments whose quoted path the text still holds: the user may have typed one away. */
export function shownAttachments(list: readonly Attachment[], text: string): Attachment[] {
  return list.filter((a) => text.includes(quote(a.path)));
}

/** The text without the attachment's quoted path, and without the comma that joined it to another pasted path. */
export function withoutAttachment(text: string, path: string): string {
  const quoted = quote(path);
  const at = text.indexOf(quoted);
  if (at < 0) return text;
  const end = at + quoted.length;
  if (text[end] === ',' && text[end + 1] === '“') return text.slice(0, at) + text.slice(end + 1);
  if (text[at - 1] === ',' && text[at - 2] === '”') return text.slice(0, at - 1) + text.slice(end);
  return text.slice(0, at) + text.slice(end);
}
