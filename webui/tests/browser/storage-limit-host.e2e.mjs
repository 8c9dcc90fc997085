// The web view's own local storage limit in the real Host under Xvfb: a chat store filled close to
// it takes a reply that does not fit and more turns after it; after a restart every message is
// there, each text in the store or, where it was moved, in its session file. Run after building
// the Host's automation binary:
//   TOVAK_HOST_AUTOMATION_BIN=build/bin/tovakmate-automation node --test webui/tests/browser/storage-limit-host.e2e.mjs
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { HOST_ORIGIN, HostSession, freePort, makeSandbox, startDisplay, startDriver, waitFor } = await import(
  path.resolve(here, '../../../host/tests/e2e/harness.mjs')
);

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
assert.ok(hostBinary, 'TOVAK_HOST_AUTOMATION_BIN must name the Host automation binary');

const END_MARKER = '**end++**end++';
const LIMIT_BYTES = 5 * 1024 * 1024;
/** The seeded store stays below the share of the limit at which the page starts moving texts on its own. */
const SEED_BYTES = 4.3 * 1024 * 1024;

/** The agent server's envelope: 64 key bytes, then the UTF-8 text XORed with them. */
function envelope(text) {
  const key = randomBytes(64);
  const payload = Buffer.from(text, 'utf8');
  const out = Buffer.alloc(64 + payload.length);
  key.copy(out);
  for (let i = 0; i < payload.length; i++) out[64 + i] = payload[i] ^ key[i % 64];
  return out;
}

/**
 * A stand-in agent server: every chat request is accepted; the first poll of a reply hands out the
 * whole text without the end marker (a reply still arriving), the next one the text with it.
 */
function startAgent(port) {
  const polls = new Map();
  const agent = {
    replies: [],
    server: http.createServer(async (req, res) => {
      for await (const _ of req);
      const url = new URL(req.url, 'http://127.0.0.1');
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.setHeader('Content-Type', 'text/plain; charset=utf-8');
      if (url.pathname === '/v0/chat/chatmsg') {
        polls.set(url.searchParams.get('mid'), { text: agent.replies.shift(), polls: 0 });
        res.end('ok');
      } else if (url.pathname === '/v0/chat/chatmsg2') {
        const reply = polls.get(url.searchParams.get('mid'));
        if (!reply) return res.end('');
        reply.polls += 1;
        res.end(envelope(reply.polls === 1 ? reply.text : reply.text + END_MARKER));
      } else {
        res.end('');
      }
    }),
  };
  return new Promise((resolve) => agent.server.listen(port, '127.0.0.1', () => resolve(agent)));
}

const seedText = (i) => `第${i}条消息：` + '本地存储里保存的对话文本。'.repeat(110) + `（完）${i}`;
const seedId = (i) => 'seed' + String(i).padStart(17, '0');
const replyText = (turn, chars) => `第${turn}轮回复：` + '回复的正文，'.repeat(Math.ceil(chars / 6)).slice(0, chars) + `（第${turn}轮完）`;

let sandbox;
let display;
let driver;
let agent;
let session;

before(async () => {
  const serverPort = await freePort();
  agent = await startAgent(serverPort);
  sandbox = await makeSandbox({ hostBinary, serverPort });
  display = await startDisplay();
  driver = await startDriver({ ...sandbox.env, ...display.env });
  session = await HostSession.start(driver, sandbox.host);
});

after(async () => {
  await session?.close().catch(() => {});
  await driver?.stop();
  await display?.stop();
  agent?.server.closeAllConnections();
  agent?.server.close();
  sandbox?.remove();
});

/** Writes `count` seeded messages as the Ai-Agent session from a page of the app's origin that runs no app code. */
async function seedStore(count) {
  await session.navigate(`${HOST_ORIGIN}/404.html`);
  return session.execute(
    `const [count, texts] = arguments;
     const now = Date.now();
     const messages = texts.map((content, i) => ({
       id: 'seed' + String(i).padStart(17, '0'), role: i % 2 ? 'assistant' : 'user', content,
       date: new Date(now).toLocaleString(), updatad: now - (count - i) * 1000, isEnd: true, isFileStored: false,
     }));
     const mask = { id: 'mask', avatar: '', name: 'Ai-Agent', model: 'Ai-Agent', context: [], modelConfig: { historyMessageCount: 4, getinfo: true } };
     const sessions = [
       { id: 'limit-session-4', topic: 'Ai-Agent', ctype: '4', messages, lastUpdate: now, lastSummarizeIndex: 0, odllen: count, mask },
       { id: 'limit-session-1', topic: '指令', ctype: '1', messages: [], lastUpdate: now, lastSummarizeIndex: 0, odllen: 0, mask: { ...mask, name: '指令', model: '指令' } },
     ];
     const text = JSON.stringify({ state: { sessions, currentSessionIndex: 0, lastUpdateTime: 0 }, version: 3.1 });
     localStorage.clear();
     localStorage.setItem('tovakmate-store', text);
     return ('tovakmate-store'.length + text.length) * 2;`,
    [count, Array.from({ length: count }, (_, i) => seedText(i))],
  );
}

