// A day of use in minutes, through the real Host under Xvfb with the real agent server beside it and
// a scripted OpenAI-compatible provider: hundreds of turns whose replies of 2 000 to 20 000 characters
// stream in pieces, in blocks of turns that switch between the kinds the app starts with, Ai-Agent and 指令 (询问大模型),
// a palette opened and closed now and then, an export of the tenth turn (preview, then 全部复制 as a picture on the clipboard) and
// a visit to the settings page. The memory of the whole tree (the Host, its web and network processes
// and the server; PSS summed) is read after the first turn and every 50 turns, each time once the page
// has drawn what it shows (the median of samples over three seconds).
//
//   make build && node bench/long-day/run.mjs          (DAY_TURNS=300 by default; one BENCH_RESULT line)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { ENTRY_URL, HostSession, makeSandbox, processesRunning, startDisplay, startDriver, waitFor } from '../../host/tests/e2e/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const hostBinary = path.join(root, 'build/bin/tovakmate-automation');
const serverBinary = path.join(root, 'build/bin/TovakServer');
if (!fs.existsSync(hostBinary) || !fs.existsSync(serverBinary)) {
  console.error('Build first: make build');
  process.exit(1);
}
const TURNS = Number(process.env.DAY_TURNS ?? 300);
const BLOCK = 20;
const KINDS = ['4', '1'];
const MEASURE_EVERY = 50;

/** The n-th reply: 2 000 to 20 000 characters of sections as a model writes them. */
function replyText(n) {
  const length = 2000 + ((n * 7919) % 18001);
  let text = `第${n}个回答。\n\n`;
  for (let i = 0; text.length < length; i += 1) {
    text +=
      `## 第${n}.${i}节\n\n这一节说明第 ${i} 点，带有 **加粗**、\`代码\` 和公式 $x_${i}^2$。` +
      '重复一些文字以接近真实回复的长度。'.repeat(6) +
      `\n\n- 要点一\n- 要点二\n\n\`\`\`js\nconst value${i} = ${n} * ${i};\n\`\`\`\n\n`;
  }
  return text.slice(0, length);
}

function startProvider() {
  let answered = 0;
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/v1/models') {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"object":"list","data":[{"id":"day-model"}]}');
      return;
    }
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
      res.writeHead(404).end();
      return;
    }
    req.resume();
    req.on('end', async () => {
      res.on('error', () => {});
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      answered += 1;
      const text = replyText(answered);
      for (let at = 0; at < text.length; at += 200) {
        res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text.slice(at, at + 200) } }] })}\n\n`);
        // A piece at a time, as a model streams: the page sees the reply grow.
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
        close: () => {
          server.closeAllConnections();
          return new Promise((done) => server.close(done));
        },
      }),
    ),
  );
}

/** PSS in MB of a process, or 0 once it is gone. */
function pssMb(pid) {
  try {
    const pss = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return pss ? Number(pss[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

/** The process and every process below it. */
function withDescendants(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i += 1) for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  return tree;
}

const provider = await startProvider();
const sandbox = await makeSandbox({ hostBinary, serverStandIn: serverBinary });
const display = await startDisplay();
const driver = await startDriver({ ...sandbox.env, ...display.env });
const session = await HostSession.start(driver, sandbox.host);
const serverPath = path.join(sandbox.bin, 'TovakServer');

/** Memory of the whole tree: the Host with its children, and the server it started. */
function treeMemoryNow() {
  const [hostPid] = processesRunning(sandbox.host);
  const parts = { host: 0, children: 0, server: 0 };
  for (const pid of withDescendants(hostPid)) parts[pid === hostPid ? 'host' : 'children'] += pssMb(pid);
  for (const pid of processesRunning(serverPath)) parts.server += pssMb(pid);
  return { total: parts.host + parts.children + parts.server, ...parts };
}

/**
 * The tree's memory once the page is at rest: the median of samples over three seconds, as a reading just
 * after a reply scatters by tens of MB with the collections still to come.
 */
async function treeMemory() {
  const samples = [];
  for (let i = 0; i < 11; i += 1) {
    samples.push(treeMemoryNow());
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
  samples.sort((a, b) => a.total - b.total);
  return samples[5];
}

const SET_FIELD = `
  const [selector, value] = arguments;
  const field = document.querySelector(selector);
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, value);
  field.dispatchEvent(new Event('input', { bubbles: true }));
