/**
 * Icons of the chat kinds (128 × 128 line pictures, drawn at 30 × 30); the
 * kinds' names are in the chat store's kind table.
 */
const KIND_ICONS: Readonly<Record<string, string>> = {
  '0': '/icons/kind-chat.svg',
  '1': '/icons/kind-flow.svg',
  '2': '/icons/kind-pen.svg',
  '3': '/icons/kind-learn.svg',
  '4': '/icons/kind-robot.svg',
};

/** Icon of a kind; any code other than "0" to "3" is shown as Ai-Agent. */
export function kindIcon(ctype: string): string {
  return Object.prototype.hasOwnProperty.call(KIND_ICONS, ctype) ? KIND_ICONS[ctype] : KIND_ICONS['4'];
}
