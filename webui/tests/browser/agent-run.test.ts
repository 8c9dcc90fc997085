import fs from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { BRIDGE_DOUBLE, openChat, seedSession } from './chat-fixture';
import { launchBrowser, serveStatic, type BrowserSession, type StaticServer } from './harness';
import { RealAgentServer } from './real-agent-server';
import { answerEvents, heldAnswerEvents, ScriptedToolProvider } from './scripted-provider';

/** With TOVAK_SHOTS_DIR set, the page as it is now in both themes, kept there to look at. */
async function keepShots(page: Page, name: string) {
  const dir = process.env.TOVAK_SHOTS_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  for (const theme of ['light', 'dark']) {
    await page.evaluate((theme) => {
      document.body.classList.remove('light', 'dark');
      document.body.classList.add(theme);
      const list = document.getElementById('main-message-box');
      if (list) list.scrollTop = list.scrollHeight;
    }, theme);
    await page.screenshot({ path: path.join(dir, `${name}-${theme}.png`) });
  }
}

// An Agent run in the Ai-Agent chat: the real server, a provider that streams its tool calls in pieces.
describe('Agent run in the chat', () => {
  let web: StaticServer;
  let agent: RealAgentServer;
  let provider: ScriptedToolProvider;
  let session: BrowserSession;
  let page: Page;

  beforeAll(async () => {
    web = await serveStatic();
    provider = await new ScriptedToolProvider().start();
    agent = await new RealAgentServer(web.url).start();
    await agent.postApis({ baseurl: provider.baseUrl, apikey: 'sk-page', textmodel: 'tool-model', textthink: '0' });
    session = await launchBrowser({ agentBaseUrl: agent.baseUrl });
    await session.context.addInitScript(BRIDGE_DOUBLE);
    page = await openChat(session, web, [seedSession('4', [])], { get_mk: '' });
  });

  afterAll(async () => {
    await session?.close();
    await provider?.close();
    await agent?.stop();
    await web?.close();
  });

  it('streams one fold per step into the message while it runs, and the answer ends it', { timeout: 180_000 }, async () => {
    // The renderer draws the folds and the text after them as pieces of one message item.
    const message = page.locator('[data-message-id]').last();
    const reply = message.locator('[class*="chat-message-item"]');
    const folds = reply.locator('details.foldsummary > summary');
    const streaming = () => page.locator('[data-message-id] [class*="chat-message-status"]').count();

    const answerHeld = provider.held();
    provider.script = async (number) => {
      if (number === 1) return answerEvents('', [{ name: 'write_text_file', arguments: { path: '~/agent-note.txt', content: '页面测试写入的内容' } }]);
      if (number === 2) return answerEvents('', [{ name: 'read_file', arguments: { path: '~/agent-note.txt' } }]);
      await answerHeld;
      return answerEvents('两步都完成了：文件已写入并读回。', []);
    };
    await page.fill('#chat-input', '执行Agent任务“写一个文件再读回来”');
    await page.keyboard.press('Enter');

    // Both steps are in the message while the run still waits for the model's answer.
    await expect.poll(() => folds.allTextContents(), { timeout: 45_000 }).toEqual([
      expect.stringMatching(/^🔧 第1步 ✅ 写入文本文件：已写入/),
      expect.stringMatching(/^🔧 第2步 ✅ 读取文件：页面测试写入的内容/),
    ]);
    expect(await streaming()).toBeGreaterThan(0);
    expect(await reply.textContent()).not.toContain('两步都完成了');
    expect(fs.readFileSync(path.join(agent.home, 'agent-note.txt'), 'utf8')).toBe('页面测试写入的内容');
    // The second request carried the first step's result back to the model.
    expect(provider.requests[1].messages.at(-1)).toMatchObject({ role: 'tool', content: expect.stringContaining('已写入') });

    provider.release();
    await expect.poll(() => reply.textContent(), { timeout: 45_000 }).toContain('两步都完成了：文件已写入并读回。');
    await expect.poll(streaming, { timeout: 45_000 }).toBe(0);
    expect(await folds.count()).toBe(2);
    const text = ((await reply.textContent()) ?? '').trim();
    expect(text.startsWith('🔧 第1步')).toBe(true);
    expect(text.endsWith('🔧 第2步 ✅ 读取文件：页面测试写入的内容两步都完成了：文件已写入并读回。')).toBe(true);
    expect(provider.requests).toHaveLength(3);
  });

  it('shows the model\'s words before its steps as they arrive, and streams the answer like a reply', { timeout: 180_000 }, async () => {
    const before = provider.requests.length;
    const message = page.locator('[data-message-id]').last();
    const reply = message.locator('[class*="chat-message-item"]');
    const folds = reply.locator('details.foldsummary > summary');
    const streaming = () => page.locator('[data-message-id] [class*="chat-message-status"]').count();

    let wordsHeld = provider.held();
    provider.script = async (number) => {
      if (number === before + 1) {
        return heldAnswerEvents('我先写一个文件。', wordsHeld, '', [
          { name: 'write_text_file', arguments: { path: '~/words-first.txt', content: '先说后做' } },
        ]);
      }
      return heldAnswerEvents('文件写好了，', wordsHeld, '内容是“先说后做”。');
    };
    await page.fill('#chat-input', '执行Agent任务“先说再写文件”');
    await page.keyboard.press('Enter');

    // The words before the call, while the model is still writing its answer: no step yet.
    await expect.poll(() => reply.textContent(), { timeout: 45_000 }).toContain('我先写一个文件。');
    expect(await folds.count()).toBe(0);
    expect(await streaming()).toBeGreaterThan(0);

    provider.release();
    wordsHeld = provider.held();
    // The step is done and the answer has begun: it shows below the step's fold before it is whole.
    await expect.poll(() => reply.textContent(), { timeout: 45_000 }).toContain('文件写好了，');
    expect(await folds.allTextContents()).toEqual([expect.stringMatching(/^🔧 第1步 ✅ 写入文本文件：已写入/)]);
    expect(await reply.textContent()).not.toContain('内容是');
    expect(await streaming()).toBeGreaterThan(0);
    await keepShots(page, 'agent-streaming');

    provider.release();
    await expect.poll(() => reply.textContent(), { timeout: 45_000 }).toContain('文件写好了，内容是“先说后做”。');
    await expect.poll(streaming, { timeout: 45_000 }).toBe(0);
    const text = ((await reply.textContent()) ?? '').trim();
    expect(text.startsWith('我先写一个文件。')).toBe(true);
    expect(text.indexOf('🔧 第1步')).toBeGreaterThan(text.indexOf('我先写一个文件。'));
    expect(text.endsWith('文件写好了，内容是“先说后做”。')).toBe(true);
    expect(fs.readFileSync(path.join(agent.home, 'words-first.txt'), 'utf8')).toBe('先说后做');
  });

  it('the stop button ends the run at the step it reached, and the message says so', { timeout: 180_000 }, async () => {
    const before = provider.requests.length;
    const secondHeld = provider.held();
    provider.script = async (number) => {
      if (number === before + 1) return answerEvents('', [{ name: 'write_text_file', arguments: { path: '~/stop-1.txt', content: '一' } }]);
      await secondHeld;
      return answerEvents('', [{ name: 'write_text_file', arguments: { path: '~/stop-2.txt', content: '二' } }]);
    };
    await page.fill('#chat-input', '在桌面上一直写文件');
    await page.keyboard.press('Enter');
    const message = page.locator('[data-message-id]').last();
    const reply = message.locator('[class*="chat-message-item"]');
    // Step 1 is done and the model is being asked for step 2.
    await expect.poll(() => reply.locator('details.foldsummary > summary').allTextContents(), { timeout: 45_000 }).toEqual([
      expect.stringMatching(/^🔧 第1步 ✅ 写入文本文件/),
    ]);
    await expect.poll(() => provider.requests.length, { timeout: 45_000 }).toBe(before + 2);

    // The header's actions show while the pointer is over the message.
    await reply.hover();
    await page.locator('[data-message-id]').last().locator('[class*="chat-message-header"] [title="停止"]').click();
    await expect.poll(() => reply.textContent(), { timeout: 45_000 }).toContain('已完成 1 步，之后的步骤不再执行。');
    await expect.poll(() => message.locator('[data-stopped-mark]').textContent(), { timeout: 45_000 }).toBe('⏹ 已停止');
    await keepShots(page, 'agent-stopped');
    await expect.poll(() => page.locator('[data-message-id] [class*="chat-message-status"]').count(), { timeout: 45_000 }).toBe(0);
    // The model's request was dropped by the stop; its late answer runs nothing.
    provider.release();
    await expect.poll(() => provider.closedEarly, { timeout: 45_000 }).toBeGreaterThan(0);
    expect(provider.requests).toHaveLength(before + 2);
    expect(fs.existsSync(path.join(agent.home, 'stop-1.txt'))).toBe(true);
    expect(fs.existsSync(path.join(agent.home, 'stop-2.txt'))).toBe(false);
  });
});
