// Files dragged from another program onto the Host's window: a real XDND drag under Xvfb, from
// a small GTK drag source moved by xdotool. The paths land quoted in the chat input and the
// window keeps its document; a drag of web links only changes nothing.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { openHostOnEntryPage, waitFor } from './harness.mjs';

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
const dragSourceBinary = process.env.TOVAK_X_DRAG_SOURCE_BIN;
assert.ok(hostBinary, 'TOVAK_HOST_AUTOMATION_BIN must name the Host automation binary');
assert.ok(dragSourceBinary, 'TOVAK_X_DRAG_SOURCE_BIN must name tovak_x_drag_source');

// The Host's window sits at the screen's origin (Xvfb runs no window manager); the source goes
// beside it, in the screen's corner.
const SOURCE = { x: 1160, y: 720 };
const TARGET = { x: 540, y: 400 };

let host;
let toolEnv;

before(async () => {
  host = await openHostOnEntryPage({ hostBinary });
  toolEnv = { ...host.sandbox.env, ...host.display.env };
  await waitFor(() => host.session.execute('return !!document.getElementById("chat-input");'), 'the chat page', 30000);
});

after(async () => {
  await host?.close();
});

// Drags `uris` from another program onto the window; resolves to what the source saw happen.
async function drop(uris) {
  const source = spawn(dragSourceBinary, [String(SOURCE.x), String(SOURCE.y), ...uris], {
    env: toolEnv,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let output = '';
  source.stdout.on('data', (chunk) => (output += chunk));
  const exited = new Promise((resolve) => source.once('exit', resolve));
  try {
    await waitFor(() => output.includes('ready') || source.exitCode !== null, 'the drag source window', 20000);
    assert.match(output, /ready/);
    // Press on the source, pass the drag threshold, travel to the window and let go; the pauses
    // give each side time to answer the other's XDND messages, as a hand's movement does.
    const steps = ['mousemove', String(SOURCE.x + 40), String(SOURCE.y + 20), 'mousedown', '1', 'sleep', '0.2'];
    for (let i = 1; i <= 8; i += 1) {
      const x = Math.round(SOURCE.x + 40 + ((TARGET.x - SOURCE.x - 40) * i) / 8);
      const y = Math.round(SOURCE.y + 20 + ((TARGET.y - SOURCE.y - 20) * i) / 8);
      steps.push('mousemove', String(x), String(y), 'sleep', '0.15');
    }
    steps.push('mousemove', String(TARGET.x + 2), String(TARGET.y + 2), 'sleep', '0.3', 'mouseup', '1');
    execFileSync('xdotool', steps, { env: toolEnv });
    await waitFor(() => /dropped|refused/.test(output), 'the end of the drag', 20000);
    return output.includes('dropped') ? 'dropped' : 'refused';
  } finally {
    if (source.exitCode === null) source.kill('SIGTERM');
    await exited;
  }
}

// A drop the window refused (a drag that did not reach it in time) is tried again.
async function dropTaken(uris) {
  for (let attempt = 0; attempt < 3; attempt += 1) {
    if ((await drop(uris)) === 'dropped') return;
  }
  assert.fail('the window never took the drop');
}

const inputValue = () => host.session.execute('return document.getElementById("chat-input").value;');

test('dropped files go into the input as quoted paths, and the window keeps its document', async () => {
  const folder = path.join(host.sandbox.root, '拖放 文件');
  fs.mkdirSync(folder);
  const files = [path.join(folder, '中文 名字.txt'), path.join(folder, 'second file.png')];
  for (const file of files) fs.writeFileSync(file, 'x');
  const href = await host.session.execute('window.__sameDocument = true; return location.href;');

  // Web links only: the window takes the drag, and nothing comes of it.
  await dropTaken(['https://example.com/page', 'http://127.0.0.1:9/x']);
  // Then files: the links, had they gone anywhere, would be in the input before them.
  await dropTaken(files.map((file) => pathToFileURL(file).href));
  const value = await waitFor(inputValue, 'the dropped paths in the input', 20000);
  assert.equal(value, files.map((file) => `“${file}”`).join(','));

  assert.equal(await host.session.execute('return location.href;'), href);
  assert.equal(await host.session.execute('return window.__sameDocument === true;'), true);
});
