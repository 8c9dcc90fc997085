import { describe, expect, it } from 'vitest';
import { newestWindow, nextWindow, previousWindow, windowBars, type PageWindow } from './paging';

type Step = 'prev' | 'next';

/** Walks a click sequence from the newest page and records every window with its bars. */
function walk(n: number, p: number, steps: Step[]) {
  let w: PageWindow = newestWindow(n, p);
  const seen = [{ ...w, ...windowBars(w, n, p) }];
  for (const s of steps) {
    w = s === 'prev' ? previousWindow(w, n, p) : nextWindow(w, n, p);
    seen.push({ ...w, ...windowBars(w, n, p) });
  }
  return seen.map((x) => `[${x.start},${x.end}) ${x.previous ? 'P' : '-'}${x.intro ? 'I' : '-'}${x.next ? 'N' : '-'}`);
}

describe('paging window', () => {
  it.each([
    // p = 12, n = 50: back twice, then forward twice returns to the newest page.
    { n: 50, p: 12, steps: ['prev', 'prev', 'next', 'next'] as Step[], expected: ['[38,50) P--', '[14,38) P-N', '[0,14) -IN', '[14,38) P-N', '[38,50) P--'] },
    // p = 8, n = 9: one message more than a page.
    { n: 9, p: 8, steps: ['prev', 'next'] as Step[], expected: ['[1,9) P--', '[0,8) -IN', '[1,9) P--'] },
    // Empty session: only the intro card.
    { n: 0, p: 12, steps: [] as Step[], expected: ['[0,0) -I-'] },
    // n < p and n = p: everything with the intro card, no bars.
    { n: 5, p: 8, steps: [] as Step[], expected: ['[0,5) -I-'] },
    { n: 4, p: 4, steps: [] as Step[], expected: ['[0,4) -I-'] },
    // A long list: steps back grow with the distance, steps forward halve it.
    { n: 100, p: 4, steps: ['prev', 'prev', 'prev', 'next', 'next', 'next'] as Step[], expected: ['[96,100) P--', '[88,96) P-N', '[72,88) P-N', '[40,72) P-N', '[72,88) P-N', '[88,96) P-N', '[96,100) P--'] },
  ])('n=$n p=$p', ({ n, p, steps, expected }) => {
    expect(walk(n, p, steps)).toEqual(expected);
  });

  it('never leaves the list, whatever the clicks', () => {
    const bad: string[] = [];
    for (const p of [4, 8, 12]) {
      for (let n = 0; n < 60; n++) {
        let w = newestWindow(n, p);
        for (let i = 0; i < 12; i++) {
          const bars = windowBars(w, n, p);
          w = i % 3 === 2 && bars.next ? nextWindow(w, n, p) : bars.previous ? previousWindow(w, n, p) : nextWindow(w, n, p);
          if (w.start < 0 || w.end > n || w.start > w.end) bad.push(`p=${p} n=${n} step=${i} [${w.start},${w.end})`);
        }
      }
    }
    expect(bad).toEqual([]);
  });
});
