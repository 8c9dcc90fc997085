import type { Element, Root, RootContent } from 'hast';
import katex from 'katex';
import { describe, expect, it, vi } from 'vitest';
import { DRAWN_MATH_TAG, MATH_TIME_PER_PIECE_MS, MAX_MATH_PER_PIECE, MAX_MATH_SOURCE, rehypeTimedMath } from './math-bound';

/** A piece as remark-math hands it over: paragraphs with inline formulas, display formulas as divs. */
function piece(formulas: { tex: string; display?: boolean }[]): Root {
  const children: RootContent[] = formulas.map(({ tex, display }) =>
    display
      ? {
          type: 'element',
          tagName: 'div',
          properties: { className: ['math', 'math-display'] },
          children: [{ type: 'text', value: tex }],
        }
      : {
          type: 'element',
          tagName: 'p',
          properties: {},
          children: [
            { type: 'text', value: 'see ' },
            { type: 'element', tagName: 'span', properties: { className: ['math', 'math-inline'] }, children: [{ type: 'text', value: tex }] },
          ],
        },
  );
  return { type: 'root', children };
}

/** For each formula in reading order: "drawn" (KaTeX's markup) or "source" (a code element with its TeX). */
function outcome(tree: Root, sources: string[]): string[] {
  const found: string[] = [];
  const walk = (nodes: RootContent[]) => {
    for (const node of nodes) {
      if (node.type !== 'element') continue;
      if (node.tagName === DRAWN_MATH_TAG) {
        expect(String(node.properties?.html)).toMatch(/^<span class="katex(-display)?">/);
        found.push('drawn');
        continue;
      }
      const code = node.tagName === 'pre' ? (node.children[0] as Element) : node;
      if (code.tagName === 'code') {
        const text = code.children[0];
        expect(text.type === 'text' && text.value).toBe(sources[found.length]);
        found.push('source');
        continue;
      }
      walk(node.children);
    }
  };
  walk(tree.children);
  return found;
}

function run(tree: Root, now: () => number): Root {
  (rehypeTimedMath({ now }) as (tree: Root) => void)(tree);
  return tree;
}

describe('formulas of one piece', () => {
  // Long in source, quick to draw (KaTeX skips the blanks): the budget counts what was written.
  const formula = (length: number) => 'x' + ' '.repeat(length - 1);

  it('draws at most the budget of TeX per piece; what follows shows as source', () => {
    const stoppedClock = () => 0;
    const sizes = [3000, 3000, 3000, 2999, 2, 5];
    expect(sizes.slice(0, 5).reduce((a, b) => a + b)).toBeGreaterThan(MAX_MATH_PER_PIECE);
    const sources = sizes.map(formula);
    sources.forEach((tex, i) => expect(tex).toHaveLength(sizes[i]));
    const tree = run(
      piece(sources.map((tex, i) => ({ tex, display: i % 2 === 0 }))),
      stoppedClock,
    );
    expect(outcome(tree, sources)).toEqual(['drawn', 'drawn', 'drawn', 'drawn', 'source', 'source']);
  }, 60_000);

  it('draws each formula over the size bound as source and goes on with the next', () => {
    const sources = ['x^2', formula(MAX_MATH_SOURCE + 1), '\\frac{1}{2}'];
    expect(outcome(run(piece(sources.map((tex) => ({ tex }))), () => 0), sources)).toEqual(['drawn', 'source', 'drawn']);
  });

  it('reads the clock between formulas and shows the rest as source once the time is spent', () => {
    // Each formula "takes" a third of the time and a bit: the clock moves by that at every read after the start.
    const step = MATH_TIME_PER_PIECE_MS / 3 + 1;
    let reads = 0;
    const now = () => Math.max(0, reads++ - 1) * step;
    const sources = Array.from({ length: 6 }, (_, i) => `x_${i}^2`);
    const tree = run(piece(sources.map((tex, i) => ({ tex, display: i === 3 }))), now);
    // Before the 1st formula 0 ms have passed, the 2nd 51, the 3rd 102, the 4th 153: over the bound.
    expect(outcome(tree, sources)).toEqual(['drawn', 'drawn', 'drawn', 'source', 'source', 'source']);
    // Once to start and once before each formula up to the one that stopped: never while drawing one.
    expect(reads).toBe(5);
  });

  it('draws with the real clock when none is given', () => {
    const sources = ['x^2', 'y^2'];
    const tree = piece(sources.map((tex) => ({ tex })));
    (rehypeTimedMath() as (tree: Root) => void)(tree);
    expect(outcome(tree, sources)).toEqual(['drawn', 'drawn']);
  });

  it('draws a formula once for every parse of the same text, inline and display apart', () => {
    const draws = vi.spyOn(katex, 'renderToString');
    try {
      const formulas = [{ tex: 'q_{kept}^2' }, { tex: 'q_{kept}^2', display: true }];
      const first = run(piece(formulas), () => 0);
      expect(draws).toHaveBeenCalledTimes(2);
      // The next parse of a streaming reply: the same formulas, one more after them.
      const again = run(piece([...formulas, { tex: 'q_{new}' }]), () => 0);
      expect(draws).toHaveBeenCalledTimes(3);
      expect(outcome(again, ['q_{kept}^2', 'q_{kept}^2', 'q_{new}'])).toEqual(['drawn', 'drawn', 'drawn']);
      expect(again.children.slice(0, 2)).toEqual(first.children);
    } finally {
      draws.mockRestore();
    }
  });
});