`;
const stored = () => session.execute(`return JSON.parse(localStorage.getItem('tovakmate-store')).state;`);

async function visitSettings(change) {
  await session.execute('document.querySelector(\'[aria-label="设置"]\').click();');
  await waitFor(() => session.execute('return !!document.querySelector(\'[aria-label="模型服务地址"]\')?.value;'), 'the settings page filled from the server', 20000);
  if (change) {
    await session.execute(SET_FIELD, ['[aria-label="模型服务地址"]', provider.baseUrl]);
    await session.execute(SET_FIELD, ['[aria-label="大模型API-Key"]', 'sk-long-day-0123456789']);
    await session.execute(SET_FIELD, ['[aria-label="文本对话："]', 'day-model']);
  }
  // Its button saves what changed; the page is left through the chat list.
  await session.execute('document.querySelector(\'[aria-label="关闭"]\').click();');
  if (change) await waitFor(() => session.execute('return document.body.innerText.includes("修改成功");'), 'the save toast', 20000);
}

/** Opens the chat of a kind from the chat list. */
async function openKind(ctype) {
  const { sessions } = await stored();
  const index = sessions.findIndex((s) => s.ctype === ctype);
  assert.ok(index >= 0, `a session of kind ${ctype}`);
  await session.execute('document.querySelectorAll("[data-chat-item]")[arguments[0]].click();', [index]);
  await waitFor(async () => {
    const state = await stored();
    return state.sessions[state.currentSessionIndex]?.ctype === ctype && (await session.execute('return !!document.getElementById("chat-input");'));
  }, `the chat of kind ${ctype}`, 20000);
}

/** Sends one turn in the open chat and waits until its reply has ended in storage and is drawn. */
async function turn(ctype, n) {
  const text = ctype === '1' ? `询问大模型“第${n}个问题”` : `第${n}个问题`;
  const current = async () => {
    const state = await stored();
    return state.sessions[state.currentSessionIndex].messages;
  };
  const before = (await current()).length;
  await session.execute(SET_FIELD, ['#chat-input', text]);
  await session.execute('document.getElementById("chat-input").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));');
  await waitFor(async () => {
    const messages = await current();
    return messages.length === before + 2 && messages.at(-1).isEnd;
  }, `the reply of turn ${n}`, 60000, 100);
  await settled();
}

/** The page has drawn what it shows: no reply receiving, nothing standing in for undrawn pieces. */
const settled = () =>
  waitFor(
    () => session.execute('return !document.querySelector(\'[class*="chat-message-status"]\') && !document.querySelector(".markdown-later");'),
    'the page drawn',
    30000,
    100,
  );

async function togglePalette() {
  await session.execute('document.querySelector(\'a[title="文件搜索"]\').click();');
  await waitFor(() => session.execute('return !!document.querySelector(\'[class*="floating-div"]\');'), 'the palette', 10000);
  await session.execute('document.querySelector(\'a[title="文件搜索"]\').click();');
  await waitFor(() => session.execute('return !document.querySelector(\'[class*="floating-div"]\');'), 'the palette closed', 10000);
}

/** WebDriver's element click: a real pointer click, which counts as the user's gesture. */
async function clickLikeTheUser(xpath) {
  const post = (url, body) =>
    fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json; charset=utf-8' }, body: JSON.stringify(body) }).then((r) => r.json());
  const found = await post(`${session.base}/element`, { using: 'xpath', value: xpath });
  const clicked = await post(`${session.base}/element/${Object.values(found.value)[0]}/click`, {});
  assert.equal(clicked.value, null, JSON.stringify(clicked));
}

async function exportChat() {
  await session.execute('document.querySelector(\'[title="导出聊天记录"]\').click();');
  await waitFor(() => session.execute('return document.querySelectorAll("[data-select-id] input:checked").length > 0;'), 'the messages selected', 20000);
  // The last turn only: its question and its reply.
  await session.execute('Array.from(document.querySelectorAll("button")).find((b) => b.textContent === "清除选中").click();');
  await session.execute('Array.from(document.querySelectorAll("[data-select-id] input")).slice(-2).forEach((box) => box.click());');
  await waitFor(() => session.execute('return document.querySelectorAll("[data-select-id] input:checked").length === 2;'), 'the last turn selected', 20000);
  await session.execute('Array.from(document.querySelectorAll("[role=button]")).find((el) => el.textContent.includes("预览")).click();');
  await waitFor(() => session.execute('return document.querySelectorAll("[data-preview-id] .markdown-body2").length === 1;'), 'the preview', 30000);
  await clickLikeTheUser(`//button[contains(., '全部复制')]`);
  await waitFor(
    () => session.execute('return Array.from(document.querySelectorAll(".toast-content")).some((t) => t.textContent.includes("已写入剪切板"));'),
    'the copy toast',
    60000,
  ).catch(async (error) => {
    console.log('DEBUG toasts', await session.execute('return Array.from(document.querySelectorAll(".toast-content")).map((t) => t.textContent).join(" | ") + " :: " + Array.from(document.querySelectorAll("button")).map((b) => b.textContent).join(",");'));
    throw error;
  });
  await session.execute('document.querySelector(\'[aria-label="关闭"]\').click();');
  await waitFor(() => session.execute('return !document.querySelector("[data-preview-id]");'), 'the export closed', 20000);
}

