/**
 * A paragraph that holds nothing but one "$$…$$" on a single line is meant as a display formula, as
 * everywhere else Markdown is written; the math extension reads it as inline math (it only takes "$$" fences
 * on lines of their own as display). "$$" pairs that share their line with other text stay inline.
 */
interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
  position?: { start: { offset?: number }; end: { offset?: number } };
  data?: Record<string, unknown>;
}

function displayMath(value: string): MdNode {
  return {
    type: 'math',
    value,
    data: { hName: 'div', hProperties: { className: ['math', 'math-display'] }, hChildren: [{ type: 'text', value }] },
  };
}

function isLoneDoubleDollar(paragraph: MdNode, source: string): boolean {
  if (paragraph.type !== 'paragraph' || paragraph.children?.length !== 1) return false;
  const [only] = paragraph.children;
  const start = only.position?.start.offset;
  const end = only.position?.end.offset;
  if (only.type !== 'inlineMath' || start === undefined || end === undefined) return false;
  return source.startsWith('$$', start) && source.slice(end - 2, end) === '$$';
}

function rewrite(node: MdNode, source: string): void {
  const children = node.children;
  if (!children) return;
  for (let i = 0; i < children.length; i++) {
    if (isLoneDoubleDollar(children[i], source)) children[i] = displayMath(children[i].children![0].value ?? '');
    else rewrite(children[i], source);
  }
}

export function remarkLoneDisplayMath() {
  return (tree: MdNode, file: { value?: unknown }) => {
    if (typeof file.value === 'string' && file.value.includes('$$')) rewrite(tree, file.value);
  };
}