async function openChat() {
  await session.navigate(`${HOST_ORIGIN}/index.html#/chat`);
  await waitFor(() => session.execute('return !!document.getElementById("chat-input");'), 'the chat page', 30000);
}

const storedMessages = () =>
  session.execute(
    `const state = JSON.parse(localStorage.getItem('tovakmate-store')).state;
     return state.sessions.find((s) => s.ctype === '4').messages.map((m) => ({ id: m.id, role: m.role, chars: m.content.length, isEnd: m.isEnd, isFileStored: m.isFileStored }));`,
  );

/** Sends `text` from the chat input and waits until its reply has ended in local storage. */
async function turn(text, reply) {
  agent.replies.push(reply);
  const before = (await storedMessages()).length;
  await session.execute(
    `const field = document.getElementById('chat-input');
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, arguments[0]);
     field.dispatchEvent(new Event('input', { bubbles: true }));
     field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`,
    [text],
  );
  await waitFor(
    async () => {
      const messages = await storedMessages();
      const last = messages.at(-1);
      return messages.length === before + 2 && last.isEnd && (last.isFileStored || last.chars > 0);
    },
    `the reply to "${text}" stored`,
    120000,
    250,
  );
}

/**
 * Every message of the Ai-Agent session with its text as the page would show it: from the store, or
 * read back from its session file.
 */
function shownTexts() {
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const messages = JSON.parse(localStorage.getItem('tovakmate-store')).state.sessions.find((s) => s.ctype === '4').messages;
     Promise.all(messages.map(async (m) => {
       if (!m.isFileStored) return [m.id, m.content];
       try {
         return [m.id, await window.__TOVAK__.invoke('read_session_file', { sessionid: m.id, subdir: '4' })];
       } catch (error) {
         return [m.id, 'unreadable: ' + error.message];
       }
     })).then(done, (error) => done(String(error)));`,
  );
}

test('turns past the storage limit keep every message and reply, across a restart', async () => {
  // Messages of about 3 KB each, up to just under the seed size.
  const count = Math.floor(SEED_BYTES / (2 * (seedText(0).length + 150)));
  const seeded = await seedStore(count);
  assert.ok(seeded > 4 * 1024 * 1024 && seeded < SEED_BYTES, `seeded ${seeded} bytes`);
  await openChat();

  // The first reply alone takes the store past the limit.
  const long = replyText(1, Math.ceil((LIMIT_BYTES - seeded) / 2) + 50_000);
  await turn('写一篇很长的文章', long);
  const turns = [{ input: '写一篇很长的文章', reply: long }];
  for (let i = 2; i <= 6; i++) {
    const reply = replyText(i, 1500);
    await turn(`第${i}个问题`, reply);
    turns.push({ input: `第${i}个问题`, reply });
  }
  const refusals = await session.execute(
    'return (window.__TOVAK_PAGE_ERRORS__ || []).filter((e) => String(e.message ?? e).includes("localstor保存错误")).length;',
  );
  assert.ok(refusals > 0, 'the web view refused at least one write of the store');

  await session.close();
  session = await HostSession.start(driver, sandbox.host);
  await openChat();
  await session.navigate(`${HOST_ORIGIN}/404.html`);

  const expected = [...Array.from({ length: count }, (_, i) => seedText(i)), ...turns.flatMap(({ input, reply }) => [input, reply])];
  const shown = await shownTexts();
  assert.equal(shown.length, expected.length, 'no message was deleted');
  shown.forEach(([id, text], i) => {
    if (i < count) assert.equal(id, seedId(i));
    assert.ok(text === expected[i], `message ${i}: "${String(text).slice(0, 40)}…" (${String(text).length} characters)`);
  });
  const moved = (await storedMessages()).filter((m) => m.isFileStored);
  assert.ok(moved.length > 0, 'old texts were moved into session files');
  const bytes = await session.execute('return (localStorage.getItem("tovakmate-store").length + "tovakmate-store".length) * 2;');
  assert.ok(bytes < LIMIT_BYTES, `the store fits: ${bytes} bytes`);
});
