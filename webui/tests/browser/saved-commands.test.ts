import fs from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { BRIDGE_DOUBLE, openChat, seedSession } from './chat-fixture';
import { launchBrowser, serveStatic, type BrowserSession, type StaticServer } from './harness';
import { RealAgentServer } from './real-agent-server';

// Saved commands and scheduled tasks as the real server lists them, driven through their action links.
describe('saved commands and tasks', () => {
  let web: StaticServer;
  let agent: RealAgentServer;
  let session: BrowserSession;
  let page: Page;

  /** The text of the newest reply once it contains `expected` and has ended (a new turn waits for that). */
  async function replyContaining(expected: string): Promise<string> {
    const newest = page.locator('[data-message-id] .markdown-body').last();
    await expect.poll(async () => (await newest.textContent()) ?? '').toContain(expected);
    await expect.poll(() => page.locator('[data-message-id] [class*="chat-message-status"]').count()).toBe(0);
    return (await newest.textContent()) ?? '';
  }

  // The list shows a window of the latest messages, so a new turn shows as a new last id, not a longer list.
  const lastId = () =>
    page.$$eval('[data-message-id]', (rows) => rows.at(-1)?.getAttribute('data-message-id') ?? null);

  async function send(text: string, expected: string): Promise<string> {
    const before = await lastId();
    await page.fill('#chat-input', text);
    await page.keyboard.press('Enter');
    await expect.poll(lastId).not.toBe(before);
    return replyContaining(expected);
  }

  /** Clicks the newest reply's first action button with this label; the turn it sends becomes the last message. */
  async function clickAction(label: string) {
    const before = await lastId();
    await page.locator('[data-message-id]').last().getByRole('button', { name: label, exact: true }).first().click();
    await expect.poll(lastId).not.toBe(before);
  }

  beforeAll(async () => {
    web = await serveStatic();
    agent = await new RealAgentServer(web.url).start();
    fs.mkdirSync(path.join(agent.home, 'notes'), { recursive: true });
    fs.writeFileSync(path.join(agent.home, 'notes', '周报.md'), '# 周报\n');
    session = await launchBrowser({ agentBaseUrl: agent.baseUrl });
    await session.context.addInitScript(BRIDGE_DOUBLE);
    // The server outside the Host accepts the empty request key.
    page = await openChat(session, web, [seedSession('1', [])], { get_mk: '' });
  });

  afterAll(async () => {
    await session?.close();
    await agent?.stop();
    await web?.close();
  });

  it('"查看指令" lists a saved chain whose run link runs it', async () => {
    await send('保存指令“找周报”：搜索后缀为“.md”的文件', '已保存');
    const listed = await send('查看指令', '找周报');
    expect(listed).toContain('搜索后缀为“.md”的文件');
    await clickAction('▶执行');
    await replyContaining('周报.md');
  });

  it('"查看任务" lists a scheduled chain; its links pause, resume and run it now', async () => {
    await send('每30分钟执行：执行指令“找周报”', '下次执行');
    await send('查看任务', '每30分钟');
    await clickAction('⏸暂停');
    await replyContaining('已暂停任务#1');

    await send('查看任务', '已暂停');
    await clickAction('▶恢复');
    await replyContaining('已恢复任务#1');

    await send('查看任务', '每30分钟');
    await clickAction('▶立即执行');
    await replyContaining('周报.md');
  });
});
