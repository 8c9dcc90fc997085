// Replies that were arriving when the window closed, in the real Host under Xvfb with the real
// agent server beside it and a provider that streams half an answer and holds the rest until the
// test lets it go. The window is closed the way a window manager's close button does it, and the
// Host is started again in the same folders. Run after building the binaries:
//   TOVAK_HOST_AUTOMATION_BIN=build/bin/tovakmate-automation TOVAK_SERVER_BIN=build/bin/TovakServer \
//   TOVAK_X_CLOSE_WINDOW_BIN=build/cmake/host/tests/e2e/tovak_x_close_window \
//     node --test webui/tests/browser/resume-host.e2e.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { ENTRY_URL, HostSession, isAlive, makeSandbox, processesRunning, startDisplay, startDriver, waitFor } = await import(
  path.resolve(here, '../../../host/tests/e2e/harness.mjs')
);

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
const serverBinary = process.env.TOVAK_SERVER_BIN;
const closeWindowBinary = process.env.TOVAK_X_CLOSE_WINDOW_BIN;
assert.ok(
  hostBinary && serverBinary && closeWindowBinary,
  'TOVAK_HOST_AUTOMATION_BIN, TOVAK_SERVER_BIN and TOVAK_X_CLOSE_WINDOW_BIN must be set',
);

const INTERRUPTED = '回复没有完成：服务在生成过程中停止了，以上是已保存的内容。';
const head = (tag) => `【${tag}】前半段` + '甲乙丙丁戊己庚辛'.repeat(40) + `【${tag}前半完】`;
const tail = (tag) => '后半段' + '子丑寅卯辰巳午未'.repeat(40) + `【${tag}全文完】`;

/**
 * An OpenAI-compatible provider. A chat request that names a tag "RESUME-<tag>" streams the first
 * half of that tag's answer in small pieces, then holds the rest until `release(tag)`; any other
 * request is answered at once.
 */
function startSlowProvider() {
  const gates = new Map();
  const gate = (tag) => {
    if (!gates.has(tag)) {
      let open;
      const opened = new Promise((resolve) => (open = resolve));
      gates.set(tag, { opened, open, asked: false });
    }
    return gates.get(tag);
  };
  const piece = (res, text) => res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] })}\n\n`);
  const pieces = (text) => text.match(/.{1,40}/gsu);
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/v1/models') {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"object":"list","data":[{"id":"slow-model"}]}');
      return;
    }
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
      res.writeHead(404).end();
      return;
    }
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', async () => {
      res.on('error', () => {});
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const tag = /RESUME-(\w+)/.exec(body)?.[1];
      if (tag) {
        const held = gate(tag);
        held.asked = true;
        for (const text of pieces(head(tag))) piece(res, text);
        await held.opened;
        for (const text of pieces(tail(tag))) piece(res, text);
      } else {
        piece(res, '好的');
      }
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
        asked: (tag) => gate(tag).asked,
        release: (tag) => gate(tag).open(),
        close: () => {
          for (const held of gates.values()) held.open();
          server.closeAllConnections();
          return new Promise((done) => server.close(done));
        },
      }),
    ),
  );
}

let provider;
let sandbox;
let display;
/** The running Host: its WebDriver and session. */
let host = null;

const serverPath = () => path.join(sandbox.bin, 'TovakServer');

async function startHost() {
  const driver = await startDriver({ ...sandbox.env, ...display.env });
  const session = await HostSession.start(driver, sandbox.host);
  host = { driver, session };
  await session.navigate(ENTRY_URL);
  await waitFor(() => session.execute('return document.querySelector(\'[data-sidebar][data-started="true"]\') !== null;'), 'the started shell', 20000);
  return session;
}

/** Closes the window as its close button does and waits until the Host has exited. */
async function closeLikeTheUser() {
  const pids = processesRunning(sandbox.host);
  assert.equal(pids.length, 1, 'one Host runs');
  execFileSync(closeWindowBinary, [String(pids[0])], { env: { ...process.env, ...display.env } });
  await waitFor(() => !isAlive(pids[0]), 'the Host to exit', 20000);
  // The WebDriver session ended with the Host.
  await host.driver.stop();
  host = null;
}

/** Sets a React-controlled field the way typing does. */
const SET_FIELD = `
  const [selector, value] = arguments;
  const field = document.querySelector(selector);
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, value);
  field.dispatchEvent(new Event('input', { bubbles: true }));
