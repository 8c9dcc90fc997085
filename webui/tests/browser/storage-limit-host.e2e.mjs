// The web view's own local storage limit in the real Host under Xvfb: a chat store filled close to
// it takes a reply that does not fit and more turns after it; after a restart every message is
// there, each text in the store or, where it was moved, in its session file. Run after building
// the Host's automation binary:
//   TOVAK_HOST_AUTOMATION_BIN=build/bin/tovakmate-automation node --test webui/tests/browser/storage-limit-host.e2e.mjs
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { CHAT_STORE_KEY, openChat, seedChatStore, seedId, sendAndWaitStored, startAgentStandIn, storedMessages } from './host-chat-kit.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { HOST_ORIGIN, HostSession, freePort, makeSandbox, startDisplay, startDriver } = await import(
  path.resolve(here, '../../../host/tests/e2e/harness.mjs')
);

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
assert.ok(hostBinary, 'TOVAK_HOST_AUTOMATION_BIN must name the Host automation binary');

const LIMIT_BYTES = 5 * 1024 * 1024;
/** The seeded store stays below the share of the limit at which the page starts moving texts on its own. */
const SEED_BYTES = 4.3 * 1024 * 1024;

const seedText = (i) => `第${i}条消息：` + '本地存储里保存的对话文本。'.repeat(110) + `（完）${i}`;
const replyText = (turn, chars) => `第${turn}轮回复：` + '回复的正文，'.repeat(Math.ceil(chars / 6)).slice(0, chars) + `（第${turn}轮完）`;

let sandbox;
let display;
let driver;
let agent;
let session;

before(async () => {
  const serverPort = await freePort();
  agent = await startAgentStandIn(serverPort);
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

/** Every message of the Ai-Agent session as [id, text], the text from the store or read back from its session file. */
function shownTexts() {
  return session.executeAsync(
    `const [key, done] = arguments;
     const messages = JSON.parse(localStorage.getItem(key)).state.sessions.find((s) => s.ctype === '4').messages;
     Promise.all(messages.map(async (m) => {
       if (!m.isFileStored) return [m.id, m.content];
       try {
         return [m.id, await window.__TOVAK__.invoke('read_session_file', { sessionid: m.id, subdir: '4' })];
       } catch (error) {
         return [m.id, 'unreadable: ' + error.message];
       }
     })).then(done, (error) => done(String(error)));`,
    [CHAT_STORE_KEY],
  );
}

test('turns past the storage limit keep every message and reply, across a restart', async () => {
  // Messages of about 3 KB each, up to just under the seed size.
  const count = Math.floor(SEED_BYTES / (2 * (seedText(0).length + 150)));
  const seeded = await seedChatStore(session, Array.from({ length: count }, (_, i) => seedText(i)));
  assert.ok(seeded > 4 * 1024 * 1024 && seeded < SEED_BYTES, `seeded ${seeded} bytes`);
  await openChat(session);

  // The first reply alone takes the store past the limit.
  const turns = [{ input: '写一篇很长的文章', reply: replyText(1, Math.ceil((LIMIT_BYTES - seeded) / 2) + 50_000) }];
  for (let i = 2; i <= 6; i++) turns.push({ input: `第${i}个问题`, reply: replyText(i, 1500) });
  for (const { input, reply } of turns) await sendAndWaitStored(session, agent, input, reply);
  const refusals = await session.execute(
    'return (window.__TOVAK_PAGE_ERRORS__ || []).filter((e) => String(e).includes("localstor保存错误")).length;',
  );
  assert.ok(refusals > 0, 'the web view refused at least one write of the store');

  await session.close();
  session = await HostSession.start(driver, sandbox.host);
  await openChat(session);
  await session.navigate(`${HOST_ORIGIN}/404.html`);

  const expected = [...Array.from({ length: count }, (_, i) => seedText(i)), ...turns.flatMap(({ input, reply }) => [input, reply])];
  const shown = await shownTexts();
  assert.equal(shown.length, expected.length, 'no message was deleted');
  shown.forEach(([id, text], i) => {
    if (i < count) assert.equal(id, seedId(i));
    assert.ok(text === expected[i], `message ${i}: "${String(text).slice(0, 40)}…" (${String(text).length} characters)`);
  });
  const moved = (await storedMessages(session)).filter((m) => m.isFileStored);
  assert.ok(moved.length > 0, 'old texts were moved into session files');
  const bytes = await session.execute('return (localStorage.getItem(arguments[0]).length + arguments[0].length) * 2;', [CHAT_STORE_KEY]);
  assert.ok(bytes < LIMIT_BYTES, `the store fits: ${bytes} bytes`);
});
