import fs from 'node:fs';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, serveStatic, type BrowserSession, type StaticServer } from './harness';
import { buildMarkdownFixture } from './markdown-page';

const FILE_ID = 'f'.repeat(64);
const STORED_TEXT = 'the whole stored code text';

let fixtureDir: string;
let server: StaticServer;
let session: BrowserSession;
let page: Page;

beforeAll(async () => {
  fixtureDir = await buildMarkdownFixture();
  server = await serveStatic(fixtureDir);
  session = await launchBrowser({ viewport: { width: 1000, height: 700 } });
  page = session.page;
  await session.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  // A Host double: read_file answers once the test releases the reads (`releaseRead`), the clipboard records.
  await session.context.addInitScript(
    ({ fileId, storedText }) => {
      const w = window as unknown as Record<string, unknown>;
      w.hostCalls = [];
      w.__TOVAK__ = {
        invoke: (name: string, args: Record<string, string>) => {
          (w.hostCalls as unknown[]).push([name, args]);
          if (name !== 'read_file' || args.sessionid !== fileId) return Promise.reject(new Error('读取失败: none'));
          if (w.readsReleased) return Promise.resolve(storedText);
          return new Promise((resolve) => {
            const pending = (w.pendingReads ??= []) as (() => void)[];
            pending.push(() => resolve(storedText));
            w.releaseRead = () => {
              w.readsReleased = true;
              pending.splice(0).forEach((answer) => answer());
            };
          });
        },
        clipboard: {
          writeText: async (text: string) => void (w.copied = text),
        },
      };
    },
    { fileId: FILE_ID, storedText: STORED_TEXT },
  );
}, 120_000);

afterAll(async () => {
  await session?.close();
  await server?.close();
  if (fixtureDir) fs.rmSync(fixtureDir, { recursive: true, force: true });
});

async function draw(content: string, options: { topPadding?: number; steaming?: boolean; listHeight?: number } = {}) {
  await page.evaluate(([text, opts]) => window.fixture.render(text as string, opts as object), [content, options]);
}

/** Layout positions agree to within a pixel (sub-pixel text metrics). */
function expectNear(actual: number, expected: number) {
  expect(Math.abs(actual - expected)).toBeLessThanOrEqual(1);
}

const calls = () => page.evaluate(() => window.fixture.calls);

