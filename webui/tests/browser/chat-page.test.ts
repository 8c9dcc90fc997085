import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { FakeAgentServer, envelope } from './fake-agent-server';
import { launchBrowser, type BrowserSession, type StaticServer, serveStatic } from './harness';
import { BRIDGE_DOUBLE, MIN, numbered, openChat, seedSession } from './chat-fixture';

const END = '**end++**end++';

describe('chat page', () => {
  let server: StaticServer;
  let agent: FakeAgentServer;
  let session: BrowserSession;
  /** Reply texts that chatmsg2 hands out one per poll; the last one repeats. */
  let replies: string[];

  beforeAll(async () => {
    server = await serveStatic();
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
    await server?.close();
  });
  beforeEach(() => {
    replies = [''];
    agent.requests.length = 0;
  });
  afterEach(() => {
    // Missing static pictures belong to the shell; the page's own failures are what count here.
    const errors = session.consoleErrors.splice(0).filter((e) => !e.startsWith('Failed to load resource'));
    expect(errors).toEqual([]);
    // Every request carried the request key the Host gave.
    expect(agent.refused.splice(0).map((r) => r.path)).toEqual([]);
  });

  const open = (sessions: unknown[], extraAnswers: Record<string, unknown> = {}) => openChat(session, server, sessions, extraAnswers);

  const rowIds = () => session.page.$$eval('[data-message-id]', (els) => els.map((e) => e.getAttribute('data-message-id')));
  const hostCalls = () => session.page.evaluate(() => (window as unknown as { __calls: [string, unknown][] }).__calls);

  it('streams a user turn into the page and ends it with its date line', async () => {
    replies = ['', 'Hello', 'Hello, world', 'Hello, world. Done.' + END];
    const page = await open([seedSession('4', [])]);
    await page.fill('#chat-input', '你好');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.inputValue('#chat-input')).toBe('');
    await page.waitForFunction(() => document.querySelectorAll('[data-message-id]').length === 2);
    const [userId, replyId] = (await rowIds()) as string[];
    expect(await page.textContent(`[data-message-id="${userId}"]`)).toContain('你好');
    await page.waitForFunction(
      (id) => document.querySelector(`[data-message-id="${id}"] .markdown-body`)?.textContent?.includes('Hello, world. Done.'),
      replyId,
    );
    const dateLine = await page.waitForSelector(`[data-message-id="${replyId}"] [class*="chat-message-action-date"]`);
    expect(await dateLine.textContent()).toMatch(/\d/);
    expect(await page.textContent(`[data-message-id="${replyId}"]`)).not.toContain('正在学习…');
    expect(await page.evaluate(() => localStorage.getItem('lastchat_4'))).toBe('你好');
    const sent = agent.requestsTo('/v0/chat/chatmsg');
    expect(sent).toHaveLength(1);
    expect(sent[0].query.get('st')).toBe('4');
  });

  it('renders a streaming reply with "\\n---\\n" in two parts, and in one once ended', async () => {
    replies = ['step one\n---\nstep two'];
    const page = await open([seedSession('1', [])]);
    await page.fill('#chat-input', '查看指令');
    await page.click('text=发送');
    await page.waitForFunction(() => document.querySelectorAll('[data-message-id]').length === 2);
    const replyId = (await rowIds())[1];
    const parts = `[data-message-id="${replyId}"] .markdown-body`;
    await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 2, parts);
    expect(await page.$$eval(parts, (els) => els.map((e) => e.textContent?.trim()))).toEqual(['step one', 'step two']);
    expect(await page.textContent(`[data-message-id="${replyId}"]`)).toContain('正在执行…');

    replies = ['step one\n---\nstep two' + END];
    await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 1, parts);
    expect(await page.textContent(parts)).toContain('step one');
    expect(await page.textContent(parts)).toContain('step two');
  });

  it('"清空记录" empties the list and asks the Host and the server to forget the kind\'s turns', async () => {
    const page = await open([seedSession('1', numbered(3))]);
    await page.waitForFunction(() => document.querySelectorAll('[data-message-id]').length === 3);
    expect(await page.textContent('.window-header-sub-title-tj')).toBe('共 3 条');
    await page.click('[aria-label="清空记录"]');
    await page.waitForFunction(() => document.querySelectorAll('[data-message-id]').length === 0);
    expect(await page.textContent('.window-header-sub-title-tj')).toBe('共 0 条');
    await expect.poll(hostCalls).toContainEqual(['clear_session_dir', { subdir: '1' }]);
    await expect.poll(() => agent.requestsTo('/v0/chat/clearhistory').map((r) => r.query.get('st'))).toEqual(['1']);
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem('tovakmate-store'))) ?? '{}');
    expect(stored.state.sessions[0].messages).toEqual([]);
  });

  it('clicking into the input while an older page is shown returns to the newest page', async () => {
    const page = await open([seedSession('4', numbered(10))]);
    await page.waitForFunction(() => document.querySelectorAll('[data-message-id]').length === 4);
    expect(await rowIds()).toEqual(['m6', 'm7', 'm8', 'm9']);
    await page.click('text=上一页');
    await page.waitForFunction(() => !document.querySelector('[data-message-id="m9"]'));
    await page.locator('text=下一页').waitFor();
    await page.click('#chat-input');
    await page.waitForFunction(() => !!document.querySelector('[data-message-id="m9"]'));
    expect(await rowIds()).toEqual(['m6', 'm7', 'm8', 'm9']);
    // The newest message ends up in view.
    await page.waitForFunction(() => {
      const list = document.getElementById('main-message-box')!;
      return Math.abs(list.scrollHeight - list.scrollTop - list.clientHeight) <= 1;
    });
  });

  it('the same palette link twice closes the palette', async () => {
    const page = await open([seedSession('1', [])]);
    const palette = '[class*="floating-div"]';
    await page.click('a[title="网页操作"]');
    // The palette's frame shows at once; its text once the lazily loaded renderer has drawn it.
    await expect.poll(() => page.textContent(palette)).toContain('🌐网页操作');
    await page.click('a[title="网页操作"]');
    await page.waitForSelector(palette, { state: 'detached' });
  });

  it('a reply silent for more than 30 minutes offers "♻️同步消息", which resumes it', async () => {
    const page = await open([
      seedSession('4', [
        { id: 'u1', role: 'user', content: '整理桌面', age: 40 * MIN },
        { id: 'r1', role: 'assistant', content: 'half of the reply', age: 40 * MIN, isEnd: false, streaming: true },
      ]),
    ]);
    const sync = await page.waitForSelector('[data-message-id="r1"] button:has-text("♻️同步消息")');
    replies = ['half of the reply, and the rest.' + END];
    await sync.click();
    await page.waitForFunction(() =>
      document.querySelector('[data-message-id="r1"] .markdown-body')?.textContent?.includes('and the rest.'),
    );
    await expect.poll(() => page.isVisible('text=♻️同步消息')).toBe(false);
    const polls = agent.requestsTo('/v0/chat/chatmsg2');
    expect(polls.length).toBeGreaterThan(0);
    expect(polls[0].query.get('len')).toBe('0');
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('chat-input');
  });

  it('a stale empty reply shows "🛑错误，运行中断" without a status line', async () => {
    const page = await open([
      seedSession('4', [
        { id: 'u1', role: 'user', content: '你好', age: 15 * MIN },
        { id: 'r1', role: 'assistant', content: '', age: 15 * MIN, isEnd: false, streaming: true },
      ]),
    ]);
    await page.waitForSelector('[data-message-id="r1"] >> text=🛑错误，运行中断');
    expect(await page.textContent('[data-message-id="r1"]')).not.toContain('正在学习…');
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem('tovakmate-store'))) ?? '{}');
    expect(stored.state.sessions[0].messages[1]).toMatchObject({ streaming: false, isError: true, content: '🛑错误，运行中断' });
  });

  it('reads a file-stored message back from the Host and empties its stored copy', async () => {
    const page = await open(
      [seedSession('1', [{ id: 'f1', role: 'assistant', content: 'short copy', isFileStored: true }])],
      { read_session_file: 'The **whole** stored text.' },
    );
    await page.waitForFunction(() => document.querySelector('[data-message-id="f1"]')?.textContent?.includes('The whole stored text.'));
    expect(await hostCalls()).toContainEqual(['read_session_file', { sessionid: 'f1', subdir: '1' }]);
    // The emptied record is written with the next store change, here a new turn.
    await page.fill('#chat-input', 'next');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('[data-message-id]').length === 3);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tovakmate-store') ?? '{}').state.sessions[0].messages[0]);
    expect(stored).toMatchObject({ id: 'f1', isFileStored: true, content: '' });
  });
});
