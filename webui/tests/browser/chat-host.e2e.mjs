// The chat page in the real Host under Xvfb: a file-stored message is read back from its
// session file (and its stored copy emptied), and a picture pasted from the X clipboard
// arrives in the input as a quoted path. Run after building the Host's automation binary:
//   TOVAK_HOST_AUTOMATION_BIN=build/bin/tovakmate-automation node --test webui/tests/browser/chat-host.e2e.mjs
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { HOST_ORIGIN, openHostOnEntryPage, waitFor } = await import(
  path.resolve(here, '../../../host/tests/e2e/harness.mjs')
);

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
assert.ok(hostBinary, 'TOVAK_HOST_AUTOMATION_BIN must name the Host automation binary');

let display;
let host;
let sandbox;
let session;
const clipboardOwners = [];

before(async () => {
  host = await openHostOnEntryPage({ hostBinary });
  ({ sandbox, display, session } = host);
});

after(async () => {
  for (const owner of clipboardOwners) owner.kill('SIGTERM');
  await host?.close();
});

/**
 * Stores a session list for the page and opens the chat view on it. The list is written from a
 * page of the app's origin that runs no app code, so no reply still polling in the chat page can
 * write the old list back before the chat page loads again.
 */
async function openWithSessions(sessions) {
  await session.navigate(`${HOST_ORIGIN}/404.html`);
  await session.execute(`localStorage.setItem('tovakmate-store', arguments[0]);`, [
    JSON.stringify({ state: { sessions, currentSessionIndex: 0, lastUpdateTime: 0 }, version: 3.1 }),
  ]);
  await session.navigate(`${HOST_ORIGIN}/index.html#/chat`);
  await waitFor(
    () => session.execute('return document.querySelector(".window-header-main-title")?.textContent.startsWith(arguments[0]);', [sessions[0].topic]),
    'the chat page of the stored session',
    20000,
  );
}

function kindSession(ctype, messages) {
  const now = Date.now();
  return {
    id: 'host-session-' + ctype,
    topic: 'E2E会话' + ctype,
    ctype,
    messages: messages.map((m) => ({ date: new Date(now).toLocaleString(), updatad: now, isEnd: true, isFileStored: false, ...m })),
    lastUpdate: now,
    lastSummarizeIndex: 0,
    odllen: messages.length,
    mask: { id: 'mask', avatar: '', name: '', model: '', context: [], modelConfig: { historyMessageCount: 6, getinfo: true } },
  };
}

function storedMessage(id) {
  return session.execute(
    `const state = JSON.parse(localStorage.getItem('tovakmate-store')).state;
     return state.sessions[0].messages.find((m) => m.id === arguments[0]);`,
    [id],
  );
}

test('a file-stored message is read back from its session file and its stored copy emptied', async () => {
  const id = 'Fs7QxV2n_8kLm3Pq9RtYw';
  const text = '# 长回复\n\n' + '这是保存在会话文件中的完整文本。'.repeat(200) + '\n\n最后一行 FILE-END';
  const saved = await session.invoke('save_session_file', { content: text, sessionid: id, subdir: '1' });
  assert.equal(saved.ok, true, saved.error);

  await openWithSessions([
    kindSession('1', [
      { id: 'userQuestion0000000001', role: 'user', content: '总结一下' },
      { id, role: 'assistant', content: 'copy kept in local storage', isFileStored: true },
    ]),
  ]);
  await waitFor(
    () => session.execute('return document.querySelector(`[data-message-id="${arguments[0]}"]`)?.textContent.includes("FILE-END");', [id]),
    'the stored text on the page',
    20000,
  );

  // The emptied record reaches local storage with the next store write: a new turn.
  await session.execute(
    `const field = document.getElementById('chat-input');
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, '继续');
     field.dispatchEvent(new Event('input', { bubbles: true }));
     field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`,
  );
  await waitFor(async () => (await storedMessage(id))?.content === '', 'the emptied record in local storage', 20000);
  const record = await storedMessage(id);
  assert.equal(record.isFileStored, true);
  assert.ok(
    await session.execute('return document.querySelector(`[data-message-id="${arguments[0]}"]`).textContent.includes("FILE-END");', [id]),
    'the page still shows the stored text',
  );
});

function png(width, height) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < height; y++) rows.push(Buffer.from([0]), Buffer.alloc(width * 3, y * 20));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