`;

const session = () => host.session;

/** The stored session of a kind, as the page last wrote it. */
const storedSession = (ctype) =>
  session().execute(
    `return JSON.parse(localStorage.getItem('tovakmate-store')).state.sessions.find((s) => s.ctype === arguments[0]);`,
    [ctype],
  );

async function storedMessage(ctype, id) {
  return (await storedSession(ctype))?.messages.find((m) => m.id === id);
}

/** What the page shows of one message, and whether it shows it receiving. */
const shownMessage = (id) =>
  session().execute(
    `const row = document.querySelector('[data-message-id="' + arguments[0] + '"]');
     return row && { text: row.textContent, receiving: row.querySelector('[class*="chat-message-status"]') !== null };`,
    [id],
  );

/** Opens the chat page of the session at `index` of the chat list. */
async function openChat(index) {
  await session().execute('document.querySelectorAll("[data-chat-item]")[arguments[0]].click();', [index]);
  await waitFor(() => session().execute('return !!document.getElementById("chat-input");'), 'the chat page', 20000);
}

/** Sends `text` in the open chat; resolves with the id of the assistant message the reply fills. */
async function send(ctype, text) {
  const before = (await storedSession(ctype)).messages.length;
  await session().execute(SET_FIELD, ['#chat-input', text]);
  await session().execute(
    'document.getElementById("chat-input").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));',
  );
  const messages = await waitFor(async () => {
    const stored = (await storedSession(ctype)).messages;
    return stored.length === before + 2 && stored;
  }, 'the new messages in storage', 20000);
  return messages.at(-1).id;
}

async function pointAtProvider() {
  await session().execute('document.querySelector(\'[aria-label="设置"]\').click();');
  await waitFor(
    () => session().execute('return document.querySelector(\'[aria-label="模型服务地址"]\')?.value === "http://127.0.0.1:11434/v1";'),
    'the settings page filled from the server',
    20000,
  );
  await session().execute(SET_FIELD, ['[aria-label="模型服务地址"]', provider.baseUrl]);
  await session().execute(SET_FIELD, ['[aria-label="大模型API-Key"]', 'sk-resume-e2e-0123456789']);
  await session().execute(SET_FIELD, ['[aria-label="文本对话："]', 'slow-model']);
  await session().execute('document.querySelector(\'[aria-label="关闭"]\').click();');
  await waitFor(() => session().execute('return document.body.innerText.includes("修改成功");'), 'the save toast', 20000);
}

/** A stored text without the marks that tell the server's own words from what it passes on. */
const plain = (text) => text.replace(/[\u0001\u0002\u0003]/g, '');

/** Waits until the stored message has ended; returns it, its content without marks. */
const ended = (ctype, id, what) =>
  waitFor(async () => {
    const message = await storedMessage(ctype, id);
    return message?.isEnd && { ...message, content: plain(message.content) };
  }, what, 15000);

before(async () => {
  provider = await startSlowProvider();
  sandbox = await makeSandbox({ hostBinary, serverStandIn: serverBinary });
  display = await startDisplay();
  await startHost();
  const port = Number(sandbox.env.TOVAK_SERVER_PORT);
  await waitFor(() => fetch(`http://127.0.0.1:${port}/v0/chat/rlis`).then(() => true, () => false), 'the server the Host started', 20000);
  await pointAtProvider();
});

after(async () => {
  await host?.session.close().catch(() => {});
  await host?.driver.stop();
  await display?.stop();
  // The Host starts the server detached; it is this run's own copy, so stop exactly those processes.
  if (sandbox) for (const pid of processesRunning(serverPath())) process.kill(pid, 'SIGTERM');
  sandbox?.remove();
  await provider?.close();
});

