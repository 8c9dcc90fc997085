// Attachments in the real Host under Xvfb, with the real agent server beside it: files dragged
// from another program (a real XDND drag from a small GTK source moved by xdotool) light up the
// input panel while they are over the window, and once dropped show as chips, a picture as its
// thumbnail through the server's file route, each with a remove button; in both themes.
// Run after building the binaries:
//   TOVAK_HOST_AUTOMATION_BIN=build/bin/tovakmate-automation TOVAK_SERVER_BIN=build/bin/TovakServer \
//   TOVAK_X_DRAG_SOURCE_BIN=build/cmake/host/tests/e2e/tovak_x_drag_source \
//     node --test webui/tests/browser/attachments-host.e2e.mjs
// TOVAK_SHOTS_DIR=/some/dir keeps the screenshots there to look at.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import zlib from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
const { HOST_ORIGIN, HostSession, makeSandbox, processesRunning, startDisplay, startDriver, waitFor } = await import(
  path.resolve(here, '../../../host/tests/e2e/harness.mjs')
);
const { decodePng, pixelAt } = await import(path.resolve(here, '../../../host/tests/e2e/png.mjs'));

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
const serverBinary = process.env.TOVAK_SERVER_BIN;
const dragSourceBinary = process.env.TOVAK_X_DRAG_SOURCE_BIN;
const screenshotBinary = process.env.TOVAK_X_SCREENSHOT_BIN;
assert.ok(
  hostBinary && serverBinary && dragSourceBinary && screenshotBinary,
  'TOVAK_HOST_AUTOMATION_BIN, TOVAK_SERVER_BIN, TOVAK_X_DRAG_SOURCE_BIN and TOVAK_X_SCREENSHOT_BIN must be set',
);

// The Host's window sits at the screen's origin (Xvfb runs no window manager); the source goes
// beside it, in the screen's corner.
const SOURCE = { x: 1160, y: 720 };
const TARGET = { x: 400, y: 300 };

let sandbox;
let display;
let driver;
let session;
let toolEnv;

