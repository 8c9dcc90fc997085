import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { BRIDGE_DOUBLE, openChat, seedSession } from './chat-fixture';
import { EXPORT_DIR, launchBrowser, serveStatic, type BrowserSession, type StaticServer } from './harness';

// The input field as a new user meets it, the page's icon and the audio player's theme.
describe('chat view', () => {
  let server: StaticServer;
  let session: BrowserSession;

  beforeAll(async () => {
    server = await serveStatic();
    session = await launchBrowser();
    await session.context.addInitScript(BRIDGE_DOUBLE);
  });
  afterAll(async () => {
    await session?.close();
    await server?.close();
  });
  afterEach(() => {
    session.consoleErrors.length = 0;
  });

  const field = '#chat-input';
  const title = () => session.page.textContent('.window-header-main-title');

  it('a click behind the kept draft puts the caret there: typing right away appends, no key lost', async () => {
    const page = await openChat(session, server, [seedSession('1', []), seedSession('4', [])]);
    await page.click(field);
    await page.keyboard.type('帮我整理桌面文件');
    // To the other chat and back: the page is mounted afresh with the kept draft.
    await page.keyboard.press('Alt+ArrowDown');
    await expect.poll(title).toContain('Ai-Agent');
    await page.keyboard.press('Alt+ArrowUp');
    await expect.poll(title).toContain('指令');
    expect(await page.inputValue(field)).toBe('帮我整理桌面文件');

    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const box = (await page.locator(field).boundingBox())!;
    // On the first line, right of the text (the field keeps 90 px on the right for its buttons).
    await page.mouse.click(box.x + box.width - 100, box.y + 14);
    await page.keyboard.type('，然后压缩');
    await expect.poll(() => page.inputValue(field)).toBe('帮我整理桌面文件，然后压缩');
  });

  it('Alt/Ctrl+ArrowUp in an empty field switches chat without recalling the last input into the draft', async () => {
    const page = await openChat(session, server, [seedSession('1', []), seedSession('4', [])]);
    await page.evaluate(() => {
      localStorage.setItem('lastchat_1', '上一条指令');
      localStorage.setItem('lastchat_4', '上一个任务');
    });
    for (const modifier of ['Alt', 'Control']) {
      await page.click(field);
      await page.keyboard.press(`${modifier}+ArrowDown`);
      await expect.poll(title).toContain('Ai-Agent');
      await page.click(field);
      await page.keyboard.press(`${modifier}+ArrowUp`);
      await expect.poll(title).toContain('指令');
      expect(await page.inputValue(field)).toBe('');
      await page.keyboard.press(`${modifier}+ArrowDown`);
      await expect.poll(title).toContain('Ai-Agent');
      expect(await page.inputValue(field)).toBe('');
      await page.keyboard.press(`${modifier}+ArrowUp`);
      await expect.poll(title).toContain('指令');
    }
    // The plain arrow still recalls.
    await page.click(field);
    await page.keyboard.press('ArrowUp');
    expect(await page.inputValue(field)).toBe('上一条指令');
  });

  // Without an icon of its own a page makes the browser ask for /favicon.ico, which the export does
  // not have: a 404 at every start.
  it.each(['index.html', '404.html'])('%s names its icon, and the export holds it', (page) => {
    const html = fs.readFileSync(path.join(EXPORT_DIR, page), 'utf8');
    const icon = /<link rel="icon" href="([^"]+)"/.exec(html);
    expect(icon).not.toBeNull();
    expect(fs.existsSync(path.join(EXPORT_DIR, icon![1]))).toBe(true);
  });

  it.each([
    ['dark', 'dark'],
    ['light', 'normal'],
  ])('the audio player in the %s theme draws its controls in the %s scheme', async (theme, scheme) => {
    const page = await openChat(session, server, [
      seedSession('4', [{ id: 'song', role: 'assistant', content: '[播放](audio@https://example.invalid/a.mp3 "歌手")' }]),
    ]);
    await page.evaluate((theme) => {
      localStorage.setItem('app-config', JSON.stringify({ state: { theme }, version: 3.9 }));
    }, theme);
    await page.reload();
    // A web address plays only once the user asks for it.
    await page.click('.media-click-to-load');
    const audio = await page.waitForSelector('.player-wrapper audio');
    expect(await audio.evaluate((el) => getComputedStyle(el).colorScheme)).toBe(scheme);
  });
});
