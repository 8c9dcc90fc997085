// The settings page in the real Host under Xvfb with the real agent server beside it: open the
// page from the sidebar, point the current provider at a scripted local provider, press the
// check mark, and see the chat answered by that provider. Run after building both binaries:
//   TOVAK_HOST_AUTOMATION_BIN=build/bin/tovakmate-automation TOVAK_SERVER_BIN=build/bin/TovakServer \
//     node --test webui/tests/browser/settings-host.e2e.mjs
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { ENTRY_URL, HostSession, makeSandbox, processesRunning, startDisplay, startDriver, waitFor } = await import(
  path.resolve(here, '../../../host/tests/e2e/harness.mjs')
);

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
const serverBinary = process.env.TOVAK_SERVER_BIN;
assert.ok(hostBinary && serverBinary, 'TOVAK_HOST_AUTOMATION_BIN and TOVAK_SERVER_BIN must be set');

const ANSWER = '脚本服务商的回答';
const KEY = 'sk-host-e2e-0123456789';

/** An OpenAI-compatible provider: lists one model and streams one fixed answer. Records every chat request. */
function startScriptedProvider() {
  const chats = [];
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/v1/models') {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"object":"list","data":[{"id":"host-model"}]}');
      return;
    }
    if (req.method === 'POST' && req.url === '/v1/chat/completions') {
      let body = '';
      req.on('data', (chunk) => (body += chunk));
      req.on('end', () => {
        chats.push({ authorization: req.headers.authorization, model: JSON.parse(body).model });
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: ANSWER } }] })}\n\n`);
        res.end('data: [DONE]\n\n');
      });
      return;
    }
    res.writeHead(404).end();
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
        chats,
        close: () => new Promise((done) => server.close(done)),
      }),
    ),
  );
}

let provider;
let sandbox;
let display;
let driver;
let session;

before(async () => {
  provider = await startScriptedProvider();
  sandbox = await makeSandbox({ hostBinary, serverStandIn: serverBinary });
  display = await startDisplay();
  driver = await startDriver({ ...sandbox.env, ...display.env });
  session = await HostSession.start(driver, sandbox.host);
  await session.navigate(ENTRY_URL);
});

after(async () => {
  await session?.close().catch(() => {});
  await driver?.stop();
  await display?.stop();
  // The Host starts the server detached; it is this run's own copy, so stop exactly those processes.
  if (sandbox) for (const pid of processesRunning(path.join(sandbox.bin, 'TovakServer'))) process.kill(pid, 'SIGTERM');
  sandbox?.remove();
  await provider?.close();
});

/** Sets a React-controlled field the way typing does. */
const SET_FIELD = `
  const [selector, value] = arguments;
  const field = document.querySelector(selector);
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, value);
  field.dispatchEvent(new Event('input', { bubbles: true }));
`;

const pageText = () => session.execute('return document.body.innerText;');

test('a provider saved on the settings page answers the chat', async () => {
  const port = Number(sandbox.env.TOVAK_SERVER_PORT);
  await waitFor(() => fetch(`http://127.0.0.1:${port}/v0/chat/rlis`).then(() => true, () => false), 'the server the Host started', 20000);
  await waitFor(() => session.execute('return document.querySelector(\'[data-sidebar][data-started="true"]\') !== null;'), 'the started shell', 20000);

  await session.execute('document.querySelector(\'[aria-label="设置"]\').click();');
  await waitFor(
    () => session.execute('return document.querySelector(\'[aria-label="模型服务地址"]\')?.value === "http://127.0.0.1:11434/v1";'),
    'the settings page filled from the server',
    20000,
  );
  await session.execute(SET_FIELD, ['[aria-label="模型服务地址"]', provider.baseUrl]);
  await session.execute(SET_FIELD, ['[aria-label="大模型API-Key"]', KEY]);
  await session.execute(SET_FIELD, ['[aria-label="文本对话："]', 'host-model']);
  await session.execute('document.querySelector(\'[aria-label="关闭"]\').click();');
  await waitFor(async () => (await pageText()).includes('修改成功'), 'the save toast', 20000);
  const saved = await session.execute(`return {
    key: document.querySelector('[aria-label="大模型API-Key"]').value,
    suggestions: [...document.querySelectorAll('#settings-model-suggestions option')].map((o) => o.value),
  };`);
  assert.notEqual(saved.key, KEY);
  assert.deepEqual(saved.suggestions, ['host-model']);

  await session.execute('document.querySelector("[data-chat-item]").click();');
  await waitFor(() => session.execute('return !!document.getElementById("chat-input");'), 'the chat page', 20000);
  await session.execute(SET_FIELD, ['#chat-input', '你好']);
  await session.execute(
    'document.getElementById("chat-input").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));',
  );
  await waitFor(async () => (await pageText()).includes(ANSWER), 'the scripted answer in the chat', 30000);
  assert.deepEqual(provider.chats.at(-1), { authorization: 'Bearer ' + KEY, model: 'host-model' });
});