before(async () => {
  sandbox = await makeSandbox({ hostBinary, serverStandIn: serverBinary });
  display = await startDisplay();
  toolEnv = { ...sandbox.env, ...display.env };
  driver = await startDriver(toolEnv);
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

/** A small PNG: a blue-to-green gradient, so a drawn thumbnail is told apart from an empty box. */
function gradientPng(size) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 3);
    for (let x = 0; x < size; x++) row.set([30, Math.round((255 * x) / size), Math.round((255 * y) / size)], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/**
 * The screen as X has it: WebDriver answers nothing while a drag from another program is over the
 * window, so what the page shows then is read from the screen. The window sits at the screen's
 * origin, so screen pixels are page pixels. With TOVAK_SHOTS_DIR set the picture is kept as `name`.
 */
function screen(name) {
  const file = path.join(sandbox.root, 'screen.png');
  execFileSync(screenshotBinary, [file], { env: toolEnv });
  const dir = process.env.TOVAK_SHOTS_DIR;
  if (dir && name) {
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(file, path.join(dir, name));
  }
  return decodePng(fs.readFileSync(file));
}

/**
 * Drags `uris` from another program onto the window and, while they are over it, runs `whileOver`;
 * resolves to what the source saw happen.
 */
async function dragOnto(uris, whileOver) {
  const source = spawn(dragSourceBinary, [String(SOURCE.x), String(SOURCE.y), ...uris], { env: toolEnv, stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  source.stdout.on('data', (chunk) => (output += chunk));
  const exited = new Promise((resolve) => source.once('exit', resolve));
  try {
    await waitFor(() => output.includes('ready') || source.exitCode !== null, 'the drag source window', 20000);
    assert.match(output, /ready/);
    // Press on the source, pass the drag threshold and travel to the window; the pauses give each
    // side time to answer the other's XDND messages, as a hand's movement does.
    const steps = ['mousemove', String(SOURCE.x + 40), String(SOURCE.y + 20), 'mousedown', '1', 'sleep', '0.2'];
    for (let i = 1; i <= 8; i += 1) {
      const x = Math.round(SOURCE.x + 40 + ((TARGET.x - SOURCE.x - 40) * i) / 8);
      const y = Math.round(SOURCE.y + 20 + ((TARGET.y - SOURCE.y - 20) * i) / 8);
      steps.push('mousemove', String(x), String(y), 'sleep', '0.15');
    }
    steps.push('mousemove', String(TARGET.x + 2), String(TARGET.y + 2));
    execFileSync('xdotool', steps, { env: toolEnv });
    await whileOver();
    execFileSync('xdotool', ['mousemove', String(TARGET.x + 4), String(TARGET.y + 4), 'sleep', '0.3', 'mouseup', '1'], { env: toolEnv });
    await waitFor(() => /dropped|refused/.test(output), 'the end of the drag', 20000);
    return output.includes('dropped') ? 'dropped' : 'refused';
  } finally {
    if (source.exitCode === null) source.kill('SIGTERM');
    await exited;
  }
}

const highlighted = () => session.execute('return !!document.querySelector("[data-files-over]");');
const chips = () =>
  session.execute(`return Array.from(document.querySelectorAll('[data-attachment]'), (chip) => {
    const img = chip.querySelector('img');
    return { kind: chip.dataset.attachment, name: chip.textContent, drawn: !!img && img.complete && img.naturalWidth > 0 };
  });`);

async function openAgentChat(theme) {
  const port = Number(sandbox.env.TOVAK_SERVER_PORT);
  await session.navigate(`${HOST_ORIGIN}/404.html`);
  await waitFor(() => fetch(`http://127.0.0.1:${port}/v0/chat/rlis`).then(() => true, () => false), 'the server the Host started', 20000);
  await session.execute(`localStorage.clear(); localStorage.setItem('app-config', arguments[0]);`, [JSON.stringify({ state: { theme }, version: 3.9 })]);
  await session.navigate(`${HOST_ORIGIN}/index.html#/chat`);
  await waitFor(() => session.execute('return !!document.getElementById("chat-input");'), 'the chat page', 30000);
}

for (const theme of ['light', 'dark']) {
  test(`dragged files light up the panel and land as chips with a thumbnail and a remove button (${theme})`, async () => {
    const folder = path.join(sandbox.env.HOME, `附件 ${theme}`);
    fs.mkdirSync(folder);
    const picture = path.join(folder, '截图 一.png');
    const file = path.join(folder, '会议 记录.txt');
    fs.writeFileSync(picture, gradientPng(64));
    fs.writeFileSync(file, '纪要');
    await openAgentChat(theme);
    // A point of the field clear of its text and buttons: its colour changes while files are over.
    const spot = await session.execute(`const r = document.getElementById('chat-input').getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.bottom - 8)];`);
    const plain = pixelAt(screen(), ...spot);

    // A drag the window refused (one that did not reach it in time) is tried again.
    let result = 'refused';
    for (let attempt = 0; attempt < 3 && result !== 'dropped'; attempt += 1) {
      result = await dragOnto([picture, file].map((f) => pathToFileURL(f).href), () =>
        waitFor(() => pixelAt(screen(`attachments-drag-${theme}.png`), ...spot).join() !== plain.join(), 'the panel lit up while the files are over the window', 20000),
      );
    }
    assert.equal(result, 'dropped');

    const landed = await waitFor(async () => {
      const shown = await chips();
      return shown.length === 2 && shown[0].drawn && shown;
    }, 'two chips, the picture drawn', 20000);
    assert.deepEqual(landed, [
      { kind: 'picture', name: '截图 一.png', drawn: true },
      { kind: 'file', name: '会议 记录.txt', drawn: false },
    ]);
    assert.equal(await highlighted(), false, 'the highlight goes with the drop');
    const inputValue = () => session.execute('return document.getElementById("chat-input").value;');
    assert.equal(await inputValue(), `“${picture}”,“${file}”`);
    screen(`attachments-chips-${theme}.png`);

    await session.click('[aria-label="移除附件 会议 记录.txt"]');
    await waitFor(async () => (await chips()).length === 1, 'one chip left');
    assert.equal(await inputValue(), `“${picture}”`);
  });
}
