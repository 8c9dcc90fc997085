import fs from 'node:fs';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, serveStatic, type BrowserSession, type StaticServer } from './harness';
import { buildMarkdownFixture } from './markdown-page';

// Fenced "mermaid" blocks of a reply, drawn by the diagram library the renderer loads on first use.

let fixtureDir: string;
let server: StaticServer;
let session: BrowserSession;
let page: Page;

beforeAll(async () => {
  fixtureDir = await buildMarkdownFixture();
  server = await serveStatic(fixtureDir);
  session = await launchBrowser({ viewport: { width: 1000, height: 700 } });
  page = session.page;
}, 120_000);

afterAll(async () => {
  await session?.close();
  await server?.close();
  if (fixtureDir) fs.rmSync(fixtureDir, { recursive: true, force: true });
});

async function draw(content: string, options: { steaming?: boolean } = {}) {
  await page.evaluate(([text, opts]) => window.fixture.render(text as string, opts as object), [content, options]);
}

const fence = (source: string) => '```mermaid\n' + source + '\n```';

describe('diagrams', () => {
  beforeEach(async () => {
    await page.goto(`${server.url}/index.html`);
  });

  it('draws a finished flowchart as SVG with its labels as text, and shows the source while it arrives', async () => {
    const source = 'graph TD\n  A[开始] --> B{判断}\n  B -->|是| C[结束]';
    await draw(fence(source), { steaming: true });
    await expect.poll(() => page.locator('code').first().textContent()).toContain('graph TD');
    expect(await page.locator('.mermaid-diagram').count()).toBe(0);

    await draw(fence(source));
    await page.locator('.mermaid-diagram svg').waitFor();
    const labels = await page.locator('.mermaid-diagram svg').textContent();
    expect(labels).toContain('开始');
    expect(labels).toContain('结束');
    expect(await page.locator('.mermaid-diagram foreignObject').count()).toBe(0);
  });

  it('shows the source of a text that is not a diagram, and leaves nothing else in the page', async () => {
    // Beside a good diagram: once that one is drawn, the library has loaded and tried both.
    await draw(fence('graph TD\n  A --> (((') + '\n\n' + fence('graph LR\n  X --> Y'));
    await page.locator('.mermaid-diagram svg').waitFor();
    expect(await page.locator('.mermaid-diagram').count()).toBe(1);
    expect(await page.locator('code', { hasText: 'A --> (((' }).count()).toBe(1);
    expect(await page.evaluate(() => document.body.querySelectorAll(':scope > svg, :scope > [id^="dmermaid"]').length)).toBe(0);
  });

  it('runs nothing a hostile diagram carries: no script, handler, link target or HTML label', async () => {
    const hostile = [
      'graph TD',
      '  A["<img src=x onerror=window.pwned=1>"] --> B["<script>window.pwned=2</script>"]',
      '  click A callback "window.pwned=3"',
      '  click B "javascript:window.pwned=4"',
    ].join('\n');
    await draw(fence(hostile));
    await page.locator('.mermaid-diagram svg').waitFor();
    await page.locator('.mermaid-diagram svg .node').first().click().catch(() => {});
    const found = await page.evaluate(() => {
      const svg = document.querySelector('.mermaid-diagram svg')!;
      return {
        pwned: (window as unknown as { pwned?: number }).pwned ?? 0,
        elements: svg.querySelectorAll('img, script, foreignObject').length,
        handlers: [...svg.querySelectorAll('*')].some((el) => [...el.attributes].some((a) => a.name.startsWith('on'))),
        scripted: [...svg.querySelectorAll('a')].some((a) => /javascript:/i.test(a.getAttribute('href') ?? a.getAttribute('xlink:href') ?? '')),
      };
    });
    expect(found).toEqual({ pwned: 0, elements: 0, handlers: false, scripted: false });
  });
});
