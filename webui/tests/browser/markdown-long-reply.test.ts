import fs from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, serveStatic, type BrowserSession, type StaticServer } from './harness';
import { buildMarkdownFixture } from './markdown-page';

/** A mark no other section's text contains: each section's heading and last line carry it. */
const mark = (i: number) => `标记${String(i).padStart(5, '0')}号`;

/** A reply of about `length` characters in sections with the blocks a model writes: lists, code, a table, math. */
function longReply(length: number): { text: string; sections: number } {
  const parts: string[] = [];
  let size = 0;
  let i = 0;
  for (; size < length; i += 1) {
    const part = `## ${mark(i)} 第${i}节

这是第 ${i} 段说明文字，包含 **加粗**、*斜体*、\`inline code\` 以及公式 $a_${i}^2 + b^2 = c^2$。
The quick brown fox jumps over the lazy dog, again and again, to fill the line as a reply would.

- 列表项一，说明第 ${i} 步
- 列表项二 ~~已删除~~

\`\`\`python
def section_${i}(values):
    return sum(v * v for v in values) + ${i}
\`\`\`

| 项目 | 数值 |
|---|---|
| a${i} | ${i * 3} |

> 第 ${i} 节的小结，重复一些文字以接近真实回复的长度。重复一些文字以接近真实回复的长度。

结尾 ${mark(i)}

---
`;
    parts.push(part);
    size += part.length;
  }
  return { text: parts.join(''), sections: i };
}

let fixtureDir: string;
let server: StaticServer;
let session: BrowserSession;
let page: Page;

beforeAll(async () => {
  fixtureDir = await buildMarkdownFixture();
  server = await serveStatic(fixtureDir);
  session = await launchBrowser({ viewport: { width: 1000, height: 800 } });
  page = session.page;
  await page.goto(`${server.url}/index.html`);
  await page.waitForFunction(() => 'fixture' in window);
}, 120_000);

afterAll(async () => {
  await session?.close();
  await server?.close();
  if (fixtureDir) fs.rmSync(fixtureDir, { recursive: true, force: true });
});

/**
 * Scrolls the list from its end to its top a screen at a time; at each stop waits until nothing that stands
 * in for undrawn pieces overlaps the visible part. Returns the most elements the list held at any stop.
 */
function scrollEndToTop(): Promise<number> {
  return page.evaluate(async () => {
    const list = document.getElementById('list')!;
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const standInSeen = () => {
      const box = list.getBoundingClientRect();
      return [...list.querySelectorAll('.markdown-later')].some((standIn) => {
        const r = standIn.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom;
      });
    };
    let most = 0;
    list.scrollTop = list.scrollHeight;
    for (;;) {
      await frame();
      while (standInSeen()) await frame();
      most = Math.max(most, list.querySelectorAll('*').length);
      if (list.scrollTop === 0) return most;
      list.scrollTop -= list.clientHeight;
    }
  });
}

/** Waits until the page has had a few idle periods: whatever is drawn in idle time has had its chance. */
function afterIdleTime(): Promise<void> {
  return page.evaluate(async () => {
    for (let i = 0; i < 20; i += 1) await new Promise((resolve) => requestIdleCallback(resolve));
  });
}

describe('a reply of a million characters', () => {
  const { text, sections } = longReply(1_000_000);

  it('keeps as elements only what is near the screen while scrolled from its end to its start, and draws each part it reaches', async () => {
    await page.evaluate((content) => window.fixture.render(content, { listHeight: 700, shownFrom: 'end' }), text);
    // Its end is seen first, drawn at once.
    await expect.poll(() => page.locator('#list h2', { hasText: mark(sections - 1) }).count()).toBe(1);

    const most = await scrollEndToTop();
    await afterIdleTime();
    // A tenth of a percent of the reply's sections is near the screen; drawn whole it holds a few hundred
    // thousand elements.
    const heldAtTop = await page.locator('#list *').count();
    expect(most).toBeLessThan(15_000);
    expect(heldAtTop).toBeLessThan(15_000);
    // Reached, the start is drawn as Markdown; the end, far away now, is no longer drawn.
    await expect.poll(() => page.locator('#list h2', { hasText: mark(0) }).isVisible()).toBe(true);
    expect(await page.locator('#list h2', { hasText: mark(Math.floor(sections / 2)) }).count()).toBe(0);
  }, 180_000);

  it('is found whole by searching the page, drawn or not, and a match scrolled to is drawn', async () => {
    // Still at the top from the last case: the middle and the end are not drawn.
    const middle = mark(Math.floor(sections / 2));
    expect(await page.locator('#list h2', { hasText: middle }).count()).toBe(0);
    const found = await page.evaluate((word) => {
      // The page's search: the text as the reader finds it with Ctrl+F, with the match selected.
      const search = window as unknown as { find(text: string, caseSensitive: boolean, backwards: boolean, wrap: boolean): boolean };
      const hit = search.find(word, true, false, false);
      const selection = window.getSelection();
      return { hit, selected: selection?.toString() ?? '', inList: !!selection?.anchorNode && document.getElementById('list')!.contains(selection.anchorNode) };
    }, middle);
    expect(found).toEqual({ hit: true, selected: middle, inList: true });
    // The match is brought into view; its section is then drawn.
    await page.evaluate(() => {
      const node = window.getSelection()!.anchorNode!;
      (node.nodeType === Node.ELEMENT_NODE ? (node as Element) : node.parentElement!).scrollIntoView({ block: 'center' });
    });
    await expect.poll(() => page.locator('#list h2', { hasText: middle }).isVisible()).toBe(true);

    // Every section's closing line is still in the page's text, a search away.
    const missing = await page.evaluate((count) => {
      const all = document.getElementById('list')!.textContent ?? '';
      const lost: number[] = [];
      for (let i = 0; i < count; i += 1) if (!all.includes(`结尾 标记${String(i).padStart(5, '0')}号`)) lost.push(i);
      return lost;
    }, sections);
    expect(missing).toEqual([]);
  }, 120_000);
});
