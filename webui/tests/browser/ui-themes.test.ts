import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { EXPORT_DIR, launchBrowser, type BrowserSession } from './harness';

// Renders the UI kit on the style sheets of the static export, in every theme and system colour scheme.
// Screenshots go to $TMPDIR/tovak-ui-themes for a person to look at.
const SHOTS = path.join(os.tmpdir(), 'tovak-ui-themes');

let kitHtml = '';

async function bundleKitPage(): Promise<string> {
  const result = await build({
    configFile: false,
    logLevel: 'silent',
    mode: 'production',
    oxc: { jsx: { runtime: 'automatic', development: false } },
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      write: false,
      minify: false,
      lib: { entry: path.join(__dirname, 'kit', 'kit-page.tsx'), formats: ['iife'], name: 'kitPage' },
    },
  });
  const outputs = (Array.isArray(result) ? result : [result]) as { output: { type: string; code?: string }[] }[];
  return outputs[0].output.find((o) => o.type === 'chunk')!.code!;
}

function exportedCss(): string {
  const dir = path.join(EXPORT_DIR, '_next', 'static', 'css');
  return fs
    .readdirSync(dir)
    .filter((f) => f.endsWith('.css'))
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8'))
    .join('\n');
}

beforeAll(async () => {
  const script = await bundleKitPage();
  kitHtml = `<!doctype html><html lang="en"><head><meta charset="utf-8"><style>${exportedCss()}</style></head>
<body><div id="root" style="width:100%;height:100%"></div><script>${script.replace(/<\/script>/g, '<\\/script>')}</script></body></html>`;
  fs.mkdirSync(SHOTS, { recursive: true });
});

type Theme = 'light' | 'dark' | 'auto';

async function openKit(session: BrowserSession, theme: Theme) {
  await session.page.setContent(kitHtml);
  await session.page.evaluate((theme) => {
    document.body.classList.remove('light', 'dark');
    if (theme !== 'auto') document.body.classList.add(theme);
  }, theme);
  await session.page.waitForSelector('.list-item', { timeout: 5000 }).catch((error: Error) => {
    throw new Error(`kit page did not render: ${session.consoleErrors.join('; ') || error.message}`);
  });
}

function readLook(session: BrowserSession) {
  return session.page.evaluate(() => {
    const kit = (window as unknown as { kit: { getCSSVar(name: string): string } }).kit;
    const filterOf = (selector: string) => getComputedStyle(document.querySelector(`${selector} > svg`)!).filter;
    return {
      background: getComputedStyle(document.body).backgroundColor,
      text: getComputedStyle(document.body).color,
      listBackground: getComputedStyle(document.querySelector('.list')!).backgroundColor,
      themeColor: kit.getCSSVar('--theme-color'),
      shadow: kit.getCSSVar('--shadow'),
      dimmed: filterOf('#dimmed-icon'),
      kept: filterOf('#kept-icon'),
      primaryIcon: filterOf('.icon-button.primary .icon-button-icon'),
    };
  });
}

const LIGHT = { background: 'rgb(255, 255, 255)', text: 'rgb(48, 48, 48)', listBackground: 'rgb(243, 243, 243)', themeColor: '#fff' };
const DARK = { background: 'rgb(72, 72, 72)', text: 'rgb(187, 187, 187)', listBackground: 'rgb(32, 32, 32)', themeColor: '#484848' };
const DIMMED = 'invert(0.5)';

const cases: [Theme, 'light' | 'dark', typeof LIGHT, boolean][] = [
  ['light', 'light', LIGHT, false],
  ['light', 'dark', LIGHT, true],
  ['dark', 'light', DARK, true],
  ['dark', 'dark', DARK, true],
  ['auto', 'light', LIGHT, false],
  ['auto', 'dark', DARK, true],
];

