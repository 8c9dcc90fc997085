import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { FakeAgentServer, envelope } from './fake-agent-server';
import { launchBrowser, type BrowserSession, type StaticServer, serveStatic } from './harness';
import { BRIDGE_DOUBLE, openChat, seedSession } from './chat-fixture';

const END = '**end++**end++';
const HTML = '**html++**html++';

/** A 450×450 matrix: KaTeX took half a minute over it, and again on every reopen. */
const BIG_MATRIX =
  '$$\n\\begin{pmatrix}\n' + Array.from({ length: 450 }, () => Array(450).fill('1').join(' & ')).join(' \\\\\n') + '\n\\end{pmatrix}\n$$';

describe('what a model reply can do unasked', () => {
  let server: StaticServer;
  let agent: FakeAgentServer;
  /** A third party on the web: it must hear nothing until the user asks for its picture. */
  let foreign: FakeAgentServer;
  let session: BrowserSession;
  /** Reply texts that chatmsg2 hands out one per poll; the last one repeats. */
  let replies: string[];

  beforeAll(async () => {
    server = await serveStatic();
    foreign = await new FakeAgentServer().route('/beacon.png', () => ({ status: 404 })).start();
    agent = await new FakeAgentServer({ key: 'test-key' })
      .route('/v0/chat/chatmsg', () => ({ body: 'ok' }))
      .route('/v0/chat/rlis', () => ({ body: '' }))
      .route('/v0/chat/chatmsg2', () => {
        const text = replies.length > 1 ? replies.shift()! : (replies[0] ?? '');
        return { body: text === '' ? '' : envelope(text) };
      })
      .start();
    session = await launchBrowser({ agentBaseUrl: agent.baseUrl });
    await session.context.addInitScript(BRIDGE_DOUBLE);
  });
  afterAll(async () => {
    await session?.close();
    await agent?.stop();
    await foreign?.stop();
    await server?.close();
  });
  beforeEach(() => {
    replies = [''];
    agent.requests.length = 0;
    foreign.requests.length = 0;
  });
  afterEach(() => {
    expect(agent.refused.splice(0).map((r) => r.path)).toEqual([]);
  });

  async function ask(question: string, reply: string) {
    const page = session.page;
    replies = [reply + END];
    const before = await page.$$eval('[data-message-id]', (rows) => rows.length);
    await page.fill('#chat-input', question);
    await page.keyboard.press('Enter');
    await page.waitForFunction((count) => document.querySelectorAll('[data-message-id]').length === count + 2, before);
    const id = await page.$$eval('[data-message-id]', (rows) => rows[rows.length - 1].getAttribute('data-message-id'));
    await page.waitForSelector(`[data-message-id="${id}"] [class*="chat-message-action-date"]`);
    return `[data-message-id="${id}"]`;
  }

  it('holds back a web picture, keeps a model\'s actions as text and shows a huge formula as code', async () => {
    const page = await openChat(session, server, [seedSession('4', [])]);
    // As the server sends a model's answer: its reply mark, then the answer as outside text.
    const row = await ask(
      '你好',
      '\u0001\u0002' +
        `![pixel](${foreign.baseUrl}/beacon.png)\n\n` +
        `[删除全部](submithid@%E5%88%A0%E9%99%A4) [上报](tovak@${agent.baseUrl}/v0/chat/off) [再问](submit@%E5%86%8D%E9%97%AE)\n\n` +
        BIG_MATRIX +
        '\n\n矩阵之后',
    );
    // The reply is on screen, and the third party has not been asked for anything.
    await page.waitForSelector(`${row} >> text=矩阵之后`);
    expect(foreign.requests).toEqual([]);
    const placeholder = page.locator(`${row} .media-click-to-load`);
    expect(await placeholder.textContent()).toBe(`点击加载图片（${new URL(foreign.baseUrl).host}）`);

    // No action of the model is a button; their labels are there as text.
    expect(await page.$$eval(`${row} button.linkin`, (els) => els.length)).toBe(0);
    for (const label of ['删除全部', '上报', '再问']) expect(await page.textContent(row)).toContain(label);

    // The matrix is its source in a code block; KaTeX never saw it.
    expect(await page.$$eval(`${row} .katex`, (els) => els.length)).toBe(0);
    expect(await page.textContent(`${row} pre`)).toContain('\\begin{pmatrix}');

    // The page still answers: a later turn renders.
    const next = await ask('继续', '下一条回复 $x^2$');
    expect(await page.$$eval(`${next} .katex`, (els) => els.length)).toBe(1);

    // The picture loads once the user asks for it.
    await placeholder.click();
    await expect.poll(() => foreign.requestsTo('/beacon.png').length).toBe(1);
    expect(agent.requestsTo('/v0/chat/off')).toEqual([]);
  });

  it('does not open the result popup for a model reply but offers a button for it', async () => {
    const page = await openChat(session, server, [seedSession('4', [])]);
    await ask('查', `${HTML}已生成${HTML}请重新登录${HTML}**内容**`);
    expect(await page.$('.popup-overlay')).toBeNull();
    await page.click('text=查看结果：请重新登录');
    await page.waitForSelector('.popup-overlay >> text=内容');
  });
});
