import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { envelope, FakeAgentServer } from './fake-agent-server';
import {
  launchBrowser,
  openAppFresh,
  serveStatic,
  waitForShell,
  type BrowserSession,
  type StaticServer,
} from './harness';

const NOTIFY = '**notify++**notify++';

describe('application shell and chat list', () => {
  let server: StaticServer;
  let agent: FakeAgentServer;
  let session: BrowserSession;
  let notice = '';

  beforeAll(async () => {
    server = await serveStatic();
    agent = await new FakeAgentServer().route('/v0/chat/rlis', () => ({ body: notice === '' ? '' : envelope(notice) })).start();
    session = await launchBrowser({ agentBaseUrl: agent.baseUrl });
  });
  afterAll(async () => {
    await session?.close();
    await agent?.stop();
    await server?.close();
  });

  const page = () => session.page;
  const items = () => page().locator('[data-chat-item]');

  /** Opens the app on empty storage at `hash`, in the default window size. */
  async function firstStart(hash = '') {
    await page().setViewportSize({ width: 1080, height: 750 });
    await openAppFresh(session, server, hash);
    await waitForShell(session);
  }

  const selection = async () => (await listState()).map((i) => i.selected);
  const hash = () => page().evaluate(() => location.hash);

  async function listState() {
    return items().evaluateAll((els) =>
      els.map((el) => ({
        ctype: el.getAttribute('data-ctype'),
        selected: el.getAttribute('data-selected') === 'true',
        icon: el.querySelector('img')?.getAttribute('src'),
        title: el.getAttribute('title'),
      })),
    );
  }

  const sidebarWidth = async () => (await page().locator('[data-sidebar]').boundingBox())!.width;
  const storedWidth = () =>
    page().evaluate(() => JSON.parse(localStorage.getItem('app-config') ?? '{"state":{}}').state.sidebarWidth);

  /** Presses the width handle and drags it `dx` pixels to the right, slowly enough not to count as a click. */
  async function dragHandle(dx: number) {
    const box = (await page().locator('[data-sidebar-handle]').boundingBox())!;
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page().mouse.move(x, y);
    await page().mouse.down();
    await page().mouse.move(x + dx, y, { steps: 8 });
    // A press shorter than 300 ms counts as a click: hold on like a user who drags.
    await page().waitForTimeout(350);
    await page().mouse.up();
  }

  it('first start shows Ai-Agent then 指令, the first one marked, in a narrow sidebar', async () => {
    await firstStart();
    expect(await listState()).toEqual([
      { ctype: '4', selected: true, icon: '/icons/kind-robot.svg', title: 'Ai-Agent模块' },
      { ctype: '1', selected: false, icon: '/icons/kind-flow.svg', title: '指令模块' },
    ]);
    expect(await page().evaluate(() => location.hash)).toBe('');
    expect(await sidebarWidth()).toBe(90);
    expect(await page().locator('[data-sidebar]').getByText('Tovak助手').isVisible()).toBe(false);
  });

  it('puts the theme class on the body and its colour into both theme-colour entries', async () => {
    const themeState = () =>
      page().evaluate(() => [
        document.body.className,
        ...Array.from(document.querySelectorAll('meta[name="theme-color"]'), (m) => m.getAttribute('content')),
      ]);
    await firstStart();
    await expect.poll(themeState).toEqual(['light', '#fff', '#fff']);
    await page().evaluate(() =>
      localStorage.setItem('app-config', JSON.stringify({ state: { theme: 'dark' }, version: 3.9 })),
    );
    await page().reload();
    await expect.poll(themeState).toEqual(['dark', '#484848', '#484848']);
  });

  it('dragging the handle 109 px keeps the sidebar narrow, 110 px makes it wide, a click narrows it', async () => {
    await firstStart();
    await dragHandle(109);
    expect(await sidebarWidth()).toBe(90);
    expect(await storedWidth() ?? 90).toBe(90);

    await dragHandle(110);
    await expect.poll(sidebarWidth).toBe(200);
    expect(await storedWidth()).toBe(200);
    await expect.poll(() => page().locator('[data-sidebar]').getByText('Tovak助手').isVisible()).toBe(true);
    expect(await items().first().innerText()).toBe('Ai-Agent');

    await page().locator('[data-sidebar-handle]').click();
    await expect.poll(sidebarWidth).toBe(90);
    expect(await storedWidth()).toBe(90);
  });

  it('a reload on #/settings stays on the settings screen, where no item is marked', async () => {
    await firstStart('#/settings');
    await page().locator('[data-settings-page]').waitFor();
    await page().reload();
    await waitForShell(session);
    await page().locator('[data-settings-page]').waitFor();
    expect(await hash()).toBe('#/settings');
    expect(await selection()).toEqual([false, false]);

    await items().nth(1).click();
    await expect.poll(hash).toBe('#/chat');
    await expect.poll(selection).toEqual([false, true]);
  });

  it('Alt+ArrowDown on the last session selects the first, Ctrl+ArrowUp goes back', async () => {
    await firstStart();
    await items().nth(1).click();
    await expect.poll(selection).toEqual([false, true]);
    await page().keyboard.press('Alt+ArrowDown');
    await expect.poll(selection).toEqual([true, false]);
    await page().keyboard.press('Control+ArrowUp');
    await expect.poll(selection).toEqual([false, true]);
  });

  it('dragging the second item above the first swaps them and keeps the current session marked', async () => {
    await firstStart();
    const first = (await items().nth(0).boundingBox())!;
    const second = (await items().nth(1).boundingBox())!;
    const x = second.x + second.width / 2;
    await page().mouse.move(x, second.y + second.height / 2);
    await page().mouse.down();
    await page().mouse.move(x, second.y + second.height / 2 - 10, { steps: 4 });
    await page().mouse.move(x, first.y + 5, { steps: 10 });
    // The library has taken the drop position once it moves the first item out of the way.
    await expect.poll(() => items().nth(0).evaluate((el) => getComputedStyle(el).transform)).not.toBe('none');
    await page().mouse.up();
    await expect.poll(async () => (await listState()).map((i) => i.ctype)).toEqual(['1', '4']);
    await expect.poll(selection).toEqual([false, true]);
    expect(await hash()).not.toBe('#/chat');
    const stored = await page().evaluate(() => JSON.parse(localStorage.getItem('tovakmate-store')!).state);
    expect(stored.sessions.map((s: { ctype: string }) => s.ctype)).toEqual(['1', '4']);
    expect(stored.currentSessionIndex).toBe(1);
  });

  it('a notice reply opens the Task page with its title and body', async () => {
    notice = `${NOTIFY}今日通知${NOTIFY}请查看 **新的任务**`;
    try {
      await firstStart();
      await page().locator('[data-task-page]').waitFor({ timeout: 10_000 });
    } finally {
      notice = '';
    }
    expect(await hash()).toBe('#/task');
    expect(await page().locator('.window-header-main-title').innerText()).toBe('今日通知');
    expect(await page().locator('[data-task-page] strong').innerText()).toBe('新的任务');
    expect(await page().locator('[data-task-page]').innerText()).toContain('请查看');
    const nowday = await page().evaluate(() => JSON.parse(localStorage.getItem('app-config')!).state.nowday);
    expect(nowday).toBe(new Date().getDate());

    await page().getByRole('button', { name: '关闭' }).click();
    await expect.poll(hash).toBe('#/');
  });
});
