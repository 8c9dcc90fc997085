import os from 'node:os';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { BRIDGE_DOUBLE, openChat, seedSession } from './chat-fixture';
import { launchBrowser, openApp, serveStatic, type BrowserSession, type StaticServer } from './harness';
import { RealAgentServer } from './real-agent-server';
import { answerEvents, ScriptedToolProvider } from './scripted-provider';

// The user's whole path with an MCP server against the real server: the mcpServers JSON pasted in the 指令 chat,
// its exact command line confirmed, its state and tools listed, an Agent run calling one of its tools after asking,
// and that call in the settings page's call log.

const FAKE_SERVER = path.resolve(__dirname, '../../../server/tests/support/fake_mcp_server.mjs');

describe('MCP servers from the chat to an Agent run', () => {
  let web: StaticServer;
  let agent: RealAgentServer;
  let provider: ScriptedToolProvider;
  let session: BrowserSession;
  let page: Page;

  const newest = () => page.locator('[data-message-id]').last();
  const lastId = () => page.$$eval('[data-message-id]', (rows) => rows.at(-1)?.getAttribute('data-message-id') ?? null);
  const streaming = () => page.locator('[data-message-id] [class*="chat-message-status"]').count();

  /** The newest reply's text once it contains `expected` and has ended. */
  async function replyContaining(expected: string, timeout = 30_000): Promise<string> {
    const body = newest().locator('.markdown-body');
    await expect.poll(async () => (await body.textContent()) ?? '', { timeout }).toContain(expected);
    await expect.poll(streaming, { timeout }).toBe(0);
    return (await body.textContent()) ?? '';
  }

  async function send(text: string, expected: string): Promise<string> {
    const before = await lastId();
    await page.fill('#chat-input', text);
    await page.keyboard.press('Enter');
    await expect.poll(lastId).not.toBe(before);
    return replyContaining(expected);
  }

  async function confirmNewest(expected: string, timeout?: number): Promise<string> {
    const before = await lastId();
    await newest().getByRole('button', { name: '✅确认执行', exact: true }).click();
    await expect.poll(lastId).not.toBe(before);
    return replyContaining(expected, timeout);
  }

  beforeAll(async () => {
    web = await serveStatic();
    provider = await new ScriptedToolProvider().start();
    agent = await new RealAgentServer(web.url).start();
    await agent.postApis({ baseurl: provider.baseUrl, apikey: 'sk-page', textmodel: 'tool-model', textthink: '0' });
    session = await launchBrowser({ agentBaseUrl: agent.baseUrl });
    await session.context.addInitScript(BRIDGE_DOUBLE);
  });

  afterAll(async () => {
    await session?.close();
    await provider?.close();
    await agent?.stop();
    await web?.close();
  });

  it('a pasted server starts only after its exact command line was confirmed, then shows its state and tools', { timeout: 120_000 }, async () => {
    page = await openChat(session, web, [seedSession('1', [])], { get_mk: '' });
    const json = JSON.stringify({ mcpServers: { fake: { command: 'node', args: [FAKE_SERVER, '--label=chat'] } } });
    const held = await send(`添加MCP服务\`\`\`${json}\`\`\``, '确认执行');
    expect(held).toContain(`运行命令“node ${FAKE_SERVER} --label=chat”`);
    // Nothing is saved, let alone started, before the click.
    expect(await send('查看MCP工具', 'MCP工具')).not.toContain('fake');

    // The confirmation is the newest-but-one message now: the listing came after it.
    const before = await lastId();
    await page.locator('[data-message-id]').nth(-3).getByRole('button', { name: '✅确认执行', exact: true }).click();
    await expect.poll(lastId).not.toBe(before);
    await replyContaining('fake');

    const listed = await send('查看MCP工具', 'echo');
    expect(listed).toMatch(/fake\s*运行中，\d+ 个工具/);
    expect(listed).toContain('echo from chat');
    expect(listed).toContain('structured');
  });

  it('an Agent run calls the tool after the user confirmed it with its arguments shown, and the call is logged', { timeout: 180_000 }, async () => {
    const start = provider.requests.length;
    provider.script = async (number) => {
      if (number === start + 1) return answerEvents('', [{ name: 'fake__echo', arguments: { text: '来自Agent' } }]);
      return answerEvents('工具回答了。', []);
    };
    page = await openChat(session, web, [seedSession('4', [])], { get_mk: '' });
    const paused = await send('执行Agent任务“用MCP工具回声一句话”', '等待确认');
    expect(paused).toContain('来自Agent');
    const offered = (provider.requests[start].tools ?? []) as { function: { name: string } }[];
    expect(offered.map((tool) => tool.function.name)).toContain('fake__echo');

    await confirmNewest('工具回答了。', 60_000);
    // The tool's own answer went back to the model as the step's result.
    expect(provider.requests.at(-1)?.messages.at(-1)).toMatchObject({ role: 'tool', content: expect.stringContaining('chat: 来自Agent') });

    await page.goto('about:blank');
    await openApp(session, web, '#/settings');
    const calls = page.locator('[data-mcp-calls]');
    await expect.poll(() => calls.locator('[data-mcp-call="fake/echo"] [data-mcp-call-outcome]').allTextContents()).toContain('完成');
    await calls.getByLabel('只看这个服务的调用').selectOption('fake');
    await expect.poll(() => calls.locator('[data-mcp-call]').count()).toBeGreaterThan(0);
    expect(await calls.locator('[data-mcp-call]:not([data-mcp-call^="fake/"])').count()).toBe(0);
  });

  it('the call log fits a 320 px window and takes the text colour of either theme', async () => {
    await page.setViewportSize({ width: 320, height: 640 });
    const row = page.locator('[data-mcp-call="fake/echo"]').first();
    for (const [theme, text] of [
      ['light', 'rgb(48, 48, 48)'],
      ['dark', 'rgb(187, 187, 187)'],
    ] as const) {
      await page.evaluate((theme) => {
        document.body.classList.remove('light', 'dark');
        document.body.classList.add(theme);
      }, theme);
      await row.scrollIntoViewIfNeeded();
      expect(await row.evaluate((el) => getComputedStyle(el).color), theme).toBe(text);
      const overflow = await page
        .locator('[data-mcp-calls]')
        .evaluate((log) => [log, ...log.querySelectorAll('li')].some((el) => el.scrollWidth > el.clientWidth + 1));
      expect(overflow, theme).toBe(false);
      const box = (await row.boundingBox())!;
      expect(box.x + box.width, theme).toBeLessThanOrEqual(320);
      await page.screenshot({ path: path.join(os.tmpdir(), `tovak-mcp-calls-${theme}.png`) });
    }
  });
});