describe('kit page in every theme and system colour scheme', () => {
  let session: BrowserSession;
  beforeAll(async () => {
    session = await launchBrowser({ viewport: { width: 900, height: 640 } });
  });
  afterAll(async () => {
    await session?.close();
  });

  it.each(cases)('theme %s with the system preferring %s', async (theme, scheme, colours, dimmed) => {
    await session.page.emulateMedia({ colorScheme: scheme });
    await openKit(session, theme);
    const look = await readLook(session);
    expect(look).toMatchObject(colours);
    expect(look.dimmed).toBe(dimmed ? DIMMED : 'none');
    expect(look.kept).toBe('none');
    expect(look.primaryIcon).toBe('none');
    expect(session.consoleErrors).toEqual([]);
    await session.page.screenshot({ path: path.join(SHOTS, `${theme}-on-${scheme}.png`) });
  });

  it('keeps --shadow the same in both themes', async () => {
    await session.page.emulateMedia({ colorScheme: 'light' });
    await openKit(session, 'light');
    const shadows = await session.page.evaluate(() => {
      const kit = (window as unknown as { kit: { getCSSVar(name: string): string } }).kit;
      const light = kit.getCSSVar('--shadow');
      document.body.classList.replace('light', 'dark');
      return [light, kit.getCSSVar('--shadow')];
    });
    expect(shadows[0]).not.toBe('');
    expect(shadows[1]).toBe(shadows[0]);
  });

  it('measures rows of a text field', async () => {
    await openKit(session, 'light');
    const rows = await session.page.evaluate(() => {
      const kit = (window as unknown as { kit: { autoGrowTextArea(f: HTMLTextAreaElement): number } }).kit;
      const field = document.getElementById('measured') as HTMLTextAreaElement;
      const measure = (value: string) => {
        field.value = value;
        return kit.autoGrowTextArea(field);
      };
      const plain = {
        empty: measure(''),
        one: measure('一行'),
        oneWithBreak: measure('一行\n'),
        three: measure('a\nb\nc'),
        wrapped: measure('很长的一行文字'.repeat(12)),
      };
      // Another size and face than the 14 px page font: the count must still be exact.
      field.style.fontSize = '22px';
      field.style.fontFamily = 'serif';
      return { ...plain, manyLarge: measure(Array.from({ length: 30 }, (_, i) => `第${i}行`).join('\n')) };
    });
    expect(rows).toMatchObject({ empty: 1, one: 1, oneWithBreak: 2, three: 3, manyLarge: 30 });
    expect(rows.wrapped).toBeGreaterThan(1);
  });

  it('shows toasts and the confirm dialog, and at 600 px puts dialogs at the bottom', async () => {
    const page = session.page;
    await openKit(session, 'light');
    await page.evaluate(() => {
      const kit = (window as unknown as { kit: { popToast(t: string): void; askConfirm(t: string): Promise<boolean> } }).kit;
      kit.popToast('已写入剪切板');
      void kit.askConfirm('确认清除指令数据？');
    });
    await page.waitForSelector('.modal-mask .modal-container');
    // The toast and the dialog slide in; measure them where they come to rest.
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await page.screenshot({ path: path.join(SHOTS, 'dialog-wide.png') });
    const toastBox = await page.locator('.toast-content').boundingBox();
    expect(toastBox!.y + toastBox!.height).toBeLessThanOrEqual(640 - 0.05 * 640 + 1);

    await page.setViewportSize({ width: 600, height: 640 });
    const narrow = await page.evaluate(() => ({
      maskAlign: getComputedStyle(document.querySelector('.modal-mask')!).alignItems,
      background: getComputedStyle(document.body).backgroundColor,
    }));
    expect(narrow).toEqual({ maskAlign: 'flex-end', background: 'rgb(243, 243, 243)' });
    await page.screenshot({ path: path.join(SHOTS, 'dialog-narrow.png') });
    await page.keyboard.press('Escape');
    expect(await page.locator('.modal-mask').count()).toBe(0);
    expect(session.consoleErrors).toEqual([]);
  });
});