describe('code blocks', () => {
  beforeEach(async () => {
    await page.goto(`${server.url}/index.html`);
  });

  it('keeps a one-line block compact, wrapping, without buttons; inline code too however long', async () => {
    await draw('```\n' + 'x'.repeat(140) + '\n```\n\ninline `' + 'x '.repeat(400) + '` end');
    expect(await page.locator('pre .code-compact').count()).toBe(1);
    expect(await page.locator('button').count()).toBe(0);
    const code = page.locator('pre .code-compact code');
    expect(await code.evaluate((el) => getComputedStyle(el).whiteSpace)).toBe('pre-wrap');
    expect(await code.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
    expect(await page.locator('p .code-compact').count()).toBe(1);
  });

  it('collapses a tall block to 80px, expands to at most 300px with scrolling, and back', async () => {
    const lines = Array.from({ length: 40 }, (_, i) => `line ${i}`).join('\n');
    await draw('```\n' + lines + '\n```');
    const box = page.locator('.code-scroll');
    const toggle = page.locator('.code-toggle-btn');
    expect(await toggle.textContent()).toBe('↓ 展开');
    expect((await box.boundingBox())!.height).toBe(80);
    await toggle.click();
    expect(await toggle.textContent()).toBe('↑ 收起');
    expect((await box.boundingBox())!.height).toBe(300);
    const scrolls = await box.evaluate((el) => el.scrollHeight > el.clientHeight);
    expect(scrolls).toBe(true);
    // The toggle stays at the bottom of the visible area while scrolling.
    await box.evaluate((el) => (el.scrollTop = 200));
    const boxRect = (await box.boundingBox())!;
    const toggleRect = (await toggle.boundingBox())!;
    expect(toggleRect.y + toggleRect.height).toBeLessThanOrEqual(boxRect.y + boxRect.height);
    expect(toggleRect.y).toBeGreaterThan(boxRect.y + boxRect.height - 60);
    await toggle.click();
    expect(await box.evaluate((el) => el.scrollTop)).toBe(0);
    expect((await box.boundingBox())!.height).toBe(80);
  });

  it('shares the expanded state between blocks with the same head, across redraws', async () => {
    const block = '```\n' + Array.from({ length: 12 }, (_, i) => `same ${i}`).join('\n') + '\n```';
    await draw(`${block}\n\ntext\n\n${block}`);
    await page.locator('.code-toggle-btn').first().click();
    await draw(`${block}\n\ntext changed\n\n${block}\n\nmore`);
    expect(await page.locator('.code-toggle-btn').allTextContents()).toEqual(['↑ 收起', '↑ 收起']);
  });

  it('shows a stored block as its preview, loads the stored text on expanding and copies it', async () => {
    await draw('```\n' + FILE_ID + '@codefile@short preview\n```');
    const code = page.locator('.code-scroll code');
    expect(await code.textContent()).toBe('short preview\n ');
    await page.locator('.code-toggle-btn').click();
    expect(await code.textContent()).toBe('short preview\n... ');
    // The loading text stays until the Host answers.
    await expect.poll(() => page.evaluate(() => ((window as unknown as { pendingReads?: unknown[] }).pendingReads ?? []).length)).toBe(1);
    expect(await code.textContent()).toBe('short preview\n... ');
    await page.evaluate(() => (window as unknown as { releaseRead: () => void }).releaseRead());
    await expect.poll(() => code.textContent()).toBe(STORED_TEXT);
    const readArgs = await page.evaluate(() => (window as unknown as { hostCalls: unknown[] }).hostCalls[0]);
    expect(readArgs).toEqual(['read_file', { sessionid: FILE_ID, subdir: '1' }]);

    const copy = page.locator('.code-copy-btn');
    expect(await copy.textContent()).toBe('📋 复制');
    await copy.click();
    await expect.poll(() => copy.textContent()).toBe('✓ 已复制');
    expect(await page.evaluate(() => (window as unknown as { copied: string }).copied)).toBe(STORED_TEXT);
    await expect.poll(() => copy.textContent()).toBe('📋 复制');
  });

  it('treats "@codefile@" anywhere but position 64 as ordinary code', async () => {
    await draw('```\n' + 'g'.repeat(63) + '@codefile@preview\n```');
    expect(await page.locator('.code-compact').count()).toBe(1);
    expect(await page.locator('pre code').textContent()).toContain('@codefile@');
  });

  it('copies ordinary code as plain text and shows the indication', async () => {
    await draw('```python\n' + Array.from({ length: 10 }, (_, i) => `print(${i})`).join('\n') + '\n```');
    await page.locator('.code-copy-btn').click();
    await expect.poll(() => page.locator('.code-copy-btn').textContent()).toBe('✓ 已复制');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toContain('print(0)\nprint(1)');
  });
});

describe('popup forms', () => {
  // Blanks are not allowed in a link destination; the agent server escapes them.
  const popupLink = (label: string, form: unknown[]) =>
    `[${label}](popup@${JSON.stringify(form).replaceAll(' ', '%20')})`;
  /** Layout box of the open popup, unaffected by its grow-in animation. */
  const popupBox = () =>
    page.locator('.custom-popup').evaluate((el: HTMLElement) => ({
      x: el.offsetLeft,
      y: el.offsetTop,
      width: el.offsetWidth,
      height: el.offsetHeight,
    }));

  beforeEach(async () => {
    await page.goto(`${server.url}/index.html`);
    await page.evaluate(() => (window.fixture.calls = []));
  });

  it('holds a popup placed below a button near the lower edge 10px inside the window', async () => {
    await draw(popupLink('Open', ['bottom', 'multi', 'ph', '', '']), { topPadding: 640 });
    await page.locator('button.linkin').click();
    const rect = await popupBox();
    expectNear(rect.y + rect.height, 700 - 10);
    const button = (await page.locator('button.linkin').boundingBox())!;
    expectNear(rect.x, button.x);
  });

  it('places "right" beside the button with the top edges aligned', async () => {
    await draw(popupLink('Open', ['right', 'single', 'ph', '', '']), { topPadding: 100 });
    await page.locator('button.linkin').click();
    const rect = await popupBox();
    const button = (await page.locator('button.linkin').boundingBox())!;
    expectNear(rect.x, button.x + button.width + 10);
    expectNear(rect.y, button.y);
  });

  it('stays open on an action-button click, is replaced by a second popup, closes outside', async () => {
    await draw(
      `${popupLink('One', ['bottom', 'single', 'first', '', ''])} [Copy](copy@x) ${popupLink('Two', ['bottom', 'single', 'second', '', ''])}\n\nplain text`,
    );
    await page.locator('button', { hasText: 'One' }).click();
    await page.locator('button', { hasText: 'Copy' }).click();
    expect(await page.locator('.custom-popup').count()).toBe(1);
    await page.locator('button', { hasText: 'Two' }).click();
    expect(await page.locator('.custom-popup').count()).toBe(1);
    expect(await page.locator('.popup-input').getAttribute('placeholder')).toBe('second');
    await page.mouse.click(900, 650);
    expect(await page.locator('.custom-popup').count()).toBe(0);
  });

  it('sends prefix, the typed value and suffix unchanged; refuses a blank value', async () => {
    await draw(popupLink('Ask', ['bottom', 'single', 'ph', '前缀“', '”后缀']));
    await page.locator('button.linkin').click();
    const input = page.locator('.popup-input');
    expect(await page.evaluate(() => document.activeElement?.className)).toBe('popup-input');
    await input.fill('   ');
    await input.press('Enter');
    expect(await calls()).toEqual([]);
    expect(await input.evaluate((el) => el.style.borderColor)).toBe('red');
    await input.fill('  值 ');
    await input.press('Enter');
    expect(await calls()).toEqual([['dosubmit_hid', '前缀“  值 ”后缀']]);
    expect(await page.locator('.custom-popup').count()).toBe(0);
  });

  it('multi: Ctrl+Enter adds a line break at the caret, Enter sends', async () => {
    await draw(popupLink('Ask', ['top', 'multi', 'ph', '<', '>']), { topPadding: 300 });
    await page.locator('button.linkin').click();
    const area = page.locator('.popup-textarea');
    await area.press('Enter');
    expect(await calls()).toEqual([]);
    await area.pressSequentially('ab');
    await area.press('ArrowLeft');
    await area.press('Control+Enter');
    await area.pressSequentially('c');
    expect(await area.inputValue()).toBe('a\ncb');
    await area.press('Shift+Enter');
    expect(await area.inputValue()).toBe('a\nc\nb');
    await area.press('Enter');
    expect(await calls()).toEqual([['dosubmit_hid', '<a\nc\nb>']]);
  });

  it('select submits on choice; its empty first entry cannot be chosen', async () => {
    await draw(popupLink('Pick', ['bottom', 'select', '甲', '乙']));
    await page.locator('button.linkin').click();
    const first = page.locator('.popup-select option').first();
    expect(await first.evaluate((o) => (o as HTMLOptionElement).disabled)).toBe(true);
    await page.locator('.popup-select').selectOption('乙');
    expect(await calls()).toEqual([['dosubmit_hid', '乙']]);
    expect(await page.locator('.custom-popup').count()).toBe(0);
  });

  it('confirm sends hidden, confirm_show visibly, cancel sends nothing; texts stay text', async () => {
    const trap = "<img src=x onerror='window.pwned=1'>";
    await draw(
      `${popupLink('A', ['bottom', 'confirm', trap, 'hidden text'])} ${popupLink('B', ['bottom', 'confirm_show', 'sure?', 'shown text'])}`,
    );
    await page.locator('button', { hasText: 'A' }).click();
    expect(await page.locator('.popup-message').textContent()).toBe(trap);
    expect(await page.locator('.custom-popup img').count()).toBe(0);
    await page.locator('.btn-cancel').click();
    expect(await page.locator('.custom-popup').count()).toBe(0);
    await page.locator('button', { hasText: 'A' }).click();
    await page.locator('.popup-btn-confirm:not(.btn-cancel)').click();
    await page.locator('button', { hasText: 'B' }).click();
    await page.locator('.popup-btn-confirm:not(.btn-cancel)').click();
    expect(await calls()).toEqual([
      ['dosubmit_hid', 'hidden text'],
      ['dosubmit', 'shown text'],
    ]);
    expect(await page.evaluate(() => (window as unknown as { pwned?: number }).pwned)).toBeUndefined();
  });

  it('does nothing for a short form description; an unknown kind closes the open one', async () => {
    await draw(
      `${popupLink('Open', ['bottom', 'single', 'p', '', ''])} ${popupLink('Short', ['bottom'])} ${popupLink('Odd', ['bottom', 'nope'])}`,
    );
    await page.locator('button', { hasText: 'Open' }).click();
    await page.locator('button', { hasText: 'Short' }).click();
    expect(await page.locator('.custom-popup').count()).toBe(1);
    await page.locator('button', { hasText: 'Odd' }).click();
    expect(await page.locator('.custom-popup').count()).toBe(0);
  });
});

describe('fold sections', () => {
  it('opens on a summary click, stays open across redraws, closes from "👆收起"', async () => {
    await page.goto(`${server.url}/index.html`);
    await draw('before\n\n[fold:Steps]**inside**[/fold]\n\nafter');
    expect(await page.locator('.folddiv strong').count()).toBe(0);
    await page.locator('summary').click();
    expect(await page.locator('.folddiv strong').textContent()).toBe('inside');
    await draw('before, changed\n\n[fold:Steps]**inside**[/fold]\n\nafter, changed');
    expect(await page.locator('.folddiv strong').textContent()).toBe('inside');
    await page.locator('.folddiv .linkin').click();
    expect(await page.locator('details').evaluate((d) => (d as HTMLDetailsElement).open)).toBe(false);
    expect(await page.locator('.folddiv strong').count()).toBe(0);
  });
});

describe('a long reply', () => {
  it('leaves the pieces that are off screen to the browser to skip, and shows each as it comes into view', async () => {
    const sections = Array.from({ length: 40 }, (_, i) => `## Part ${i}\n\n` + `words of part ${i} `.repeat(60)).join('\n\n');
    await page.goto(`${server.url}/index.html`);
    await draw(sections, { listHeight: 500 });
    await expect.poll(() => page.locator('.markdown-later').count()).toBe(0);
    const pieces = page.locator('.markdown-body > .markdown-piece');
    expect(await pieces.count()).toBeGreaterThan(10);
    // Skipped boxes are not drawn, but their text is there to find, select and copy.
    const shown = () => pieces.evaluateAll((boxes) => boxes.map((box) => box.firstElementChild!.checkVisibility({ contentVisibilityAuto: true })));
    await expect.poll(async () => (await shown()).at(-1)).toBe(false);
    expect((await shown())[0]).toBe(true);
    expect(await page.locator('.markdown-body').textContent()).toContain('words of part 39');
    await page.locator('h2', { hasText: 'Part 39' }).scrollIntoViewIfNeeded();
    await expect.poll(async () => (await shown()).at(-1)).toBe(true);
    // The first heading still starts at the top of the text, as in a text of one piece.
    expect(await page.locator('h2').first().evaluate((h) => getComputedStyle(h).marginTop)).toBe('0px');
  });
});
