import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openApp, serveStatic, type BrowserSession, type StaticServer } from './harness';

describe('entry document', () => {
  let server: StaticServer;
  let session: BrowserSession;

  beforeAll(async () => {
    server = await serveStatic();
    session = await launchBrowser();
  });
  afterAll(async () => {
    await session?.close();
    await server?.close();
  });

  it('carries the title, description, theme colours and client configuration', async () => {
    await openApp(session, server);
    const page = session.page;
    expect(await page.title()).toBe('Chat');
    expect(await page.getAttribute('html', 'lang')).toBe('en');
    expect(await page.getAttribute('meta[name="description"]', 'content')).toBe('Your personal Chat Bot.');
    expect(await page.getAttribute('meta[name="viewport"]', 'content')).toBe(
      'width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no',
    );
    const themeColors = await page.$$eval('meta[name="theme-color"]', (els) =>
      els.map((e) => [e.getAttribute('media'), e.getAttribute('content')]),
    );
    expect(themeColors).toEqual([
      ['(prefers-color-scheme: light)', '#fafafa'],
      ['(prefers-color-scheme: dark)', '#151515'],
    ]);
    const config = JSON.parse((await page.getAttribute('meta[name="config"]', 'content')) ?? '{}');
    expect(config).toEqual({
      version: 'v1.0.0',
      commitDate: 'unknown',
      commitHash: 'unknown',
      buildMode: 'export',
      isApp: true,
    });
  });
});
