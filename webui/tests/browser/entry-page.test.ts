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
    // The shell rewrites the theme colours once it runs, so read the document as served;
    // DOMParser runs none of its scripts.
    const served = await (await fetch(`${server.url}/index.html`)).text();
    await session.page.goto(`${server.url}/404.html`);
    const head = await session.page.evaluate((html) => {
      const doc = new DOMParser().parseFromString(html, 'text/html');
      const meta = (name: string) => doc.querySelector(`meta[name="${name}"]`)?.getAttribute('content');
      return {
        title: doc.title,
        lang: doc.documentElement.getAttribute('lang'),
        description: meta('description'),
        viewport: meta('viewport'),
        config: meta('config'),
        themeColors: [...doc.querySelectorAll('meta[name="theme-color"]')].map((e) => [
          e.getAttribute('media'),
          e.getAttribute('content'),
        ]),
      };
    }, served);
    expect(head.title).toBe('Chat');
    expect(head.lang).toBe('en');
    expect(head.description).toBe('Your personal Chat Bot.');
    expect(head.viewport).toBe('width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no');
    expect(head.themeColors).toEqual([
      ['(prefers-color-scheme: light)', '#fafafa'],
      ['(prefers-color-scheme: dark)', '#151515'],
    ]);
    expect(JSON.parse(head.config ?? '{}')).toEqual({
      version: 'v1.0.0',
      commitDate: 'unknown',
      commitHash: 'unknown',
      buildMode: 'export',
      isApp: true,
    });
  });

  it('starts the app without page errors', async () => {
    const pageErrors: string[] = [];
    session.page.on('pageerror', (err) => pageErrors.push(String(err)));
    await openApp(session, server);
    await session.page.waitForSelector('#app-body', { timeout: 30_000 });
    expect(pageErrors).toEqual([]);
  });
});
