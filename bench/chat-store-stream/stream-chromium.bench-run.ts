// @vitest-environment node
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { it } from 'vitest';
import { build } from 'vite';
import { launchBrowser, serveStatic } from '@/tests/browser/harness';
import { protocolEnv } from '../../webui/protocol-env.mjs';
import { MiB, type StreamFigures } from './stream-core';
import { startReplyServer } from './stream-server';

const webui = path.resolve(import.meta.dirname, '../../webui');

/** Bundles the store and the benchmark into a page. */
async function buildPage(): Promise<string> {
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'chat-store-stream-'));
  await build({
    configFile: false,
    logLevel: 'warn',
    root: webui,
    resolve: { alias: { '@': webui } },
    define: {
      'process.env.NODE_ENV': '"production"',
      'process.env.TOVAK_REQUEST_SALT': JSON.stringify(protocolEnv.TOVAK_REQUEST_SALT),
      'process.env.TOVAK_FIXED_REQUEST_ID': JSON.stringify(protocolEnv.TOVAK_FIXED_REQUEST_ID),
    },
    build: {
      outDir,
      emptyOutDir: true,
      minify: true,
      lib: { entry: path.join(import.meta.dirname, 'browser-entry.ts'), formats: ['es'], fileName: () => 'bench.js' },
    },
  });
  fs.writeFileSync(path.join(outDir, 'index.html'), '<!doctype html><meta charset="utf-8"><script type="module" src="bench.js"></script>');
  return outDir;
}

it('Chromium: chat store writes while a 100 000-character reply streams', { timeout: 1_800_000 }, async () => {
  const progress = (text: string) => process.stderr.write(`[chromium bench] ${text}\n`);
  const dir = await buildPage();
  progress('page built');
  const pages = await serveStatic(dir);
  const server = await startReplyServer();
  const browser = await launchBrowser();
  try {
    const page = browser.page;
    await page.goto(`${pages.url}/index.html`);
    page.on('console', (m) => progress(`page: ${m.text()}`));
    await page.waitForFunction(() => typeof window.runStream === 'function');
    progress('page ready');
    const version = await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0]);
    const rows: StreamFigures[] = [];
    for (const bytes of [1 * MiB, 8 * MiB]) {
      const run = () => page.evaluate(([base, size]) => window.runStream(base as string, size as number), [server.baseUrl, bytes]);
      await run(); // warm-up
      progress(`warmed up at ${bytes / MiB} MiB`);
      rows.push(await run());
      progress(`measured at ${bytes / MiB} MiB`);
    }
    console.log(`\nheadless ${version}`);
    console.table(rows);
    console.log(`BENCH_RESULT ${JSON.stringify({ bench: 'chat-store-stream', rows })}`);
  } finally {
    await browser.close();
    await server.stop();
    await pages.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
