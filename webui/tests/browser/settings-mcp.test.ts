import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openApp, serveStatic, type BrowserSession, type StaticServer } from './harness';
import { RealAgentServer } from './real-agent-server';

// The settings group "MCP服务" against the real server, with our own small MCP server run by Node: a JSON import
// shown and confirmed with its exact command lines, the state and tool count of a running server, and the error
// and log of one that fails at start.

const FAKE_SERVER = path.resolve(__dirname, '../../../server/tests/support/fake_mcp_server.mjs');

describe('settings: MCP服务', () => {
  let web: StaticServer;
  let agent: RealAgentServer;
  let session: BrowserSession;
  let page: Page;

  const group = () => page.locator('#mcp-settings');
  const server = (name: string) => page.locator(`[data-mcp-server="${name}"]`);

  async function openSettings() {
    await page.goto('about:blank');
    await openApp(session, web, '#/settings');
    await page.locator('[data-settings-page]').waitFor();
  }

  /** The switch follows the server's answer, not the click. */
  async function startWithServer(name: string) {
    const box = server(name).getByLabel('随服务启动');
    await box.click();
    await expect.poll(() => box.isChecked()).toBe(true);
  }

  /** The server's state as the open page shows it: the page reads the states again on its own. */
  const status = (name: string) => server(name).getAttribute('data-mcp-status');

  beforeAll(async () => {
    web = await serveStatic();
    agent = await new RealAgentServer(web.url).start();
    session = await launchBrowser({ agentBaseUrl: agent.baseUrl });
    page = session.page;
  });

  afterAll(async () => {
    await session?.close();
    await agent?.stop();
    await web?.close();
  });

  it('imports JSON only after the exact command lines were shown and confirmed; secrets stay masked', async () => {
    await openSettings();
    const json = JSON.stringify({
      mcpServers: {
        fake: { command: 'node', args: [FAKE_SERVER, '--label=page'], env: { API_TOKEN: 'tok-secret-99' } },
        broken: { type: 'stdio', command: 'node', args: [FAKE_SERVER, '--crash-at-start'] },
      },
    });
    await group().getByLabel('导入 JSON').fill(json);

    // Cancelling the dialog saves nothing.
    await group().getByRole('button', { name: '导入 JSON' }).click();
    const dialog = page.locator('[data-mcp-confirm]');
    await expect.poll(() => dialog.textContent()).toContain(`运行命令“node ${FAKE_SERVER} --label=page”`);
    expect(await dialog.textContent()).toContain('环境变量 API_TOKEN=********');
    expect(await dialog.textContent()).not.toContain('tok-secret-99');
    await page.getByRole('button', { name: '取消' }).click();
    await openSettings();
    expect(await server('fake').count()).toBe(0);

    await group().getByLabel('导入 JSON').fill(json);
    await group().getByRole('button', { name: '导入 JSON' }).click();
    await expect.poll(() => dialog.textContent()).toContain('--crash-at-start');
    await page.getByRole('button', { name: '确认' }).click();
    await expect.poll(() => server('fake').getAttribute('data-mcp-status')).toBe('stopped');
    expect(await server('broken').getAttribute('data-mcp-status')).toBe('stopped');
    // Saved and shown again, the secret is only a mask: also in the entry offered for editing.
    await openSettings();
    await server('fake').getByRole('button', { name: '编辑' }).click();
    expect(await group().getByLabel('导入 JSON').inputValue()).toContain('"API_TOKEN": "********"');
    expect(await page.content()).not.toContain('tok-secret-99');
  });

  it('a server started with the server shows as running with its tools and their approval choices', async () => {
    await openSettings();
    await startWithServer('fake');
    await expect.poll(() => status('fake')).toBe('ready');
    const item = page.locator('.list-item', { has: server('fake') });
    expect(await item.locator('.list-item-sub-title').textContent()).toMatch(/运行中 · \d+ 个工具/);

    // The time limit is the server's own setting.
    await server('fake').getByLabel('每次请求的时间限制（秒）').fill('15');
    await server('fake').getByLabel('每次请求的时间限制（秒）').blur();
    await expect
      .poll(async () => {
        await openSettings();
        return server('fake').getByLabel('每次请求的时间限制（秒）').inputValue();
      })
      .toBe('15');

    // Allowed folders follow the path rule: a hidden folder is refused with the reason, 文档 in home is kept.
    const roots = server('fake').getByLabel(/^允许的文件夹/);
    await roots.fill('~/.ssh');
    await server('fake').getByRole('button', { name: '保存文件夹' }).click();
    await expect.poll(() => page.locator('body').textContent()).toContain('不能修改隐藏的文件或目录：“~/.ssh”');
    await roots.fill('~/文档');
    await server('fake').getByRole('button', { name: '保存文件夹' }).click();
    await expect
      .poll(async () => {
        await openSettings();
        return server('fake').getByLabel(/^允许的文件夹/).inputValue();
      })
      .toBe(path.join(agent.home, '文档'));

    // "总是允许" for one tool is kept by the server.
    await server('fake').getByLabel('echo', { exact: true }).selectOption('always');
    await openSettings();
    expect(await server('fake').getByLabel('echo', { exact: true }).inputValue()).toBe('always');
  });

  it('a server that fails at start shows as failed with its error, and its log can be opened', async () => {
    await openSettings();
    await startWithServer('broken');
    await expect.poll(() => status('broken')).toBe('failed');
    const item = page.locator('.list-item', { has: server('broken') });
    expect(await item.locator('.list-item-sub-title').textContent()).toContain('失败 · 0 个工具 · ');
    await server('broken').getByRole('button', { name: '查看日志' }).click();
    await expect.poll(() => server('broken').locator('[data-mcp-note]').textContent()).toContain('fake: failing at start');
    // The other server is not affected.
    expect(await server('fake').getAttribute('data-mcp-status')).toBe('ready');
  });
});
