import type { Element, Root, RootContent } from 'hast';
import katex, { type KatexOptions } from 'katex';

/**
 * KaTeX renders synchronously and cannot be interrupted: a formula of a few hundred kilobytes (a large
 * matrix, say) holds the page for tens of seconds, and again whenever the message is shown. Formulas over
 * these bounds are shown as their TeX source in a code block instead.
 */
export const MAX_MATH_SOURCE = 4000;
/** Cells of all arrays and matrices in one formula ("&" separators plus "\\" row ends). */
export const MAX_MATH_CELLS = 400;
/**
 * TeX drawn in one piece of a message, all formulas together: one formula within the bounds above can still
 * take a tenth of a second or more, so many of them would freeze the page as one large one does.
 */
export const MAX_MATH_PER_PIECE = 12_000;
/** After this long drawing one piece's formulas, the rest of them show as source. */
export const MATH_TIME_PER_PIECE_MS = 150;

/** KaTeX's own limits: the size of anything it draws (in em) and the number of macro expansions. */
export const KATEX_LIMITS = { maxSize: 50, maxExpand: 500 } as const;

/** Formulas whose drawing is kept for the next parse of the same text. */
const DRAWN_FORMULAS_KEPT = 500;
const NO_OPTIONS: KatexOptions = {};

/**
 * A drawn formula leaves the pipeline as this element: the formula's wrapper (its class names tell inline
 * from display) carrying KaTeX's markup, which the renderer sets as the wrapper's HTML. A formula is a few
 * dozen to a few hundred elements; built by the browser from KaTeX's markup they cost a fraction of what
 * they cost as parsed trees turned into React elements one by one.
 */
export const DRAWN_MATH_TAG = 'katex-markup';

/** What drawing a formula gave: KaTeX's markup, or the error element shown in its place. */
type Drawing = { html: string } | { error: Element };

/**
 * Drawn formulas by KaTeX options: a streaming reply parses its last piece again at every update, with the
 * same formulas in it, and each is drawn once.
 */
const drawnByOptions = new WeakMap<KatexOptions, Map<string, Drawing>>();

function drawnFormulasFor(katexOptions: KatexOptions): Map<string, Drawing> {
  let drawn = drawnByOptions.get(katexOptions);
  if (!drawn) {
    drawn = new Map();
    drawnByOptions.set(katexOptions, drawn);
  }
  return drawn;
}

/**
 * KaTeX's markup of one formula. TeX KaTeX cannot parse is drawn by KaTeX itself with the faulty part
 * marked; any other failure shows the source in KaTeX's error style.
 */
function drawFormula(source: string, displayMode: boolean, options: KatexOptions): Drawing {
  try {
    return { html: katex.renderToString(source, { ...options, displayMode, throwOnError: true }) };
  } catch (error) {
    if (error instanceof Error && error.name === 'ParseError') {
      return { html: katex.renderToString(source, { ...options, displayMode, throwOnError: false, strict: 'ignore' }) };
    }
    return {
      error: {
        type: 'element',
        tagName: 'span',
        properties: { className: ['katex-error'], title: String(error), style: 'color:' + (options.errorColor ?? '#cc0000') },
        children: [{ type: 'text', value: source }],
      },
    };
  }
}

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

/** The math elements of a tree in reading order, each with the list that holds it. */
function mathElements(children: RootContent[], found: { list: RootContent[]; index: number; display: boolean }[]) {
  children.forEach((node, index) => {
    if (node.type !== 'element') return;
    const classes = Array.isArray(node.properties?.className) ? node.properties.className : [];
    const display = classes.includes('math-display');
    if (display || classes.includes('math-inline')) found.push({ list: children, index, display });
    else mathElements(node.children, found);
  });
  return found;
}

export interface TimedMathOptions {
  katex?: KatexOptions;
  /** Milliseconds from any fixed start; tests pass their own clock. */
  now?: () => number;
}

/**
 * Rehype plugin that draws a piece's formulas with KaTeX one at a time, in reading order, reading the clock
 * between them. A formula over the size bounds shows as its source; once the piece has drawn
 * MAX_MATH_PER_PIECE characters of TeX, or MATH_TIME_PER_PIECE_MS have passed, so do all that follow.
 */
export function rehypeTimedMath(options: TimedMathOptions = {}) {
  const now = options.now ?? (() => performance.now());
  const katexOptions = options.katex ?? NO_OPTIONS;
  const drawnFormulas = drawnFormulasFor(katexOptions);
  const draw = (element: Element, source: string, display: boolean): Element => {
    const key = (display ? 'D' : 'I') + source;
    let drawing = drawnFormulas.get(key);
    if (!drawing) {
      drawing = drawFormula(source, display, katexOptions);
      if (drawnFormulas.size >= DRAWN_FORMULAS_KEPT) drawnFormulas.delete(drawnFormulas.keys().next().value as string);
      drawnFormulas.set(key, drawing);
    }
    if ('error' in drawing) return { ...element, children: [drawing.error] };
    return { type: 'element', tagName: DRAWN_MATH_TAG, properties: { className: element.properties?.className, html: drawing.html }, children: [] };
  };
  return (tree: Root) => {
    const started = now();
    let drawn = 0;
    let stopped = false;
    for (const { list, index, display } of mathElements(tree.children, [])) {
      const element = list[index] as Element;
      const source = textOf(element);
      if (!stopped && mathWithinBounds(source)) {
        stopped = drawn + source.length > MAX_MATH_PER_PIECE || now() - started > MATH_TIME_PER_PIECE_MS;
      }
      if (stopped || !mathWithinBounds(source)) {
        list[index] = asCode(source, display);
        continue;
      }
      list[index] = draw(element, source, display);
      drawn += source.length;
    }
  };
}
