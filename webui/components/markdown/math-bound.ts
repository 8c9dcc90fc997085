import type { Element, Root, RootContent } from 'hast';

/**
 * KaTeX renders synchronously and cannot be interrupted: a formula of a few hundred kilobytes (a large
 * matrix, say) holds the page for tens of seconds, and again whenever the message is shown. Formulas over
 * these bounds are shown as their TeX source in a code block instead.
 */
export const MAX_MATH_SOURCE = 4000;
/** Cells of all arrays and matrices in one formula ("&" separators plus "\\" row ends). */
export const MAX_MATH_CELLS = 400;

/** KaTeX's own limits: the size of anything it draws (in em) and the number of macro expansions. */
export const KATEX_LIMITS = { maxSize: 50, maxExpand: 500 } as const;

export function mathWithinBounds(source: string): boolean {
  if (source.length > MAX_MATH_SOURCE) return false;
  const separators = source.match(/&|\\\\/g)?.length ?? 0;
  return separators <= MAX_MATH_CELLS;
}

function asCode(source: string, display: boolean): Element {
  const code: Element = {
    type: 'element',
    tagName: 'code',
    properties: { className: ['language-tex'] },
    children: [{ type: 'text', value: source }],
  };
  return display ? { type: 'element', tagName: 'pre', properties: {}, children: [code] } : code;
}

function textOf(node: RootContent): string {
  if (node.type === 'text') return node.value;
  return node.type === 'element' ? node.children.map(textOf).join('') : '';
}

function boundMath(children: RootContent[]): void {
  children.forEach((node, index) => {
    if (node.type !== 'element') return;
    const classes = Array.isArray(node.properties?.className) ? node.properties.className : [];
    const display = classes.includes('math-display');
    if (!display && !classes.includes('math-inline')) {
      boundMath(node.children);
      return;
    }
    const source = textOf(node);
    if (!mathWithinBounds(source)) children[index] = asCode(source, display);
  });
}

/** Rehype plugin, to run before rehype-katex: formulas over the bounds become code. */
export function rehypeMathBound() {
  return (tree: Root) => boundMath(tree.children);
}
