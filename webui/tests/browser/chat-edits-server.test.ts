import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { BRIDGE_DOUBLE, openChat, seedSession } from './chat-fixture';
import { launchBrowser, serveStatic, type BrowserSession, type StaticServer } from './harness';
import { RealAgentServer } from './real-agent-server';
import { answerEvents, ScriptedToolProvider } from './scripted-provider';

// Regenerating and editing through the real server: the model is never shown a reply the user replaced.
describe('edits of sent messages reach the server', () => {
  let web: StaticServer;
  let agent: RealAgentServer;
  let provider: ScriptedToolProvider;
  let session: BrowserSession;

  beforeAll(async () => {
    web = await serveStatic();
    provider = await new ScriptedToolProvider().start();
    agent = await new RealAgentServer(web.url).start();
    await agent.postApis({ baseurl: provider.baseUrl, apikey: 'sk-page', textmodel: 'page-model', textthink: '0' });
    session = await launchBrowser({ agentBaseUrl: agent.baseUrl });
    await session.context.addInitScript(BRIDGE_DOUBLE);
  });

  afterAll(async () => {
    await session?.close();
    await provider?.close();
    await agent?.stop();
    await web?.close();
  });

  const rows = (page: Page) => page.locator('[data-message-id]');
  /** What the model was sent with the latest request, as one text. */
  const lastSent = () => JSON.stringify(provider.requests.at(-1)?.messages ?? []);

  async function waitForReply(page: Page, count: number, text: string) {
    await expect.poll(() => rows(page).count(), { timeout: 45_000 }).toBe(count);
    await expect.poll(() => rows(page).last().textContent(), { timeout: 45_000 }).toContain(text);
    await expect.poll(() => page.locator('[class*="chat-message-status"]').count(), { timeout: 45_000 }).toBe(0);
  }

  /**
   * Clicks a chip of the message at `index` (from the end when negative) as a pointer does: the chips take
   * pointer events only while their message is hovered, which the move onto the chip itself keeps up.
   */
  async function clickChip(page: Page, index: number, label: string) {
    const row = rows(page).nth(index);
    await row.scrollIntoViewIfNeeded();
    await row.hover();
    await row.locator(`[aria-label="${label}"]`).click({ force: true });
  }

  async function send(page: Page, input: string) {
    await page.fill('#chat-input', input);
    await page.keyboard.press('Enter');
  }

  it('a regenerated reply and an edited turn replace what the model sees', { timeout: 180_000 }, async () => {
    provider.script = async (n) => answerEvents(`第${n}次回答`, []);
    const page = await openChat(session, web, [seedSession('4', [])], { get_mk: '' });
    const first = provider.requests.length + 1;

    await send(page, '问题甲');
    await waitForReply(page, 2, `第${first}次回答`);
    await clickChip(page, -1, '重新生成');
    await waitForReply(page, 2, `第${first + 1}次回答`);

    await send(page, '问题乙');
    await waitForReply(page, 4, `第${first + 2}次回答`);
    const afterRegenerate = lastSent();
    expect(afterRegenerate).toContain(`第${first + 1}次回答`);
    expect(afterRegenerate).not.toContain(`第${first}次回答`);
    expect(afterRegenerate.split('问题甲').length - 1).toBe(1);

    // Editing the first question replaces the whole conversation.
    await clickChip(page, 0, '编辑');
    await expect.poll(() => page.inputValue('#chat-input')).toBe('问题甲');
    await send(page, '问题丙');
    await waitForReply(page, 2, `第${first + 3}次回答`);
    const sent = lastSent();
    expect(sent).toContain('问题丙');
    expect(sent).not.toContain('问题甲');
    expect(sent).not.toContain('问题乙');
  });
});
