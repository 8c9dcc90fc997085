import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { BRIDGE_DOUBLE, openChat, seedSession, type SeedMessage } from './chat-fixture';
import { FakeAgentServer, saltedHash as mid } from './fake-agent-server';
import { launchBrowser, serveStatic, type BrowserSession, type StaticServer } from './harness';

// With TOVAK_SHOTS_DIR set, the preview and the exported picture are kept there for a person to look at.
const SHOTS = process.env.TOVAK_SHOTS_DIR;

const RICH_REPLY = [
  '## 结果',
  '',
  '| 城市 | 人口 |',
  '|---|---|',
  '| 北京 | 2189 万 |',
  '| 上海 | 2487 万 |',
  '',
  '```python',
  'def area(r):',
  '    return 3.14 * r ** 2',
  '```',
  '',
  '面积公式 $S = \\pi r^2$，以及',
  '',
  '$$',
  '\\int_0^1 x^2\\,dx = \\frac{1}{3}',
  '$$',
].join('\n');

const conversation: SeedMessage[] = [
  { id: 'q1', role: 'user', content: '列一张表，再写段代码\n第二行' },
  { id: 'a1', role: 'assistant', content: RICH_REPLY },
  { id: 'q2', role: 'user', content: '长的回答呢？' },
  { id: 'a2', role: 'assistant', content: '', isFileStored: true },
];
const STORED_TEXT = '这是从会话文件读回的长回答。';

/** A recorded bridge call: its name and arguments. */
type Call = [string, { path?: string; bytes?: number[]; text?: string; defaultPath?: string; filters?: unknown }];

function pngHeight(bytes: number[]): number {
  return ((bytes[20] << 24) | (bytes[21] << 16) | (bytes[22] << 8) | bytes[23]) >>> 0;
}

