import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { PALETTES, SAMPLE_CIPHERTEXT } from '@/components/chat/palettes';
import { SAMPLE_AGENT_TASK, SAMPLE_DEBUG_AGENT_TASK, type PaletteHeading } from '@/store/chat-kinds';
import { FakeAgentServer, unenvelope } from './fake-agent-server';
import { launchBrowser, type BrowserSession, type StaticServer, serveStatic } from './harness';
import { BRIDGE_DOUBLE, openChat, seedSession } from './chat-fixture';

const PALETTE = '[class*="floating-div"]';
const NEED_FIRST_STEP = '请先执行前置功能！';

/**
 * The command palettes and the header link (by its tooltip) that opens each. The example
 * palettes of kinds "0" and "2" are left to the jsdom page test: the shell's start-up check
 * keeps no session of those kinds, so the page cannot show them here.
 */
const PALETTE_LINKS: [tooltip: string, heading: PaletteHeading][] = [
  ['外部服务', '☁️外部服务'],
  ['网页操作', '🌐网页操作'],
  ['系统操作', '💻系统操作'],
  ['工具', '🧰工具'],
  ['文件搜索', '🔍文件搜索'],
];

describe('command palettes', () => {
  let server: StaticServer;
  let agent: FakeAgentServer;
  let session: BrowserSession;

  beforeAll(async () => {
    server = await serveStatic();
    agent = await new FakeAgentServer()
      .route('/v0/chat/chatmsg', () => ({ body: 'ok' }))
      .route('/v0/chat/chatmsg2', () => ({ body: '' }))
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
    agent.requests.length = 0;
  });
  afterEach(() => {
    const errors = session.consoleErrors.splice(0).filter((e) => !e.startsWith('Failed to load resource'));
    expect(errors).toEqual([]);
  });

  const open = (ctype: string) => openChat(session, server, [seedSession(ctype, [])]);

  async function openPalette(page: Page, tooltip: string, heading: string) {
    await page.click(`.window-header a[title="${tooltip}"]`);
    await page.locator(`${PALETTE} h4`, { hasText: heading }).waitFor();
  }

  const entry = (page: Page, label: string) => page.locator(PALETTE).getByRole('button', { name: label, exact: true });
  const input = (page: Page) => page.inputValue('#chat-input');
  const caret = (page: Page) =>
    page.evaluate(() => {
      const field = document.getElementById('chat-input') as HTMLTextAreaElement;
      return { start: field.selectionStart, end: field.selectionEnd, focused: document.activeElement === field };
    });

  /** Puts a text into the field with the caret where "|" stands, then leaves the field as a click elsewhere would. */
  async function typeWithCaret(page: Page, marked: string) {
    await page.fill('#chat-input', marked.replace('|', ''));
    await page.evaluate((at) => {
      const field = document.getElementById('chat-input') as HTMLTextAreaElement;
      field.setSelectionRange(at, at);
      field.blur();
    }, marked.indexOf('|'));
  }

  it('each header link opens its palette with every entry, group by group', async () => {
    const page = await open('1');
    for (const [tooltip, heading] of PALETTE_LINKS) {
      await openPalette(page, tooltip, heading);
      const groups = await page.$$eval(`${PALETTE} p`, (ps) => ps.map((p) => [...p.querySelectorAll('button')].map((b) => b.textContent)));
      const palette = PALETTES.find((p) => p.heading === heading)!;
      expect(groups, heading).toEqual(palette.groups.map((group) => group.map((e) => e.label)));
    }
  });

  it('a step that cannot start a chain toasts in an empty input; after a visit it joins with "，"', async () => {
    const page = await open('1');
    await openPalette(page, '网页操作', '🌐网页操作');
    await entry(page, '🌻点击').click();
    await page.locator('.toast-content', { hasText: NEED_FIRST_STEP }).waitFor();
    expect(await input(page)).toBe('');

    await entry(page, '🍀访问').click();
    await expect.poll(() => input(page)).toBe('访问“京东”');
    await entry(page, '🌻点击').click();
    await expect.poll(() => input(page)).toBe('访问“京东”，点击“搜索”按钮');
    // An entry that fills the input keeps the palette open: a chain is built from several.
    expect(await page.isVisible(PALETTE)).toBe(true);
  });

  it('"🤖执行Agent任务" fills the whole sample task into an empty input', async () => {
    const page = await open('1');
    await openPalette(page, '外部服务', '☁️外部服务');
    await entry(page, '🤖执行Agent任务').click();
    await expect.poll(() => input(page)).toBe(SAMPLE_AGENT_TASK);
  });

  it.each([
    ['at the end', '访问“京东”|', '访问“京东”，执行Agent任务“整理|”'],
    ['in the middle', '访问“京东”\n|截屏', '访问“京东”\n执行Agent任务“整理|”，截屏'],
  ])('"🤖执行Agent任务" joins an empty task %s and the typing goes between its quotes', async (_, marked, want) => {
    const page = await open('1');
    await openPalette(page, '外部服务', '☁️外部服务');
    await typeWithCaret(page, marked);
    await entry(page, '🤖执行Agent任务').click();
    const between = want.indexOf('整理');
    await expect.poll(() => caret(page)).toEqual({ start: between, end: between, focused: true });
    await page.keyboard.type('整理');
    expect(await input(page)).toBe(want.replace('|', ''));
  });

  it('"🐳查看大模型" sends a turn at once and leaves the input as it was', async () => {
    const page = await open('1');
    await openPalette(page, '外部服务', '☁️外部服务');
    await page.fill('#chat-input', '未发送的草稿');
    await entry(page, '🐳查看大模型').click();
    await expect.poll(() => agent.requestsTo('/v0/chat/chatmsg').map((r) => unenvelope(r.body))).toEqual(['查看大模型']);
    await page.waitForFunction(() => document.querySelector('[data-message-id]')?.textContent?.includes('查看大模型'));
    expect(await input(page)).toBe('未发送的草稿');
    // Sent: the palette makes way for the reply.
    await expect.poll(() => page.locator(PALETTE).count()).toBe(0);
  });

  it('is opaque in both themes and fits a 320 px window', async () => {
    const page = await open('1');
    await page.setViewportSize({ width: 320, height: 640 });
    try {
      for (const theme of ['light', 'dark']) {
        await page.evaluate((theme) => {
          document.body.classList.remove('light', 'dark');
          document.body.classList.add(theme);
        }, theme);
        await openPalette(page, '网页操作', '🌐网页操作');
        const look = await page.locator(`${PALETTE} > *`).first().evaluate((box) => ({
          alpha: (getComputedStyle(box).backgroundColor.match(/rgba?\(([^)]+)\)/)![1].split(',')[3] ?? '1').trim(),
          overflow: box.scrollWidth > box.clientWidth + 1 || box.getBoundingClientRect().right > window.innerWidth,
        }));
        expect(look, theme).toEqual({ alpha: '1', overflow: false });
        await page.click('.window-header a[title="网页操作"]');
        await expect.poll(() => page.locator(PALETTE).count()).toBe(0);
      }
    } finally {
      await page.setViewportSize({ width: 1080, height: 750 });
    }
  });

  it('escaped templates arrive decoded: the request header as a JSON object between two fences, the ciphertext unchanged', async () => {
    const page = await open('1');
    await openPalette(page, '工具', '🧰工具');
    await entry(page, '🎏设置请求头').click();
    await expect.poll(() => input(page)).toMatch(/^设置请求头```\{.*\}```$/);
    const header = await input(page);
    expect(JSON.parse(header.slice('设置请求头```'.length, -3))).toEqual({ 'User-Agent': 'Tovakmate' });

    await page.fill('#chat-input', '');
    await entry(page, '🔓解密内容').click();
    await expect.poll(() => input(page)).toBe('解密```' + SAMPLE_CIPHERTEXT + '```,解密密钥为```tvk```');
  });

  it.each([
    ['执行Agent任务', SAMPLE_AGENT_TASK, '执行Agent任务“'],
    ['调试Agent任务', SAMPLE_DEBUG_AGENT_TASK, '调试模式执行Agent任务“'],
  ])('the Ai-Agent header link "%s" fills its task and selects it between the quotes', async (tooltip, task, opening) => {
    const page = await open('4');
    await page.click(`.window-header a[title="${tooltip}"]`);
    await expect.poll(() => input(page)).toBe(task);
    await expect.poll(() => caret(page)).toEqual({ start: opening.length, end: task.length - 1, focused: true });
    await page.keyboard.type('新任务');
    expect(await input(page)).toBe(opening + '新任务”');
  });
});
