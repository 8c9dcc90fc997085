import fs from 'node:fs';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openApp, serveStatic, type BrowserSession, type StaticServer } from './harness';
import { RealAgentServer } from './real-agent-server';

// The settings page's 知识库 group against the real agent server, on a folder in its temporary HOME.

const FILES = 3000;

/** An OpenAI-compatible embeddings endpoint: every text gets a small vector; the models asked for are kept. */
async function startEmbeddings(): Promise<{ baseUrl: string; models: string[]; close(): Promise<void> }> {
  const models: string[] = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (piece) => (body += piece));
    req.on('end', () => {
      if (req.url !== '/v1/embeddings') return void res.writeHead(404).end();
      const asked = JSON.parse(body) as { model: string; input: string[] };
      models.push(asked.model);
      const data = asked.input.map((text, index) => ({ index, embedding: [text.length % 7, 1, 0.5] }));
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ data }));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    baseUrl: `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1`,
    models,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

describe('settings page: knowledge base', () => {
  let web: StaticServer;
  let agent: RealAgentServer;
  let session: BrowserSession;
  let page: Page;
  let folder: string;
  let embeddings: Awaited<ReturnType<typeof startEmbeddings>>;

  beforeAll(async () => {
    web = await serveStatic();
    embeddings = await startEmbeddings();
    agent = await new RealAgentServer(web.url).start();
    folder = path.join(agent.home, '资料');
    fs.mkdirSync(folder);
    // Enough files that indexing takes a while, one that cannot be read, and a hidden folder.
    for (let i = 0; i < FILES; i++) fs.writeFileSync(path.join(folder, `笔记${i}.txt`), `第${i}篇笔记。长城在北京的北边。\n`);
    fs.writeFileSync(path.join(folder, 'broken.pdf'), '%PDF-1.7\nnot really\n');
    fs.mkdirSync(path.join(agent.home, '.ssh'));
    session = await launchBrowser({ agentBaseUrl: agent.baseUrl });
    page = session.page;
  });

  afterAll(async () => {
    await session?.close();
    await agent?.stop();
    await embeddings?.close();
    await web?.close();
  });

  const item = () => page.locator('.list-item', { has: page.locator(`[data-knowledge-folder="${folder}"]`) });
  const state = () => page.locator(`[data-knowledge-folder="${folder}"]`).getAttribute('data-state');

  it('adds a folder, shows its progress until it is indexed, re-indexes and removes it', async () => {
    await openApp(session, web, '#/settings');
    await page.locator('[data-settings-page]').waitFor();
    await page.getByText('还没有加入文件夹').waitFor();

    // A hidden folder is refused with the path rule's reason, and nothing is added.
    await page.getByLabel('文件夹路径').fill('~/.ssh');
    await page.getByRole('button', { name: '知识库添加' }).click();
    await page.locator('.toast-content', { hasText: '隐藏' }).waitFor();
    await expect(page.getByText('还没有加入文件夹').count()).resolves.toBe(1);

    await page.getByLabel('文件夹路径').fill('~/资料');
    await page.getByRole('button', { name: '知识库添加' }).click();
    // The folder's answer comes before its files are read: a progress bar while it indexes.
    await item().locator('progress').waitFor();
    await expect.poll(state, { timeout: 60_000 }).toBe('ready');
    await expect(item().locator('progress').count()).resolves.toBe(0);
    const summary = item().locator('.list-item-sub-title');
    await expect(summary.textContent()).resolves.toContain(`${FILES} 个文件`);
    await expect(summary.textContent()).resolves.toContain('1 个文件未能读取');
    await expect(item().locator('[data-knowledge-error]').textContent()).resolves.toContain('broken.pdf');

    // Re-indexing reads every file again, with its progress shown.
    await page.getByRole('button', { name: '重新索引' + folder }).click();
    await item().locator('progress').waitFor();
    await expect.poll(state, { timeout: 60_000 }).toBe('ready');

    await page.getByRole('button', { name: '移除' + folder }).click();
    await page.getByText('还没有加入文件夹').waitFor();
    // Nothing on disk was touched.
    expect(fs.readdirSync(folder).length).toBe(FILES + 1);
  });

  it('picks an embedding model: the passages get vectors in the background, with their progress', async () => {
    await agent.postApis({ name: '测试服务商' });
    await agent.postApis({ baseurl: embeddings.baseUrl, apikey: 'sk-embed', textmodel: 'chat-model', textthink: '0' });
    const small = path.join(agent.home, '小');
    fs.mkdirSync(small);
    for (let i = 0; i < 20; i++) fs.writeFileSync(path.join(small, `${i}.md`), `# 第${i}篇\n\n内容${i}。`);
    await openApp(session, web, '#/settings');
    await page.locator('[data-settings-page]').waitFor();
    await expect(page.locator('[data-knowledge-embedding]').textContent()).resolves.toContain('只按关键词搜索');
    await page.getByLabel('文件夹路径').fill('~/小');
    await page.getByRole('button', { name: '知识库添加' }).click();
    await page.locator(`[data-knowledge-folder="${small}"][data-state="ready"]`).waitFor();

    await page.getByLabel('嵌入模型', { exact: true }).fill('embed-x');
    await page.getByRole('button', { name: '嵌入模型保存' }).click();
    await page.locator('.toast-content', { hasText: '正在后台为文件生成向量' }).waitFor();
    await expect.poll(() => page.locator('[data-knowledge-embedding]').textContent()).toBe('已生成向量：20/20');
    expect(embeddings.models.length).toBeGreaterThan(0);
    expect(new Set(embeddings.models)).toEqual(new Set(['embed-x']));
    await expect(page.getByLabel('嵌入模型', { exact: true }).inputValue()).resolves.toBe('embed-x');
  });
});
