// The chat store in the real Host's web view (WebKitGTK and its own local storage limit) at 0.5, 1, 2
// and 4 MiB of store, and past the limit: the app's start (from the page's navigation until the chat
// page takes input) and the store's writes during turns (its JSON text and the setItem call, timed in
// the page around the app's own calls). Past the limit, a reply that does not fit is refused and the
// app moves old texts into session files: the time from the refused write until the store is written
// again, then the writes and the start with the store that is left.
//
//   make build && node bench/storage-limit/run.mjs        (prints one BENCH_RESULT line)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { HostSession, freePort, makeSandbox, startDisplay, startDriver } from '../../host/tests/e2e/harness.mjs';
import { openChat, seedChatStore, sendAndWaitStored, startAgentStandIn } from '../../webui/tests/browser/host-chat-kit.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const hostBinary = path.join(root, 'build/bin/tovakmate-automation');
if (!fs.existsSync(hostBinary)) {
  console.error('Build first: make build');
  process.exit(1);
}

const MIB = 1024 * 1024;
const SIZES_MIB = [0.5, 1, 2, 4];
const LIMIT_BYTES = 5 * MIB;
const PAST_SEED_BYTES = 4.3 * MIB;
const START_ROUNDS = 5;
const TURNS = 6;

const messageText = (i) => `第${i}条：` + '保存在本地存储里的一段普通回复文本。'.repeat(80);
const reply = (i) => `第${i}轮：` + '回复正文。'.repeat(300);
const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const serverPort = await freePort();
const agent = await startAgentStandIn(serverPort);
const sandbox = await makeSandbox({ hostBinary, serverPort });
const display = await startDisplay();
const driver = await startDriver({ ...sandbox.env, ...display.env });
const session = await HostSession.start(driver, sandbox.host);

/** Times the chat store's writes in the running page: the JSON text before each setItem of its key, and the call. */
function timeWrites() {
  return session.execute(`
    const stringify = JSON.stringify;
    const setItem = Storage.prototype.setItem;
    let lastText = 0;
    window.__storeWrites = [];
    JSON.stringify = function (...args) {
      const start = performance.now();
      const text = stringify.apply(this, args);
      if (typeof text === 'string' && text.length > 10000) lastText = performance.now() - start;
      return text;
    };
    Storage.prototype.setItem = function (key, value) {
      const start = performance.now();
      const record = { start, ms: 0, refused: false };
      if (key === 'tovakmate-store') window.__storeWrites.push(record);
      try {
        return setItem.call(this, key, value);
      } catch (error) {
        record.refused = true;
        throw error;
      } finally {
        record.ms = performance.now() - start + lastText;
        record.end = performance.now();
        lastText = 0;
      }
    };`);
}
const writes = () => session.execute('return window.__storeWrites;');

async function startMs(rounds = START_ROUNDS) {
  const times = [];
  for (let i = 0; i < rounds; i++) times.push(await openChat(session));
  return median(times);
}

async function turnWritesMs(first) {
  await timeWrites();
  for (let i = 0; i < TURNS; i++) await sendAndWaitStored(session, agent, `问题${first + i}`, reply(first + i));
  // The page's clock counts whole milliseconds: the mean of many writes is finer than their median.
  return mean((await writes()).filter((w) => !w.refused).map((w) => w.ms));
}

// The first opening loads the app's files into the web view's caches; every measured one finds them there.
await openChat(session);

const sizes = {};
for (const mib of SIZES_MIB) {
  const count = Math.round((mib * MIB) / (2 * (messageText(0).length + 150)));
  const bytes = await seedChatStore(session, Array.from({ length: count }, (_, i) => messageText(i)));
  const start = await startMs();
  const write = await turnWritesMs(0);
  sizes[mib] = { bytes, messages: count, startMs: start, writeMs: write };
  console.error(`${mib} MiB (${bytes} bytes, ${count} messages): start ${start.toFixed(1)} ms, write ${write.toFixed(2)} ms`);
}

// Past the limit: a reply that alone takes the store over it.
const count = Math.round(PAST_SEED_BYTES / (2 * (messageText(0).length + 150)));
const seeded = await seedChatStore(session, Array.from({ length: count }, (_, i) => messageText(i)));
await openChat(session);
await timeWrites();
await sendAndWaitStored(session, agent, '很长的回复', '长'.repeat(Math.ceil((LIMIT_BYTES - seeded) / 2) + 100_000));
const seen = await writes();
const refusedAt = seen.findIndex((w) => w.refused);
const rewritten = refusedAt < 0 ? null : seen.slice(refusedAt).find((w) => !w.refused);
const roomMs = rewritten ? rewritten.end - seen[refusedAt].start : null;
const pastWrite = await turnWritesMs(100);
const pastStart = await startMs();
const left = await session.execute('return (localStorage.getItem("tovakmate-store").length + 15) * 2;');
const past = { seeded, refused: refusedAt >= 0, roomMs, writeMs: pastWrite, startMs: pastStart, bytesLeft: left };
console.error(`past the limit: refused ${past.refused}, room made in ${roomMs?.toFixed(1)} ms, write ${pastWrite.toFixed(2)} ms, start ${pastStart.toFixed(1)} ms, ${left} bytes left`);

console.log('BENCH_RESULT ' + JSON.stringify({ bench: 'storage-limit', sizes, past }));

await session.close().catch(() => {});
await driver.stop();
await display.stop();
await agent.stop();
sandbox.remove();
