// The message list following streamed replies in the real Host under Xvfb: replies long enough to be
// stored as session files keep the list at the newest text, one after another, and a reader who
// scrolled up stays where they are, with a button back to the newest text. Run after building the
// Host's automation binary:
//   TOVAK_HOST_AUTOMATION_BIN=build/bin/tovakmate-automation node --test webui/tests/browser/follow-host.e2e.mjs
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { END_MARKER, envelope, openChat, seedChatStore, storedMessages } from './host-chat-kit.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { HostSession, freePort, makeSandbox, startDisplay, startDriver, waitFor } = await import(
  path.resolve(here, '../../../host/tests/e2e/harness.mjs')
);

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
assert.ok(hostBinary, 'TOVAK_HOST_AUTOMATION_BIN must name the Host automation binary');


/**
 * A stand-in agent server whose replies stream: every poll hands out `step` more characters of the
 * reply, the whole text with the end marker once it is all out.
 */
function startStreamingStandIn(port, step) {
  const replies = [];
  const polls = new Map();
  const server = http.createServer(async (req, res) => {
    for await (const _ of req);
    const url = new URL(req.url, 'http://127.0.0.1');
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Content-Type', 'text/plain; charset=utf-8');
    if (url.pathname === '/v0/chat/chatmsg') {
      polls.set(url.searchParams.get('mid'), { text: replies.shift() ?? '', sent: 0 });
      return res.end('ok');
    }
    const reply = url.pathname === '/v0/chat/chatmsg2' && polls.get(url.searchParams.get('mid'));
    if (!reply) return res.end('');
    reply.sent = Math.min(reply.text.length, reply.sent + step);
    const done = reply.sent === reply.text.length;
    res.end(envelope(reply.text.slice(0, reply.sent) + (done ? END_MARKER : '')));
  });
  return new Promise((resolve) =>
    server.listen(port, '127.0.0.1', () =>
      resolve({
        replies,
        stop() {
          server.closeAllConnections();
          return new Promise((closed) => server.close(closed));
        },
      }),
    ),
  );
}

const longReply = (turn) =>
  Array.from({ length: 30 }, (_, i) => `第${turn}轮第${i}段：` + '流式到达的长回复正文，'.repeat(10)).join('\n\n') + `\n\n第${turn}轮结束 END-${turn}`;

let sandbox;
let display;
let driver;
let agent;
let session;

before(async () => {
  const serverPort = await freePort();
  agent = await startStreamingStandIn(serverPort, 400);
  sandbox = await makeSandbox({ hostBinary, serverPort });
  display = await startDisplay();
  driver = await startDriver({ ...sandbox.env, ...display.env });
  session = await HostSession.start(driver, sandbox.host);
});

after(async () => {
  await session?.close().catch(() => {});
  await driver?.stop();
  await display?.stop();
  await agent?.stop();
  sandbox?.remove();
});

/** Records every scroll position of the list from now on, and whether it was at its bottom. */
function recordScrolling() {
  return session.execute(
    `const list = document.getElementById('main-message-box');
     window.__scrolls = [];
     list.addEventListener('scroll', () => window.__scrolls.push({ top: list.scrollTop, height: list.scrollHeight, bottom: list.scrollHeight - list.clientHeight - list.scrollTop }));`,
  );
}

const listState = () =>
  session.execute(
    `const list = document.getElementById('main-message-box');
     const messages = [...list.querySelectorAll('[data-message-id]')];
     const last = messages.at(-1);
     const box = list.getBoundingClientRect();
     const lastBox = last.getBoundingClientRect();
     return {
       top: list.scrollTop,
       toBottom: list.scrollHeight - list.clientHeight - list.scrollTop,
       lastText: last.textContent.slice(-40),
       lastEndVisible: lastBox.bottom <= box.bottom + 2 && lastBox.bottom >= box.top,
       newestButton: !!document.querySelector('[data-newest-button]'),
       scrolls: window.__scrolls,
     };`,
  );

function send(text) {
  return session.execute(
    `const field = document.getElementById('chat-input');
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, arguments[0]);
     field.dispatchEvent(new Event('input', { bubbles: true }));
     field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`,
    [text],
  );
}

async function waitStoredReplies(count) {
  await waitFor(
    async () => {
      const messages = await storedMessages(session);
      return messages.length === count && messages.at(-1).isEnd && messages.at(-1).isFileStored;
    },
    `${count} messages, the last one ended and stored as a file`,
    60000,
    200,
  );
}

const seed = Array.from({ length: 6 }, (_, i) => `第${i}条旧消息：` + '较早的对话内容。'.repeat(40));

test('replies stored as session files keep the list at the newest text, turn after turn', async () => {
  await seedChatStore(session, seed);
  await openChat(session);
  await waitFor(async () => (await listState()).toBottom <= 1, 'the list opened at its bottom', 20000);
  await recordScrolling();

  for (const turn of [1, 2, 3]) {
    agent.replies.push(longReply(turn));
    await send(`第${turn}个问题`);
    await waitStoredReplies(seed.length + turn * 2);
    // The stored text is read back from its file: the page shows its end, at the bottom.
    let state;
    await waitFor(
      async () => {
        state = await listState();
        return state.lastText.includes(`END-${turn}`) && state.toBottom <= 1 && state.lastEndVisible;
      },
      `turn ${turn}: the list at the end of the newest reply`,
      20000,
    ).catch((error) => {
      const { scrolls, ...rest } = state;
      error.message += ` (last seen ${JSON.stringify(rest)}, scrolled to ${JSON.stringify(scrolls.slice(-12))})`;
      throw error;
    });
  }
  const { scrolls } = await listState();
  assert.ok(scrolls.length > 0, 'the list scrolled while following');
  assert.deepEqual(
    scrolls.filter((s) => s.top === 0),
    [],
    'the list never jumped to its top',
  );
});

test('a reader who scrolled up stays there while a reply streams, and 回到最新 brings the newest text back', async () => {
  agent.replies.push(longReply(4));
  await send('第4个问题');
  await waitFor(async () => (await listState()).lastText.includes('第4轮第'), 'the reply streaming', 20000);
  await session.execute(`document.getElementById('main-message-box').scrollTop = 100;`);
  let seen;
  await waitFor(async () => (seen = await listState()).newestButton, 'the 回到最新 button while the reply arrives below', 20000).catch((error) => {
    const { scrolls, ...rest } = seen;
    error.message += ` (last seen ${JSON.stringify(rest)}, scrolled to ${JSON.stringify(scrolls.slice(-12))})`;
    throw error;
  });
  const count = (await storedMessages(session)).length;
  await waitStoredReplies(count);
  const state = await listState();
  assert.ok(state.top <= 100, `still where the reader left the list, at ${state.top}`);

  await session.click('[data-newest-button]');
  await waitFor(
    async () => {
      const now = await listState();
      return now.lastText.includes('END-4') && now.toBottom <= 1 && !now.newestButton;
    },
    'back at the newest text, the button gone',
    20000,
  );
});
