import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import type { AddressInfo } from 'node:net';
import type { Page, Request } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { unenvelope } from './fake-agent-server';
import { AGENT_BASE, launchBrowser, openApp, serveStatic, type BrowserSession, type StaticServer } from './harness';
import { RealAgentServer, freePort } from './real-agent-server';

// The settings page against the real agent server (temporary HOME, its own port).

const SHOTS = path.join(os.tmpdir(), 'tovak-settings-page');

/**
 * An OpenAI-compatible provider that only lists its models, under "/v1" and "/v2"; the key "bad-key" is
 * refused. It keeps the Authorization header of every request.
 */
async function startModelList(): Promise<{ baseUrl: string; keys: string[]; close(): Promise<void> }> {
  const keys: string[] = [];
  const server = http.createServer((req, res) => {
    keys.push(req.headers.authorization ?? '');
    if (req.url !== '/v1/models' && req.url !== '/v2/models') {
      res.writeHead(404).end();
      return;
    }
    if (req.headers.authorization === 'Bearer bad-key') {
      res.writeHead(401, { 'Content-Type': 'application/json' }).end('{"error":{"message":"bad key"}}');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"object":"list","data":[{"id":"model-a"},{"id":"model-b"}]}');
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    baseUrl: `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1`,
    keys,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

interface SentRequest {
  method: string;
  path: string;
  query: URLSearchParams;
  body: Buffer | null;
}

describe('settings page', () => {
  let web: StaticServer;
  let agent: RealAgentServer;
  let models: Awaited<ReturnType<typeof startModelList>>;
  let session: BrowserSession;
  let page: Page;
  let sent: SentRequest[];

  const record = (request: Request) => {
    if (!request.url().startsWith(AGENT_BASE)) return;
    const url = new URL(request.url());
    sent.push({ method: request.method(), path: url.pathname, query: url.searchParams, body: request.postDataBuffer() });
  };
  const sentTo = (endpoint: string, method = 'POST') => sent.filter((r) => r.path === '/v0/chat/' + endpoint && r.method === method);
  const toasts = () => page.locator('.toast-content');
  const row = (title: string) =>
    page.locator('.list-item', { has: page.locator('.list-item-title > div:first-child', { hasText: new RegExp('^' + title) }) });

  async function openSettings() {
    // A fresh load each time: the page state is rebuilt only when the page opens.
    await page.goto('about:blank');
    await openApp(session, web, '#/settings');
    await page.locator('[data-settings-page]').waitFor();
  }

  /** Waits for a request that the page sends after `action`; requests leave the page in order. */
  async function requestAfter(endpoint: string, action: () => Promise<unknown>) {
    const seen = page.waitForRequest((r) => r.url().includes('/v0/chat/' + endpoint));
    await action();
    return seen;
  }

  beforeAll(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    web = await serveStatic();
    models = await startModelList();
    agent = await new RealAgentServer(web.url).start();
    session = await launchBrowser({ agentBaseUrl: agent.baseUrl });
    page = session.page;
    page.on('request', record);
  });

  afterAll(async () => {
    await session?.close();
    await agent?.stop();
    await models?.close();
    await web?.close();
  });

  beforeEach(async () => {
    sent = [];
  });

  it('opens with the server stopped: waiting texts, the local provider, no toast', async () => {
    await page.route(`${AGENT_BASE}/**`, (route) => route.abort('connectionrefused'));
    const failed: string[] = [];
    const onFailed = (r: Request) => failed.push(new URL(r.url()).pathname);
    page.on('requestfailed', onFailed);
    try {
      await openSettings();
      await expect.poll(() => failed.filter((p) => p === '/v0/chat/learnc' || p === '/v0/chat/apis').length).toBe(2);
      await expect(page.locator('.window-header-main-title').textContent()).resolves.toBe('设置');
      await expect(row('当前版本：').locator('.list-item-title > div:first-child').textContent()).resolves.toBe('当前版本：v0.0.0');
      await expect(row('用户数据').locator('.list-item-sub-title').textContent()).resolves.toBe('正在检查...');
      await expect(page.getByLabel('模型服务商', { exact: true }).inputValue()).resolves.toBe('本地大模型');
      await expect(page.getByLabel('模型服务地址').inputValue()).resolves.toBe('');
      expect(await toasts().count()).toBe(0);
    } finally {
      page.off('requestfailed', onFailed);
      await page.unroute(`${AGENT_BASE}/**`);
    }
  });

  it('choosing another provider sends only its name and refills the form', async () => {
    await agent.postApis({ name: '测试服务商' });
    await agent.postApis({ baseurl: 'http://127.0.0.1:9/v1', textmodel: 'm-one', imagemodel: 'img-one', textthink: '0' });
    await agent.postApis({ name: '本地大模型' });
    await openSettings();
    await expect.poll(() => page.getByLabel('模型服务地址').inputValue()).toBe('http://127.0.0.1:11434/v1');

    const request = await requestAfter('apis', () => page.getByLabel('模型服务商', { exact: true }).selectOption('测试服务商'));
    expect(JSON.parse(unenvelope(request.postDataBuffer()!))).toEqual({ name: '测试服务商' });
    await expect.poll(() => page.getByLabel('模型服务地址').inputValue()).toBe('http://127.0.0.1:9/v1');
    await expect(page.getByLabel('文本对话：', { exact: true }).inputValue()).resolves.toBe('m-one');
    await expect(page.getByLabel('图片生成：', { exact: true }).inputValue()).resolves.toBe('img-one');
    await expect(page.getByLabel('文本对话：思考：').isChecked()).resolves.toBe(false);
    await toasts().filter({ hasText: '修改成功' }).first().waitFor();

    // A new provider is made by naming it.
    await page.getByLabel('模型服务商', { exact: true }).selectOption({ label: '＋ 新建模型服务商…' });
    await page.getByLabel('模型服务商名称').fill('新服务商');
    const created = await requestAfter('apis', () => page.getByLabel('模型服务商名称').press('Enter'));
    expect(JSON.parse(unenvelope(created.postDataBuffer()!))).toEqual({ name: '新服务商' });
    await expect.poll(() => page.getByLabel('模型服务商', { exact: true }).inputValue()).toBe('新服务商');
    await expect(page.getByLabel('模型服务地址').inputValue()).resolves.toBe('');
  });

  it('the check mark saves the whole form once, tries the provider and never shows the key', async () => {
    await agent.postApis({ name: '试连服务商' });
    await openSettings();
    await expect.poll(() => page.getByLabel('模型服务商', { exact: true }).inputValue()).toBe('试连服务商');
    const closed = `http://127.0.0.1:${await freePort()}/v1`;
    const save = () => page.getByRole('button', { name: '关闭' }).click();

    // An address where nothing listens: saved, then a second toast says why the try failed.
    await page.getByLabel('模型服务地址').fill(closed);
    const request = await requestAfter('apis', save);
    expect(Object.keys(JSON.parse(unenvelope(request.postDataBuffer()!))).sort()).toEqual(
      ['apikey', 'baseurl', 'imagemodel', 'imginfomodel', 'imginfothink', 'textmodel', 'textthink', 'voicemodel', 'voicetype'],
    );
    await toasts().filter({ hasText: '修改成功' }).first().waitFor();
    await toasts().filter({ hasText: '无法连接 ' + closed }).waitFor();

    // No edit since: pressing again sends nothing before the next request the page makes.
    const before = sentTo('apis').length;
    await save();
    await requestAfter('check', () => page.getByRole('button', { name: '检查更新' }).click());
    expect(sentTo('apis').length).toBe(before);

    await page.getByLabel('模型服务地址').fill(models.baseUrl);
    await page.getByLabel('大模型API-Key').fill('bad-key');
    await requestAfter('apis', save);
    await toasts().filter({ hasText: 'API-Key 无效' }).waitFor();

    const key = 'sk-settings-0123456789-secret';
    await page.getByLabel('大模型API-Key').fill(key);
    await requestAfter('apis', save);
    await expect.poll(() => page.locator('#settings-model-suggestions option').evaluateAll((o) => o.map((e) => (e as HTMLOptionElement).value))).toEqual(['model-a', 'model-b']);
    const shown = await page.getByLabel('大模型API-Key').inputValue();
    expect(shown).not.toContain('0123456789');
    expect(shown).not.toBe('');

    // The mask goes back with the next save; moving the address of a provider with a stored key needs the key
    // typed again, so the stored key never follows an address change: the provider only ever sees real keys.
    await page.getByLabel('文本对话：', { exact: true }).fill('model-a');
    await page.getByLabel('模型服务地址').fill(models.baseUrl.replace(/\/v1$/, '/v2'));
    const resave = await requestAfter('apis', save);
    expect(JSON.parse(unenvelope(resave.postDataBuffer()!)).apikey).toBe(shown);
    await toasts().filter({ hasText: '请重新填写 API 密钥' }).waitFor();
    expect(models.keys).toHaveLength(2);
    await page.getByLabel('大模型API-Key').fill(key);
    await requestAfter('apis', save);
    await expect.poll(() => toasts().filter({ hasText: '修改成功' }).count()).toBeGreaterThan(0);
    await expect.poll(() => models.keys.length).toBe(3);
    expect(models.keys).toEqual(['Bearer bad-key', 'Bearer ' + key, 'Bearer ' + key]);
  });

  it('a borrowed model strikes "思考：" through and locks its switch; a borrowed voice model empties the voices', async () => {
    await openSettings();
    await expect.poll(() => page.getByLabel('音色').locator('option').count()).toBeGreaterThan(1);
    await page.getByLabel('文本对话：', { exact: true }).fill('{{deepseek}}');
    const label = page.locator('label', { has: page.getByLabel('文本对话：思考：') }).locator('span');
    await expect(label.evaluate((e) => getComputedStyle(e).textDecorationLine)).resolves.toBe('line-through');
    await expect(page.getByLabel('文本对话：思考：').isDisabled()).resolves.toBe(true);
    await expect(page.getByLabel('文本对话：思考：').isChecked()).resolves.toBe(false);
    await expect(page.getByLabel('图片理解：思考：').isDisabled()).resolves.toBe(false);

    await page.getByLabel('语音生成：', { exact: true }).fill('{{阿里云百炼}}');
    await expect(page.getByLabel('音色').isDisabled()).resolves.toBe(true);
    await expect(page.getByLabel('音色').inputValue()).resolves.toBe('');
  });

  it('choosing a voice keeps it shown and goes with the next save', async () => {
    await openSettings();
    await expect.poll(() => page.getByLabel('音色').locator('option').count()).toBeGreaterThan(2);
    const third = await page.getByLabel('音色').locator('option').nth(2).getAttribute('value');
    await page.getByLabel('音色').selectOption(third!);
    await expect(page.getByLabel('音色').locator('option').first().getAttribute('value')).resolves.toBe(third);
    const request = await requestAfter('apis', () => page.getByRole('button', { name: '关闭' }).click());
    expect(JSON.parse(unenvelope(request.postDataBuffer()!)).voicetype).toBe(third);
    await toasts().filter({ hasText: '修改成功' }).first().waitFor();
  });

  it('autostart on and off writes and removes the XDG autostart entry', async () => {
    await openSettings();
    const box = page.getByLabel('开机自启动');
    // The box follows the server's answer, not the click.
    await box.click();
    await toasts().filter({ hasText: '开启开机自启' }).waitFor();
    expect(agent.autostartEntries()).toHaveLength(1);
    await expect(box.isChecked()).resolves.toBe(true);

    await box.click();
    await toasts().filter({ hasText: '关闭开机自启' }).waitFor();
    expect(agent.autostartEntries()).toHaveLength(0);
    await expect(box.isChecked()).resolves.toBe(false);
  });

  it('export, clear and import bring the records back; a file that is no backup is never sent', async () => {
    expect(await agent.turn('record-1', '上个月12号我买了3个橙子，花费了9元钱。', '2')).toContain('已记录');
    await openSettings();
    await expect.poll(() => row('用户数据').locator('.list-item-sub-title').textContent()).toMatch(/^指令和记录数据：\d+ KB$/);

    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: '用户数据导出' }).click()]);
    expect(download.suggestedFilename()).toMatch(/^Backup-.+\.dat$/);
    const backup = path.join(agent.home, 'backup.dat');
    await download.saveAs(backup);
    expect(fs.readFileSync(backup).subarray(0, 8).toString()).toBe('TOVAKBAK');

    // Cancelling the question sends nothing.
    await page.getByRole('button', { name: '记录信息' }).click();
    await page.getByRole('button', { name: '取消' }).click();
    await requestAfter('check', () => page.getByRole('button', { name: '检查更新' }).click());
    expect(sentTo('dellearnfile')).toHaveLength(0);

    await page.getByRole('button', { name: '记录信息' }).click();
    const clear = await requestAfter('dellearnfile', () => page.getByRole('button', { name: '确认' }).click());
    expect(new URL(clear.url()).searchParams.get('t')).toBe('2');
    await toasts().filter({ hasText: '清除成功' }).waitFor();
    await expect(row('用户数据').locator('.list-item-sub-title').textContent()).resolves.toBe('指令和记录数据，暂无数据');
    expect(await agent.turn('list-1', '记录列表', '2')).not.toContain('橙子');

    const notBackup = path.join(agent.home, 'notes.dat');
    fs.writeFileSync(notBackup, 'x'.repeat(2048));
    const refusing = page.waitForEvent('filechooser');
    await page.getByRole('button', { name: '用户数据导入' }).click();
    await (await refusing).setFiles(notBackup);
    await toasts().filter({ hasText: '导入失败' }).waitFor();
    expect(sentTo('setlearnfile')).toHaveLength(0);

    const chooser = page.waitForEvent('filechooser');
    await page.getByRole('button', { name: '用户数据导入' }).click();
    await (await chooser).setFiles(backup);
    await toasts().filter({ hasText: '导入成功' }).waitFor();
    const kb = Math.floor(fs.statSync(backup).size / 1024 + 1);
    await expect(row('用户数据').locator('.list-item-sub-title').textContent()).resolves.toBe(`指令和记录数据：${kb} KB`);
    expect(await agent.turn('list-2', '记录列表', '2')).toContain('橙子');
  });

  describe('in the app, the backup goes through the Host\'s save dialog', () => {
    /** A page with a Host bridge double whose get_mk answers `mk`; it records the dialog and the writes. */
    async function openInApp(mk: string) {
      const appPage = await session.context.newPage();
      await appPage.addInitScript((mk) => {
        const saves: { dialog?: string; file?: string; head?: number[] }[] = [];
        Object.assign(window, { __saves: saves });
        window.__TOVAK__ = {
          invoke: async (name: string) => (name === 'get_mk' ? mk : null),
          dialog: {
            save: async (options: { defaultPath?: string }) => (saves.push({ dialog: options.defaultPath }), '/tmp/picked.dat'),
          },
          fs: {
            writeTextFile: async () => {},
            writeBinaryFile: async (file: string, bytes: Uint8Array | number[]) => void saves.push({ file, head: Array.from(bytes).slice(0, 8) }),
          },
          clipboard: { writeText: async () => {} },
        };
      }, mk);
      await appPage.goto(`${web.url}/index.html#/settings`);
      return appPage;
    }
    const saves = (appPage: Page) => appPage.evaluate(() => (window as unknown as { __saves: unknown[] }).__saves);

    it('a refused export is never saved', async () => {
      // A wrong request key makes the server refuse the export with an error text.
      const appPage = await openInApp('wrong-key');
      try {
        const refused = appPage.waitForResponse((r) => r.url().includes('/v0/chat/learnfile'));
        await appPage.getByRole('button', { name: '用户数据导出' }).click();
        expect((await refused).status()).not.toBe(200);
        await appPage.locator('.toast-content', { hasText: '导出失败' }).waitFor();
        await expect(saves(appPage)).resolves.toEqual([]);
      } finally {
        await appPage.close();
      }
    });

    it('an accepted export is written where the dialog says, under a file name without "/" or ":"', async () => {
      // This server accepts the empty key of a page outside the real Host.
      const appPage = await openInApp('');
      try {
        await appPage.getByRole('button', { name: '用户数据导出' }).click();
        await expect.poll(() => saves(appPage)).toHaveLength(2);
        const [dialog, write] = (await saves(appPage)) as { dialog?: string; file?: string; head?: number[] }[];
        expect(dialog.dialog).toMatch(/^Backup-[^/:]+\.dat$/);
        expect(write).toEqual({ file: '/tmp/picked.dat', head: [...Buffer.from('TOVAKBAK')] });
      } finally {
        await appPage.close();
      }
    });
  });

  it('a newer version in the local update manifest shows with its link, and goes away with the manifest', async () => {
    const manifest = path.join(agent.home, 'data', 'tovak-server', 'update-manifest.json');
    const versionRow = row('当前版本：');
    const subTitle = () => versionRow.locator('.list-item-sub-title').textContent();
    fs.writeFileSync(manifest, JSON.stringify({ version: '99.1.0', url: 'https://example.invalid/tovak/99.1.0' }));
    try {
      await openSettings();
      await requestAfter('check', () => page.getByRole('button', { name: '检查更新' }).click());
      await expect.poll(subTitle).toBe('发现新版本：99.1.0');
      const link = versionRow.getByRole('link', { name: '更新' });
      await expect(link.getAttribute('href')).resolves.toBe('https://example.invalid/tovak/99.1.0');
      await expect(versionRow.getByRole('button', { name: '检查更新' }).count()).resolves.toBe(0);
    } finally {
      fs.rmSync(manifest, { force: true });
    }

    // The newer version is remembered across a reload, the address is not: the check button comes back.
    await openSettings();
    await expect.poll(subTitle).toBe('发现新版本：99.1.0');
    await requestAfter('check', () => versionRow.getByRole('button', { name: '检查更新' }).click());
    await expect.poll(subTitle).toBe('已是最新版本');
    await expect(versionRow.getByRole('link').count()).resolves.toBe(0);
  });

  it('a provider made from a known service starts with its address and first model', async () => {
    await openSettings();
    await page.getByLabel('模型服务商', { exact: true }).selectOption({ label: '＋ 新建模型服务商…' });
    await page.getByLabel('预设').selectOption('DeepSeek');
    await expect(page.getByLabel('模型服务商名称').inputValue()).resolves.toBe('DeepSeek');
    await page.getByLabel('模型服务商名称').fill('我的DeepSeek');
    await expect(page.locator('[aria-label="最大化"]').count()).resolves.toBe(0);
    const created = await requestAfter('apis', () => page.getByRole('button', { name: '确认' }).click());
    expect(JSON.parse(unenvelope(created.postDataBuffer()!))).toEqual({ name: '我的DeepSeek' });
    await expect.poll(() => page.getByLabel('模型服务地址').inputValue()).toBe('https://api.deepseek.com/v1');
    await expect(page.getByLabel('文本对话：', { exact: true }).inputValue()).resolves.toBe('deepseek-chat');
    // Nothing is saved until the user has typed the key and pressed the check mark.
    const saved = await requestAfter('apis', async () => {
      await page.getByLabel('大模型API-Key').fill('sk-preset');
      await page.getByRole('button', { name: '关闭' }).click();
    });
    expect(JSON.parse(unenvelope(saved.postDataBuffer()!))).toMatchObject({ baseurl: 'https://api.deepseek.com/v1', textmodel: 'deepseek-chat' });
  });

  it('toasts in a row stand apart, and the fields show their whole placeholders', async () => {
    await agent.postApis({ name: '两条提示' });
    await openSettings();
    await expect.poll(() => page.getByLabel('模型服务商', { exact: true }).inputValue()).toBe('两条提示');
    // Saved, then a second toast says why the try failed (the test provider refuses this key at once).
    await page.getByLabel('模型服务地址').fill(models.baseUrl);
    await page.getByLabel('大模型API-Key').fill('bad-key');
    await requestAfter('apis', () => page.getByRole('button', { name: '关闭' }).click());
    const saved = toasts().filter({ hasText: '修改成功' }).first();
    const failed = toasts().filter({ hasText: 'API-Key 无效' }).first();
    await saved.waitFor();
    await failed.waitFor();
    const [first, second] = [(await saved.boundingBox())!, (await failed.boundingBox())!];
    expect(first.y + first.height <= second.y || second.y + second.height <= first.y).toBe(true);

    for (const label of ['文本对话：', '图片理解：', '语音生成：', '图片生成：', '文件夹路径', '嵌入模型']) {
      const field = page.getByLabel(label, { exact: true });
      await field.fill('');
      const fits = await field.evaluate((input: HTMLInputElement) => {
        const style = getComputedStyle(input);
        const probe = document.createElement('span');
        probe.style.font = style.font;
        probe.style.whiteSpace = 'pre';
        probe.textContent = input.placeholder;
        document.body.appendChild(probe);
        const needed = probe.getBoundingClientRect().width;
        probe.remove();
        return needed <= input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      });
      expect(fits, label).toBe(true);
    }
  });

  it('the theme can follow the system', async () => {
    await openSettings();
    await page.getByLabel('主题').selectOption('dark');
    await expect.poll(() => page.evaluate(() => document.body.className)).toContain('dark');
    await page.getByLabel('主题').selectOption({ label: '跟随系统' });
    await expect.poll(() => page.evaluate(() => document.body.classList.contains('dark') || document.body.classList.contains('light'))).toBe(false);
    await page.emulateMedia({ colorScheme: 'dark' });
    try {
      await expect.poll(() => page.evaluate(() => getComputedStyle(document.body).getPropertyValue('--white').trim())).toBe('#202020');
    } finally {
      await page.emulateMedia({ colorScheme: null });
      await page.getByLabel('主题').selectOption('light');
    }
  });

  it('font size and family apply to the chat at once', async () => {
    await openSettings();
    await page.getByLabel('字体大小').fill('20');
    await page.getByLabel('对话字体').fill('serif');
    await expect(row('字体大小').locator('span').first().textContent()).resolves.toBe('20px');
    await page.evaluate(() => (location.hash = '#/chat'));
    const input = page.locator('textarea').first();
    await input.waitFor();
    await input.fill('字体测试');
    await input.press('Enter');
    const text = page.getByText('字体测试', { exact: true }).first();
    await expect.poll(() => text.evaluate((e) => getComputedStyle(e).fontSize)).toBe('20px');
    await expect(text.evaluate((e) => getComputedStyle(e).fontFamily)).resolves.toBe('serif');
  });

  it('shows the page in both themes', async () => {
    for (const theme of ['light', 'dark'] as const) {
      await openSettings();
      await page.getByLabel('主题').selectOption(theme);
      await expect.poll(() => page.evaluate(() => document.body.className)).toContain(theme);
      await expect.poll(() => page.getByLabel('模型服务地址').inputValue()).not.toBe('');
      await page.screenshot({ path: path.join(SHOTS, `settings-${theme}.png`) });
      await page.getByRole('button', { name: '重置' }).scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(SHOTS, `settings-${theme}-end.png`) });
    }
  });

  it('reset forgets everything the page keeps and starts as on a first start', async () => {
    await openSettings();
    await page.getByLabel('主题').selectOption('dark');
    await page.evaluate(() => {
      document.cookie = 'tovak-test=1; path=/';
      sessionStorage.setItem('left-over', '1');
    });
    await page.getByRole('button', { name: '重置' }).click();
    const reloaded = page.waitForEvent('load');
    await page.getByRole('button', { name: '确认' }).click();
    await reloaded;
    await page.locator('[data-settings-page]').waitFor();
    const state = await page.evaluate(() => ({
      config: localStorage.getItem('app-config'),
      session: sessionStorage.getItem('left-over'),
      cookie: document.cookie,
      light: document.body.classList.contains('light'),
    }));
    expect(state).toEqual({ config: null, session: null, cookie: '', light: true });
  });
});
