// What the storage-limit test and benchmark share when they drive the chat page in the real Host: a
// stand-in agent server, a chat store written before the page starts, and sending an input.
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { HOST_ORIGIN, waitFor } = await import(path.resolve(here, '../../../host/tests/e2e/harness.mjs'));

export const END_MARKER = '**end++**end++';
export const CHAT_STORE_KEY = 'tovakmate-store';

/** The agent server's envelope: 64 key bytes, then the UTF-8 text XORed with them. */
export function envelope(text) {
  const key = randomBytes(64);
  const payload = Buffer.from(text, 'utf8');
  const out = Buffer.alloc(64 + payload.length);
  key.copy(out);
  for (let i = 0; i < payload.length; i++) out[64 + i] = payload[i] ^ key[i % 64];
  return out;
}

/**
 * A stand-in agent server on `port`: every chat request is accepted and gets the next text of
 * `replies`; the first poll of a reply hands out the whole text without the end marker (a reply
 * still arriving), the next ones the text with it. `stop()` closes it.
 */
export function startAgentStandIn(port) {
  const polls = new Map();
  const replies = [];
  const server = http.createServer(async (req, res) => {
    for await (const _ of req);
    const url = new URL(req.url, 'http://127.0.0.1');
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Content-Type', 'text/plain; charset=utf-8');
    if (url.pathname === '/v0/chat/chatmsg') {
      polls.set(url.searchParams.get('mid'), { text: replies.shift() ?? '', polls: 0 });
      res.end('ok');
    } else if (url.pathname === '/v0/chat/chatmsg2') {
      const reply = polls.get(url.searchParams.get('mid'));
      if (!reply) return res.end('');
      reply.polls += 1;
      res.end(envelope(reply.polls === 1 ? reply.text : reply.text + END_MARKER));
    } else {
      res.end('');
    }
  });
  return new Promise((resolve) =>
    server.listen(port, '127.0.0.1', () =>
      resolve({
        replies,
        stop() {
          server.closeAllConnections();
          return new Promise((done) => server.close(done));
        },
      }),
    ),
  );
}

/** Message ids of the app's form (21 characters), numbered. */
export const seedId = (i) => 'seed' + String(i).padStart(17, '0');

/**
 * Writes an Ai-Agent session (current) holding `texts` as ended messages, and an empty 指令 session,
 * from a page of the app's origin that runs no app code. Returns the bytes local storage counts for it.
 */
export async function seedChatStore(session, texts) {
  await session.navigate(`${HOST_ORIGIN}/404.html`);
  return session.execute(
    `const [texts, key] = arguments;
     const now = Date.now();
     const messages = texts.map((content, i) => ({
       id: 'seed' + String(i).padStart(17, '0'), role: i % 2 ? 'assistant' : 'user', content,
       date: new Date(now).toLocaleString(), updatad: now - (texts.length - i) * 1000, isEnd: true, isFileStored: false,
     }));
     const mask = { id: 'mask', avatar: '', name: 'Ai-Agent', model: 'Ai-Agent', context: [], modelConfig: { historyMessageCount: 4, getinfo: true } };
     const sessions = [
       { id: 'limit-session-4', topic: 'Ai-Agent', ctype: '4', messages, lastUpdate: now, lastSummarizeIndex: 0, odllen: texts.length, mask },
       { id: 'limit-session-1', topic: '指令', ctype: '1', messages: [], lastUpdate: now, lastSummarizeIndex: 0, odllen: 0, mask: { ...mask, name: '指令', model: '指令' } },
     ];
     const text = JSON.stringify({ state: { sessions, currentSessionIndex: 0, lastUpdateTime: 0 }, version: 3.1 });
     localStorage.clear();
     localStorage.setItem(key, text);
     return (key.length + text.length) * 2;`,
    [texts, CHAT_STORE_KEY],
  );
}

/** Opens the chat page; resolves with the page's time (ms since its navigation began) when it is ready for input. */
export async function openChat(session) {
  await session.navigate(`${HOST_ORIGIN}/index.html#/chat`);
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const ready = () => document.getElementById('chat-input') && document.querySelector('[data-sidebar][data-started="true"]');
     const check = () => (ready() ? done(performance.now()) : requestAnimationFrame(check));
     check();`,
  );
}

/** The stored messages of the Ai-Agent session, without their texts. */
export function storedMessages(session) {
  return session.execute(
    `const state = JSON.parse(localStorage.getItem(arguments[0])).state;
     return state.sessions.find((s) => s.ctype === '4').messages.map((m) => ({ id: m.id, role: m.role, chars: m.content.length, isEnd: m.isEnd, isFileStored: m.isFileStored }));`,
    [CHAT_STORE_KEY],
  );
}

/** Sends `text` from the chat input, answered with `reply`, and waits until the ended reply is in local storage. */
export async function sendAndWaitStored(session, agent, text, reply) {
  agent.replies.push(reply);
  const before = (await storedMessages(session)).length;
  await session.execute(
    `const field = document.getElementById('chat-input');
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, arguments[0]);
     field.dispatchEvent(new Event('input', { bubbles: true }));
     field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`,
    [text],
  );
  await waitFor(
    async () => {
      const messages = await storedMessages(session);
      const last = messages.at(-1);
      return messages.length === before + 2 && last.isEnd && (last.isFileStored || last.chars > 0);
    },
    `the reply to "${text.slice(0, 20)}" stored`,
    120000,
    250,
  );
}
