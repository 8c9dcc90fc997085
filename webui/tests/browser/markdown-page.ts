import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { build } from 'vite';

const WEBUI_DIR = path.resolve(__dirname, '../..');

/**
 * Bundles the renderer's test page (markdown-fixture/) into a temporary folder
 * that `serveStatic` can serve; returns the folder.
 */
export async function buildMarkdownFixture(): Promise<string> {
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovak-markdown-fixture-'));
  await build({
    configFile: false,
    root: path.join(__dirname, 'markdown-fixture'),
    base: './',
    logLevel: 'warn',
    oxc: { jsx: { runtime: 'automatic' } },
    resolve: { alias: { '@': WEBUI_DIR } },
    build: { outDir, emptyOutDir: true, minify: false, reportCompressedSize: false },
  });
  return outDir;
}
