// A command chain built from palette entries in the real Host under Xvfb, answered by the real
// agent server beside it: "🦊搜索后缀" then "🐜搜索小文件" from "🔍文件搜索" are sent as one
// command, and the rendered reply names the one file in the temporary home that matches both.
// Run after building both binaries:
//   TOVAK_HOST_AUTOMATION_BIN=build/bin/tovakmate-automation TOVAK_SERVER_BIN=build/bin/TovakServer \
//     node --test webui/tests/browser/palettes-host.e2e.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { HOST_ORIGIN, HostSession, makeSandbox, processesRunning, startDisplay, startDriver, waitFor } = await import(
  path.resolve(here, '../../../host/tests/e2e/harness.mjs')
);

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
const serverBinary = process.env.TOVAK_SERVER_BIN;
assert.ok(hostBinary && serverBinary, 'TOVAK_HOST_AUTOMATION_BIN and TOVAK_SERVER_BIN must be set');

let sandbox;
let display;
let driver;
let session;

before(async () => {
  sandbox = await makeSandbox({ hostBinary, serverStandIn: serverBinary });
  display = await startDisplay();
  driver = await startDriver({ ...sandbox.env, ...display.env });
  session = await HostSession.start(driver, sandbox.host);
});

after(async () => {
  await session?.close().catch(() => {});
  await driver?.stop();
  await display?.stop();
  // The Host starts the server detached; it is this run's own copy, so stop exactly those processes.
  if (sandbox) for (const pid of processesRunning(path.join(sandbox.bin, 'TovakServer'))) process.kill(pid, 'SIGTERM');
  sandbox?.remove();
});

/** WebDriver's element click: a real pointer click, as the user's. */
async function click(xpath) {
  const post = (url, body) =>
    fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json; charset=utf-8' }, body: JSON.stringify(body) }).then((r) => r.json());
  const found = await post(`${session.base}/element`, { using: 'xpath', value: xpath });
  assert.ok(found.value && !found.value.error, `${xpath}: ${JSON.stringify(found.value)}`);
  const clicked = await post(`${session.base}/element/${Object.values(found.value)[0]}/click`, {});
  assert.equal(clicked.value, null, JSON.stringify(clicked));
}

const inputValue = () => session.execute('return document.getElementById("chat-input").value;');
const paletteEntry = (label) => `//*[contains(@class, "floating-div")]//button[. = "${label}"]`;

/**
 * Clicks a palette entry once the palette is at rest: it slides in when it opens, and a click
 * aimed at where the entry is while it still moves lands beside it.
 */
async function clickPaletteEntry(label) {
  await waitFor(
    () =>
      session.execute(
        `const palette = document.querySelector('[class*="floating-div"]');
         const entry = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
         return !!palette && !!entry && palette.getAnimations({ subtree: true }).every((a) => a.playState === 'finished');`,
        [paletteEntry(label)],
      ),
    `the palette at rest with "${label}"`,
    20000,
  );
  await click(paletteEntry(label));
}

function commandSession() {
  const now = Date.now();
  return {
    id: 'palette-session-1',
    topic: '指令E2E',
    ctype: '1',
    messages: [],
    lastUpdate: now,
    lastSummarizeIndex: 0,
    odllen: 0,
    mask: { id: 'mask', avatar: '', name: '', model: '', context: [], modelConfig: { historyMessageCount: 6, getinfo: true } },
  };
}

test('a chain of two file-search entries is sent as one command and the reply names the matching file', async () => {
  const home = sandbox.env.HOME;
  fs.mkdirSync(path.join(home, 'notes'));
  fs.writeFileSync(path.join(home, 'notes', '周报.txt'), '本周完成了搜索功能。');
  fs.writeFileSync(path.join(home, 'notes', 'large-log.txt'), 'x'.repeat(64 * 1024));
  fs.writeFileSync(path.join(home, 'notes', 'small-readme.md'), '# readme');

  const port = Number(sandbox.env.TOVAK_SERVER_PORT);
  await session.navigate(`${HOST_ORIGIN}/404.html`);
  await waitFor(() => fetch(`http://127.0.0.1:${port}/v0/chat/rlis`).then(() => true, () => false), 'the server the Host started', 20000);
  await session.execute(`localStorage.setItem('tovakmate-store', arguments[0]);`, [
    JSON.stringify({ state: { sessions: [commandSession()], currentSessionIndex: 0, lastUpdateTime: 0 }, version: 3.1 }),
  ]);
  await session.navigate(`${HOST_ORIGIN}/index.html#/chat`);
  await waitFor(
    () => session.execute('return document.querySelector(".window-header-main-title")?.textContent.startsWith("指令E2E");'),
    'the command chat',
    20000,
  );

  await click('//a[@title="文件搜索"]');
  await clickPaletteEntry('🦊搜索后缀');
  await waitFor(async () => (await inputValue()) === '搜索后缀为“.txt”的文件', 'the first step in the input');
  await clickPaletteEntry('🐜搜索小文件');
  const command = '搜索后缀为“.txt”的文件，文件小于10KB';
  await waitFor(async () => (await inputValue()) === command, 'the chained command in the input');

  await click('//button[contains(., "发送")]');
  const reply = await waitFor(
    () =>
      session.execute(`
        const reply = document.querySelectorAll('[data-message-id]')[1];
        // The date line shows once the reply has ended.
        return reply?.querySelector('[class*="chat-message-action-date"]') ? reply.querySelector('.markdown-body').textContent : '';
      `),
    'the rendered search result',
    30000,
  );
  assert.match(reply, /周报\.txt/);
  assert.doesNotMatch(reply, /large-log|small-readme/);
  assert.equal(await inputValue(), '');
  assert.ok(
    await session.execute('return document.querySelector("[data-message-id]").textContent.includes(arguments[0]);', [command]),
    'the sent command is the user message',
  );
});