test('a reply closed mid-stream goes on receiving after the restart and ends with its whole text', async () => {
  await openChat(1);
  const id = await send('1', '询问大模型“RESUME-A 写一段话”');
  await waitFor(async () => (await shownMessage(id))?.text.includes('【A前半完】'), 'the first half on the page', 20000);
  await closeLikeTheUser();

  await startHost();
  await openChat(1);
  const resumed = await waitFor(async () => {
    const shown = await shownMessage(id);
    return shown?.text.includes('【A前半完】') && shown;
  }, 'the first half again', 15000);
  assert.equal(resumed.receiving, true, 'the resumed reply shows as receiving');

  provider.release('A');
  const message = await ended('1', id, 'the resumed reply to end');
  assert.ok(message.content.includes(head('A') + tail('A')), message.content);
  await waitFor(async () => {
    const shown = await shownMessage(id);
    return shown.text.includes('【A全文完】') && !shown.receiving;
  }, 'the whole text on the page, no longer receiving');
});

test('a reply cut off by a server killed with the window ends with the text kept and the server\'s note', async () => {
  await openChat(1);
  const id = await send('1', '询问大模型“RESUME-B 写一段话”');
  await waitFor(async () => (await shownMessage(id))?.text.includes('【B前半完】'), 'the first half on the page', 20000);
  await closeLikeTheUser();
  const servers = processesRunning(serverPath());
  assert.equal(servers.length, 1, 'one server runs');
  process.kill(servers[0], 'SIGKILL');
  await waitFor(() => !isAlive(servers[0]), 'the server to die', 10000);

  // The Host starts the server again; it closes the reply it was writing when it died.
  await startHost();
  const message = await ended('1', id, 'the cut-off reply to end');
  assert.ok(message.content.startsWith(head('B')), message.content);
  assert.ok(message.content.includes(INTERRUPTED), message.content);
  assert.ok(!message.content.includes('后半段'), 'nothing of what the provider never sent');
  await openChat(1);
  const shown = await shownMessage(id);
  assert.ok(shown.text.includes(INTERRUPTED) && !shown.receiving, JSON.stringify(shown));
  provider.release('B');
});

test('unfinished replies of two kinds both end after the restart, the one not on screen too', async () => {
  await openChat(0);
  const agentId = await send('4', 'RESUME-C 写一段话');
  await waitFor(() => provider.asked('C'), 'the agent run to ask the provider', 20000);
  await openChat(1);
  const commandId = await send('1', '询问大模型“RESUME-D 写一段话”');
  await waitFor(async () => (await shownMessage(commandId))?.text.includes('【D前半完】'), 'the first half on the page', 20000);
  await closeLikeTheUser();

  await startHost();
  await openChat(1);
  await waitFor(async () => (await shownMessage(commandId))?.receiving, 'the 指令 reply receiving', 15000);
  provider.release('C');
  provider.release('D');
  const [agent, command] = await Promise.all([
    ended('4', agentId, 'the Ai-Agent reply to end'),
    ended('1', commandId, 'the 指令 reply to end'),
  ]);
  assert.ok(agent.content.includes(head('C') + tail('C')), agent.content);
  assert.ok(command.content.includes(head('D') + tail('D')), command.content);
});

test('what the page showed when the window closed is still there after a restart that finds no server', async () => {
  await openChat(1);
  const id = await send('1', '询问大模型“RESUME-E 写一段话”');
  await waitFor(async () => (await shownMessage(id))?.text.includes('【E前半完】'), 'the first half on the page', 20000);
  await closeLikeTheUser();
  const servers = processesRunning(serverPath());
  for (const pid of servers) process.kill(pid, 'SIGKILL');
  await waitFor(() => servers.every((pid) => !isAlive(pid)), 'the server to die', 10000);
  // Without its server beside it the Host has nothing to start.
  fs.renameSync(serverPath(), `${serverPath()}.away`);
  try {
    await startHost();
    await openChat(1);
    await waitFor(async () => (await shownMessage(id))?.text.includes('【E前半完】'), 'the first half on the page again', 15000);
    const message = await storedMessage('1', id);
    assert.ok(plain(message.content).includes('【E前半完】') && !message.isEnd, JSON.stringify(message));
  } finally {
    fs.renameSync(`${serverPath()}.away`, serverPath());
    provider.release('E');
  }
});
