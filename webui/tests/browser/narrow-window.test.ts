import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openApp, serveStatic, type BrowserSession, type StaticServer } from './harness';

// The narrowest window the app supports, 320 px wide. Screenshots go to $TMPDIR/tovak-narrow-window.

const SHOTS = path.join(os.tmpdir(), 'tovak-narrow-window');

describe('a 320 px window', () => {
  let web: StaticServer;
  let session: BrowserSession;

  beforeAll(async () => {
    web = await serveStatic();
    session = await launchBrowser({ viewport: { width: 320, height: 640 } });
  });
  afterAll(async () => {
    await session?.close();
    await web?.close();
  });

  it('keeps every kind header on its two lines, beside the window actions', async () => {
    const page = session.page;
    for (const kind of ['Ai-Agent', '指令']) {
      // In a narrow window the chat list is a screen of its own.
      await openApp(session, web, '');
      await page.locator('[data-sidebar]').getByText(kind, { exact: true }).first().click();
      await expect.poll(() => page.locator('.window-header-main-title').first().textContent()).toContain(kind.slice(0, 2));
      // The count and the links differ in size by a few pixels; a wrapped link sits a whole line lower.
      const spread = await page.locator('.window-header-sub-title').first().evaluate((line) => {
        const tops = [...line.children].map((child) => child.getBoundingClientRect().top);
        return Math.max(...tops) - Math.min(...tops);
      });
      expect(spread, kind).toBeLessThan(8);
      const header = (await page.locator('.window-header').first().boundingBox())!;
      expect(header.height, kind).toBeLessThan(80);
      await page.screenshot({ path: path.join(SHOTS, `chat-${kind}.png`) });
    }
  });

  it('puts settings controls below their titles instead of squeezing the titles', async () => {
    const page = session.page;
    await openApp(session, web, '#/settings');
    await page.locator('[data-settings-page]').waitFor();
    const title = page.locator('.list-item-title > div:first-child', { hasText: /^模型选择$/ });
    const box = (await title.boundingBox())!;
    expect(box.height).toBeLessThan(30);
    const overflow = await page.locator('[data-settings-page]').evaluate((root) =>
      [...root.querySelectorAll('.list-item')].some((row) => row.scrollWidth > row.clientWidth + 1),
    );
    expect(overflow).toBe(false);
    await page.getByLabel('文本对话：', { exact: true }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(SHOTS, 'settings-models.png') });
  });
});