async function putOnClipboard(target, bytes) {
  const env = { ...sandbox.env, ...display.env };
  while (clipboardOwners.length) clipboardOwners.pop().kill('SIGTERM');
  const owner = spawn('xclip', ['-selection', 'clipboard', '-t', target, '-i', '-quiet'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  clipboardOwners.push(owner);
  owner.stdin.end(bytes);
  await waitFor(() => {
    const offered = spawnSync('xclip', ['-selection', 'clipboard', '-o', '-t', 'TARGETS'], { env });
    return offered.status === 0 && offered.stdout.toString().split('\n').includes(target);
  }, `xclip offering ${target}`);
}

/** WebDriver key actions: real key presses in the web view. */
async function keyActions(actions) {
  const response = await fetch(`${session.base}/actions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json; charset=utf-8' },
    body: JSON.stringify({ actions: [{ type: 'key', id: 'keyboard', actions }] }),
  });
  assert.ok(response.ok, `key actions: ${await response.text()}`);
}

const CONTROL = '\uE009';
const ALT = '\uE00A';
const ARROW_UP = '\uE013';
const ARROW_DOWN = '\uE015';

/** A chord such as Ctrl+V: the modifier held around one key. */
const chord = (modifier, key) =>
  keyActions([
    { type: 'keyDown', value: modifier },
    { type: 'keyDown', value: key },
    { type: 'keyUp', value: key },
    { type: 'keyUp', value: modifier },
  ]);

const typeKeys = (text) => keyActions([...text].flatMap((c) => [{ type: 'keyDown', value: c }, { type: 'keyUp', value: c }]));

/** Ctrl+V: the web view's own paste. */
const pressCtrlV = () => chord(CONTROL, 'v');

test('pasting a picture from the clipboard inserts “<path>” into the input', async () => {
  await openWithSessions([kindSession('4', [])]);
  await putOnClipboard('image/png', png(12, 8));
  await session.execute('const f = document.getElementById("chat-input"); f.focus(); f.setSelectionRange(0, 0);');
  await pressCtrlV();
  const value = await waitFor(async () => {
    const v = await session.execute('return document.getElementById("chat-input").value;');
    return /^“.+”$/.test(v) && v;
  }, 'the quoted picture path in the input', 20000);
  const pasted = value.slice(1, -1);
  assert.match(path.basename(pasted), /^image_.*\.png$/);
  assert.ok(fs.existsSync(pasted), `${pasted} exists`);
  assert.equal(fs.readFileSync(pasted).subarray(1, 4).toString('latin1'), 'PNG');
});

test('pasting copied files inserts their quoted paths, joined by ","', async () => {
  await openWithSessions([kindSession('4', [])]);
  const files = [path.join(sandbox.root, '报告 一.txt'), path.join(sandbox.root, 'b.md')];
  for (const file of files) fs.writeFileSync(file, 'x');
  const uris = files.map((file) => `file://${file.split('/').map(encodeURIComponent).join('/')}`);
  await putOnClipboard('text/uri-list', `${uris.join('\r\n')}\r\n`);
  await session.execute(
    `const f = document.getElementById("chat-input");
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(f, '上传');
     f.dispatchEvent(new Event('input', { bubbles: true }));
     f.focus(); f.setSelectionRange(2, 2);`,
  );
  await pressCtrlV();
  const value = await waitFor(async () => {
    const v = await session.execute('return document.getElementById("chat-input").value;');
    return v.includes('”') && v;
  }, 'the quoted paths in the input', 20000);
  assert.equal(value, '上传' + files.map((file) => `“${file}”`).join(','));
});

/** Opens the export dialog on the current chat and goes to the preview step. */
async function openExportPreview() {
  await session.execute('document.querySelector(\'[title="导出聊天记录"]\').click();');
  await waitFor(() => session.execute('return document.querySelectorAll("[data-select-id] input:checked").length === 2;'), 'every message selected', 20000);
  await session.execute('Array.from(document.querySelectorAll("[role=button]")).find((el) => el.textContent.includes("预览")).click();');
  await waitFor(() => session.execute('return document.querySelectorAll("[data-preview-id] .markdown-body2").length === 1;'), 'the preview', 20000);
}

/** WebDriver's element click: a real pointer click, which counts as the user's gesture. */
async function clickLikeTheUser(xpath) {
  const post = (url, body) =>
    fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json; charset=utf-8' }, body: JSON.stringify(body) }).then((r) => r.json());
  const found = await post(`${session.base}/element`, { using: 'xpath', value: xpath });
  const element = Object.values(found.value)[0];
  const clicked = await post(`${session.base}/element/${element}/click`, {});
  assert.equal(clicked.value, null, JSON.stringify(clicked));
}

const toastShown = (text) => session.execute('return Array.from(document.querySelectorAll(".toast-content")).some((t) => t.textContent.includes(arguments[0]));', [text]);

const exportChat = () =>
  kindSession('4', [
    { id: 'exportQuestion00000001', role: 'user', content: '导出这段对话' },
    { id: 'exportAnswer0000000001', role: 'assistant', content: '| a | b |\n|---|---|\n| 1 | 2 |\n\n$x^2$' },
  ]);

test('"全部复制" of the export puts a PNG on the system clipboard that other programs can paste', async () => {
  while (clipboardOwners.length) clipboardOwners.pop().kill('SIGTERM');
  await openWithSessions([exportChat()]);
  await openExportPreview();
  // A click of the user's: the web view writes to the clipboard only within one.
  await clickLikeTheUser(`//button[contains(., '全部复制')]`);
  await waitFor(() => toastShown('已写入剪切板'), 'the copy toast', 20000);
  const env = { ...sandbox.env, ...display.env };
  const pasted = spawnSync('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'], { env, maxBuffer: 64 << 20 });
  assert.equal(pasted.status, 0, pasted.stderr.toString());
  const bytes = pasted.stdout;
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  // The picture of the preview, not a leftover of an earlier test.
  assert.ok(bytes.readUInt32BE(16) > 200, `width ${bytes.readUInt32BE(16)}`);
});

test('"下载文件" writes the PNG where the save dialog pointed', async () => {
  const env = { ...sandbox.env, ...display.env };
  const visibleWindows = () =>
    new Set(spawnSync('xdotool', ['search', '--onlyvisible', '--name', ''], { env }).stdout.toString().split('\n').filter(Boolean));
  await openWithSessions([exportChat()]);
  await openExportPreview();
  const before = visibleWindows();
  const target = path.join(sandbox.root, 'exported-chat.png');

  // The dialog runs inside the click; the script returns at once.
  await session.execute('setTimeout(() => Array.from(document.querySelectorAll("button")).find((b) => b.textContent.includes("下载文件")).click(), 0);');
  const dialog = await waitFor(() => [...visibleWindows()].find((w) => !before.has(w)), 'the save dialog', 20000);
  assert.equal(spawnSync('xdotool', ['getwindowname', dialog], { env }).stdout.toString().trim(), '保存文件');
  spawnSync('xdotool', ['windowfocus', '--sync', dialog], { env });
  // The name field has the focus and holds "<topic>.png"; a full path in it chooses the folder too.
  spawnSync('xdotool', ['key', 'ctrl+a'], { env });
  spawnSync('xdotool', ['type', '--delay', '20', target], { env });
  spawnSync('xdotool', ['key', 'Return'], { env });

  await waitFor(() => toastShown('内容已下载到您的目录。'), 'the download toast', 20000);
  const written = fs.readFileSync(target);
  assert.deepEqual([...written.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.ok(written.readUInt32BE(20) > 50, `height ${written.readUInt32BE(20)}`);
});

test('a mermaid block of a reply draws as a diagram under the content rules of the window', async () => {
  const reply = ['流程如下：', '', '```mermaid', 'graph LR', '  甲[开始] --> 乙[结束]', '```'].join('\n');
  await openWithSessions([kindSession('4', [{ id: 'mermaid-q', role: 'user', content: '画个流程图' }, { id: 'mermaid-a', role: 'assistant', content: reply }])]);
  await waitFor(
    () => session.execute('return document.querySelector(`[data-message-id="mermaid-a"] .mermaid-diagram svg`)?.textContent ?? "";'),
    'the diagram',
    20000,
  );
  const labels = await session.execute('return document.querySelector(`[data-message-id="mermaid-a"] .mermaid-diagram svg`).textContent;');
  assert.ok(labels.includes('开始') && labels.includes('结束'), labels);
});

test('a click behind the kept draft puts the caret there: typing right after it appends', async () => {
  const inputValue = () => session.execute('return document.getElementById("chat-input").value;');
  const shownTopic = (topic) =>
    waitFor(() => session.execute('return document.querySelector(".window-header-main-title")?.textContent.startsWith(arguments[0]);', [topic]), topic, 20000);
  await openWithSessions([kindSession('1', []), kindSession('4', [])]);
  await clickLikeTheUser('//textarea[@id="chat-input"]');
  await typeKeys('tidy the desktop');
  await waitFor(async () => (await inputValue()) === 'tidy the desktop', 'the typed draft');

  // To the other chat and back: the page is mounted afresh with the kept draft.
  await chord(ALT, ARROW_DOWN);
  await shownTopic('E2E会话4');
  await chord(ALT, ARROW_UP);
  await shownTopic('E2E会话1');
  assert.equal(await inputValue(), 'tidy the desktop');

  await session.execute('document.activeElement?.blur();');
  // The field is far wider than its text: its centre lies behind the draft.
  await clickLikeTheUser('//textarea[@id="chat-input"]');
  await typeKeys(', then zip it');
  await waitFor(async () => (await inputValue()).length >= 'tidy the desktop, then zip it'.length, 'the typed text', 20000);
  assert.equal(await inputValue(), 'tidy the desktop, then zip it');
});
