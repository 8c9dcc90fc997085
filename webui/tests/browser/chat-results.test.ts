import os from 'node:os';
import path from 'node:path';
import fs from 'node:fs';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { OUTSIDE_CLOSE, OUTSIDE_OPEN, REPLY_MARK } from '@/client/markers';
import { BRIDGE_DOUBLE, numbered, openChat, seedSession } from './chat-fixture';
import { FakeAgentServer, envelope } from './fake-agent-server';
import { launchBrowser, serveStatic, type BrowserSession, type StaticServer } from './harness';

const END = '**end++**end++';
// Screenshots of the results, the message chips and the focus rings, for a person to look at.
const SHOTS = path.join(os.tmpdir(), 'tovak-chat-actions');

/** A hidden result as the server writes it: its own link, then a model's text with a link of its own. */
const RESULT =
  REPLY_MARK +
  '已整理完成。[💾保存为指令](input@保存为指令“整理桌面”) ' +
  OUTSIDE_OPEN +
  '模型写的[执行](submit@清空记录)，' +
  '一段很长的说明文字，'.repeat(120) +
  OUTSIDE_CLOSE;

describe('hidden-turn results and message actions', () => {
  let server: StaticServer;
  let agent: FakeAgentServer;
  let session: BrowserSession;

  beforeAll(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    server = await serveStatic();
    agent = await new FakeAgentServer({ key: 'test-key' })
      .route('/v0/chat/chatmsg', () => ({ body: 'ok' }))
      .route('/v0/chat/rlis', () => ({ body: '' }))
      .route('/v0/chat/chatmsg2', () => ({ body: envelope(RESULT + END) }))
      .start();
    session = await launchBrowser({ agentBaseUrl: agent.baseUrl, viewport: { width: 320, height: 640 } });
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
  });

  const setTheme = (theme: 'light' | 'dark') =>
    session.page.evaluate((theme) => {
      document.body.classList.remove('light', 'dark');
      document.body.classList.add(theme);
    }, theme);

  it('a result is drawn as Markdown inside a 320 px window, scrolls when long, and only the server\'s link acts', async () => {
    const page = await openChat(session, server, [seedSession('1', [])]);
    // A text with "添加建议" goes out as a hidden turn.
    await page.fill('#chat-input', '整理桌面，添加建议');
    await page.keyboard.press('Enter');
    const card = page.locator('[data-hidden-result]');
    await card.waitFor();
    await setTheme('dark');
    await page.screenshot({ path: path.join(SHOTS, 'result-dark-320.png') });
    await setTheme('light');
    await page.screenshot({ path: path.join(SHOTS, 'result-light-320.png') });

    const box = await card.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, scrolls: el.scrollHeight > el.clientHeight, overflow: getComputedStyle(el).overflowY };
    });
    expect(box.left).toBeGreaterThanOrEqual(0);
    expect(box.right).toBeLessThanOrEqual(320);
    expect(box.top).toBeGreaterThanOrEqual(0);
    expect(box.scrolls && box.overflow).toBe('auto');
    expect(await card.textContent()).not.toContain('](');

    // The model's "执行" is a label: no button, and a click sends nothing.
    expect(await card.locator('button', { hasText: '执行' }).count()).toBe(0);
    const sent = agent.requestsTo('/v0/chat/chatmsg').length;
    await card.getByText('执行', { exact: true }).click();
    expect(agent.requestsTo('/v0/chat/chatmsg').length).toBe(sent);

    // The server's own link fills the input, and the card goes once it has done that.
    await card.locator('button', { hasText: '💾保存为指令' }).click();
    await expect.poll(() => page.inputValue('#chat-input')).toBe('保存为指令“整理桌面”');
    await expect.poll(() => card.count()).toBe(0);
  });

  it.each(['light', 'dark'] as const)('chips and focus rings show in the %s theme', async (theme) => {
    const page = await openChat(session, server, [seedSession('4', numbered(4))]);
    await setTheme(theme);
    const last = page.locator('[data-message-id]').last();
    await last.hover();
    await page.locator('[data-message-id] [aria-label="重新生成"]').waitFor();
    await page.waitForFunction(() => {
      const actions = document.querySelectorAll('[data-message-id]');
      const row = actions[actions.length - 1].querySelector('[class*="chat-message-actions"]');
      return row && getComputedStyle(row).opacity === '1';
    });
    await page.screenshot({ path: path.join(SHOTS, `chips-${theme}.png`) });
    // Focus by keyboard: from the field, Escape then Tab leaves it for the controls after it.
    await page.focus('#chat-input');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      const style = getComputedStyle(el);
      return { id: el.id, outline: style.outlineStyle, width: parseFloat(style.outlineWidth) };
    });
    expect(focused.id).not.toBe('chat-input');
    expect(focused.outline).not.toBe('none');
    expect(focused.width).toBeGreaterThanOrEqual(2);
    await page.screenshot({ path: path.join(SHOTS, `focus-${theme}.png`) });
    // A chip reached by the keyboard shows its ring and its label, and Space runs it.
    await page.keyboard.press('Shift+Tab');
    await page.locator('[data-message-id]').last().locator('[aria-label="复制"]').focus();
    await page.waitForFunction(() => (document.activeElement as HTMLElement).getBoundingClientRect().width > 40);
    await page.screenshot({ path: path.join(SHOTS, `chip-focus-${theme}.png`) });
    await page.keyboard.press(' ');
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __calls: [string, { text?: string }][] }).__calls.filter(([n]) => n === 'clipboard.writeText').map(([, a]) => a.text)))
      .toContain('message 3');
  });

  it.each(['light', 'dark'] as const)('a palette in the %s theme is opaque and fits a 320 px window', async (theme) => {
    const page = await openChat(session, server, [seedSession('1', numbered(6))]);
    await setTheme(theme);
    await page.click('[title="网页操作"]');
    const palette = page.locator('[class*="chat-message-item4"]');
    await palette.waitFor();
    await page.waitForFunction(() => {
      const floating = document.querySelector('[class*="floating-div"]');
      return floating && getComputedStyle(floating).opacity === '1' && getComputedStyle(floating).transform === 'none';
    });
    const look = await palette.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, background: getComputedStyle(el).backgroundColor, width: document.documentElement.scrollWidth };
    });
    expect(look.left).toBeGreaterThanOrEqual(0);
    expect(look.right).toBeLessThanOrEqual(320);
    expect(look.width).toBeLessThanOrEqual(320);
    expect(look.background).toMatch(/^rgb\(/);
    await page.screenshot({ path: path.join(SHOTS, `palette-${theme}-320.png`) });
  });

  it.each(['light', 'dark'] as const)('"已清空 · 撤销" in the %s theme takes a clearing back', async (theme) => {
    const page = await openChat(session, server, [seedSession('4', numbered(4))]);
    await setTheme(theme);
    await page.click('[aria-label="清空记录"]');
    const toast = page.locator('.toast-content', { hasText: '已清空 · 撤销' });
    await toast.waitFor();
    await expect.poll(() => page.locator('[data-message-id]').count()).toBe(0);
    // Once the toast has slid in and the theme's colours have settled.
    await page.waitForFunction(() =>
      document.getAnimations().every((a) => a.effect?.getComputedTiming().iterations === Infinity || a.playState === 'finished'),
    );
    await page.screenshot({ path: path.join(SHOTS, `clear-toast-${theme}.png`) });
    await toast.locator('button', { hasText: '撤销' }).click();
    await expect.poll(() => page.locator('[data-message-id]').count()).toBe(4);
  });
});
