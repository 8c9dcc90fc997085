/**
 * A message text as plain text, for "复制纯文本": what the reader sees, without Markdown's marks. Links
 * and action links give their labels, pictures their descriptions, code its text; blocks stand on lines of
 * their own, list items behind a bullet, and a fold section's title on the line before its text.
 */
import type { Content, Root } from 'mdast';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import { unified } from 'unified';
import { plainText } from '@/client/reply-marks';

const FOLD_OPEN = /\[fold:([^\]]*)\]/g;
const FOLD_CLOSE = /\[\/fold\]/g;

type Node = Root | Content;

function inline(node: Node): string {
  switch (node.type) {
    case 'text':
    case 'inlineCode':
    case 'inlineMath' as string:
      return (node as { value: string }).value;
    case 'break':
      return '\n';
    case 'image':
      return node.alt ?? '';
    default:
      return 'children' in node ? node.children.map((child) => inline(child as Node)).join('') : '';
  }
}

function block(node: Node, bullet = ''): string {
  switch (node.type) {
    case 'root':
    case 'blockquote':
      return node.children.map((child) => block(child)).join('\n\n');
    case 'list':
      return node.children
        .map((item, i) => block(item, node.ordered ? `${(node.start ?? 1) + i}. ` : '• '))
        .join('\n');
    case 'listItem':
      return bullet + node.children.map((child) => block(child)).join('\n');
    case 'code':
    case 'math' as string:
      return (node as { value: string }).value;
    case 'table':
      return node.children.map((row) => row.children.map((cell) => inline(cell)).join('\t')).join('\n');
    case 'thematicBreak':
      return '';
    default:
      return inline(node);
  }
}

export function markdownToPlainText(markdown: string): string {
  const text = plainText(markdown).replace(FOLD_OPEN, (_all, title: string) => `\n\n${title.trim()}\n\n`).replace(FOLD_CLOSE, '\n\n');
  const tree = unified().use(remarkParse).use(remarkGfm).parse(text);
  return block(unified().use(remarkGfm).runSync(tree) as Root)
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}