const curve = [];
const started = Date.now();
try {
  await session.navigate(ENTRY_URL);
  await waitFor(() => session.execute('return document.querySelector(\'[data-sidebar][data-started="true"]\') !== null;'), 'the started shell', 20000);
  const port = Number(sandbox.env.TOVAK_SERVER_PORT);
  await waitFor(() => fetch(`http://127.0.0.1:${port}/v0/chat/rlis`).then(() => true, () => false), 'the server the Host started', 20000);
  await visitSettings(true);

  for (let n = 1; n <= TURNS; n += 1) {
    const ctype = KINDS[Math.floor((n - 1) / BLOCK) % KINDS.length];
    if ((n - 1) % BLOCK === 0) await openKind(ctype);
    if (ctype === '1' && n % 7 === 0) await togglePalette();
    await turn(ctype, n);
    if (n === 10) await exportChat();
    if (n === Math.floor(TURNS / 2)) {
      await visitSettings(false);
      await openKind(ctype);
    }
    if (n === 1 || n % MEASURE_EVERY === 0 || n === TURNS) {
      const memory = await treeMemory();
      curve.push({ turn: n, minutes: (Date.now() - started) / 60000, ...memory });
      console.log(
        `turn ${String(n).padStart(4)} (${((Date.now() - started) / 60000).toFixed(1)} min): whole tree ${memory.total.toFixed(0)} MB ` +
          `(Host ${memory.host.toFixed(0)}, its web and network processes ${memory.children.toFixed(0)}, server ${memory.server.toFixed(0)})`,
      );
    }
  }
} finally {
  await session.close().catch(() => {});
  await driver.stop();
  await display.stop();
  for (const pid of processesRunning(serverPath)) process.kill(pid, 'SIGTERM');
  sandbox.remove();
  await provider.close();
}
const [first, last] = [curve[0], curve.at(-1)];
console.log(`end / first turn: ${(last.total / first.total).toFixed(2)}×`);
console.log(`BENCH_RESULT ${JSON.stringify({ bench: 'long-day', turns: TURNS, first, last, curve })}`);