describe('message actions and export', () => {
  let server: StaticServer;
  let agent: FakeAgentServer;
  let session: BrowserSession;

  beforeAll(async () => {
    if (SHOTS) fs.mkdirSync(SHOTS, { recursive: true });
    server = await serveStatic();
    agent = await new FakeAgentServer({ key: 'test-key' })
      .route('/v0/chat/cl', () => ({ body: '已停止任务' }))
      .route('/v0/chat/rlis', () => ({ body: '' }))
      .start();
    session = await launchBrowser({ agentBaseUrl: agent.baseUrl });
    await session.context.addInitScript(BRIDGE_DOUBLE);
  });
  afterAll(async () => {
    await session?.close();
    await agent?.stop();
    await server?.close();
  });
  afterEach(() => {
    const errors = session.consoleErrors.splice(0).filter((e) => !e.startsWith('Failed to load resource'));
    expect(errors).toEqual([]);
    // Every request carried the request key the Host gave.
    expect(agent.refused.splice(0).map((r) => r.path)).toEqual([]);
  });

  const calls = () => session.page.evaluate(() => (window as unknown as { __calls: Call[] }).__calls);
  const toast = (text: string) => session.page.waitForSelector(`.toast-content >> text=${text}`);

  it('a chip widens from its icon to its full measured width while hovered; copy puts the user text on the clipboard', async () => {
    const page = await openChat(session, server, [seedSession('4', conversation.slice(0, 2))]);
    const chip = page.locator('[data-message-id="q1"] [title="复制"]');
    const vars = () =>
      chip.evaluate((el) => ({
        icon: parseFloat(getComputedStyle(el).getPropertyValue('--icon-width')),
        full: parseFloat(getComputedStyle(el).getPropertyValue('--full-width')),
        width: parseFloat(getComputedStyle(el).width),
      }));
    // The list may still scroll while the reply's lazily loaded parts draw, moving the message away
    // from a pointer put on it once; its chips take the pointer only while it is hovered. A try that
    // finds the chip no longer under the pointer hovers the message where it is now, then the chip.
    await expect
      .poll(async () => {
        if (!(await chip.evaluate((el) => el.matches(':hover')))) {
          await page.hover('[data-message-id="q1"] [class*="chat-message-item"]', { timeout: 5_000 });
          await chip.hover({ timeout: 5_000 });
        }
        const { full, width } = await vars();
        return full > 30 && Math.abs(width - full) < 0.5;
      })
      .toBe(true);
    const { icon, full } = await vars();
    expect(icon).toBeGreaterThan(8);
    expect(icon).toBeLessThan(full);

    await page.mouse.move(5, 5);
    await expect.poll(async () => Math.abs((await vars()).width - icon)).toBeLessThan(0.5);

    await page.hover('[data-message-id="q1"] [class*="chat-message-item"]');
    await chip.click();
    await toast('已写入剪切板');
    expect(await calls()).toContainEqual(['clipboard.writeText', { text: '列一张表，再写段代码\n第二行' }]);
  });

  it('"停止" on a streaming reply sends cl with the salted mid, shows the answer and drops the status line', async () => {
    const page = await openChat(session, server, [
      seedSession('4', [
        { id: 'q1', role: 'user', content: '写一篇长文' },
        { id: 'streaming-reply', role: 'assistant', content: '第一段'.repeat(400), isEnd: false, streaming: true },
      ]),
    ]);
    const row = '[data-message-id="streaming-reply"]';
    await page.waitForSelector(`${row} [class*="chat-message-status"]`);
    // Longer than 1000 characters: a second stop chip stands below the bubble.
    expect(await page.locator(`${row} [title="停止"]`).count()).toBe(2);
    await page.hover(`${row} [class*="chat-message-item"]`);
    await page.locator(`${row} [class*="chat-message-header"] [title="停止"]`).click();
    await toast('已停止任务');
    expect(agent.requestsTo('/v0/chat/cl').map((r) => r.rawQuery)).toEqual([`mid=${mid('streaming-reply')}&mk=test-key`]);
    await page.waitForSelector(`${row} [class*="chat-message-status"]`, { state: 'detached' });
  });

  it('exports selected messages as a PNG: stored texts read back, the picture grows with the selection, a cancel writes nothing', async () => {
    const page = await openChat(session, server, [seedSession('4', conversation)], { read_session_file: STORED_TEXT });
    await page.click('[title="导出聊天记录"]');
    await page.waitForSelector('text=导出记录仅作留存分享使用，无法再次导入');
    await expect.poll(() => page.locator('[data-select-id] input:checked').count()).toBe(4);

    await page.click('text=预览');
    await page.waitForSelector(`[data-preview-id="a2"] >> text=${STORED_TEXT}`);
    await page.waitForSelector('[data-preview-id="a1"] .katex');
    await page.waitForSelector('[data-preview-id="a1"] table');
    if (SHOTS) await page.locator('[class*="image-previewer"]').screenshot({ path: path.join(SHOTS, 'preview.png') });

    const download = async () => {
      const before = (await calls()).length;
      await page.click('text=下载文件');
      // The toast of an earlier download may still be showing, so wait for this download's own write.
      const writeCall = async () => (await calls()).slice(before).find((c) => c[0] === 'fs.writeBinaryFile');
      await expect.poll(writeCall).toBeDefined();
      await toast('内容已下载到您的目录。');
      return (await writeCall())![1];
    };
    await page.evaluate(() => sessionStorage.setItem('savePath', '/chosen/对话.png'));
    const all = await download();
    expect(all.path).toBe('/chosen/对话.png');
    expect(all.bytes!.slice(0, 8)).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    if (SHOTS) fs.writeFileSync(path.join(SHOTS, 'export.png'), Buffer.from(all.bytes!));
    const save = (await calls()).find((c) => c[0] === 'dialog.save')!;
    expect(save[1]).toEqual({
      defaultPath: 'Ai-Agent.png',
      filters: [
        { name: 'PNG Files', extensions: ['png'] },
        { name: 'All Files', extensions: ['*'] },
      ],
    });

    // Only the first question: a shorter picture.
    await page.click('text=选取');
    await page.click('text=清除选中');
    await page.click('[data-select-id="q1"]');
    await page.click('text=预览');
    await expect.poll(() => page.locator('[data-preview-id]').count()).toBe(1);
    const one = await download();
    expect(pngHeight(one.bytes!)).toBeLessThan(pngHeight(all.bytes!));

    await page.evaluate(() => sessionStorage.removeItem('savePath'));
    const before = (await calls()).length;
    await page.click('text=下载文件');
    await toast('下载失败。');
    expect((await calls()).slice(before).map((c) => c[0])).toEqual(['dialog.save']);
  });

  it('the preview shows a long code block whole without its controls, and a picture the chat loaded', async () => {
    const lines = Array.from({ length: 30 }, (_, i) => `print(${i + 1})`);
    const picture = `${server.url}/icons/kind-chat.svg`;
    const reply = ['```python', ...lines, '```', '', `![图](${picture})`].join('\n');
    const page = await openChat(session, server, [seedSession('4', [{ id: 'q1', role: 'user', content: '代码' }, { id: 'a1', role: 'assistant', content: reply }])]);
    await page.click('[data-message-id="a1"] .media-click-to-load');
    await page.waitForSelector(`[data-message-id="a1"] img[src="${picture}"]`);

    await page.click('[title="导出聊天记录"]');
    await page.click('text=预览');
    const preview = page.locator('[data-preview-id="a1"]');
    await preview.locator('code').first().waitFor();
    await expect.poll(() => preview.locator('code').first().textContent()).toContain('print(30)');
    const code = await preview.locator('.code-scroll').first().evaluate((box) => {
      const visible = (el: Element | null) => !!el && getComputedStyle(el).display !== 'none';
      return {
        cut: box.scrollHeight > box.clientHeight + 1,
        controls: [...box.parentElement!.querySelectorAll('button')].some(visible),
      };
    });
    expect(code).toEqual({ cut: false, controls: false });
    expect(await preview.locator(`img[src="${picture}"]`).count()).toBe(1);
    expect(await preview.locator('.media-click-to-load').count()).toBe(0);
    if (SHOTS) await page.locator('[class*="image-previewer"]').screenshot({ path: path.join(SHOTS, 'preview-code.png') });
  });

  it('on a narrow window the preview offers only "下载文件"', async () => {
    await session.page.setViewportSize({ width: 500, height: 750 });
    try {
      const page = await openChat(session, server, [seedSession('4', conversation.slice(0, 2))]);
      await page.click('[title="导出聊天记录"]');
      await page.click('text=预览');
      await page.waitForSelector('text=下载文件');
      expect(await page.locator('text=全部复制').count()).toBe(0);
    } finally {
      await session.page.setViewportSize({ width: 1080, height: 750 });
    }
  });
});
