// The Host's services through the real Host under Xvfb: session files saved and read from the
// page, the request key, images and file lists pasted from the X clipboard, and the open dialog
// cancelled with Escape.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import zlib from 'node:zlib';

import { openHostOnEntryPage, waitFor } from './harness.mjs';
import { decodePng } from './png.mjs';

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
const settingsHeader = process.env.TOVAK_BUILD_SETTINGS;
assert.ok(hostBinary && settingsHeader, 'TOVAK_HOST_AUTOMATION_BIN and TOVAK_BUILD_SETTINGS must be set');

// The build settings as compiled into the Host.
function buildSetting(name) {
  const match = fs.readFileSync(settingsHeader, 'utf8').match(new RegExp(`#define ${name} "(.*)"`));
  assert.ok(match, `${name} in ${settingsHeader}`);
  return JSON.parse(`"${match[1]}"`);
}

let display;
let host;
let sandbox;
let session;
let dataDir;
const clipboardOwners = [];

function x(command, args, options = {}) {
  const result = spawnSync(command, args, { env: { ...sandbox.env, ...display.env }, ...options });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')}: ${result.stderr}`);
  return result.stdout.toString();
}

// Puts `bytes` on the CLIPBOARD selection as `target`; xclip keeps serving it until stopped.
async function setClipboard(target, bytes) {
  while (clipboardOwners.length) clipboardOwners.pop().kill('SIGTERM');
  const owner = spawn('xclip', ['-selection', 'clipboard', '-t', target, '-i', '-quiet'], {
    env: { ...sandbox.env, ...display.env },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  clipboardOwners.push(owner);
  owner.stdin.end(bytes);
  await waitFor(() => {
    const offered = spawnSync('xclip', ['-selection', 'clipboard', '-o', '-t', 'TARGETS'], {
      env: { ...sandbox.env, ...display.env },
    });
    return offered.status === 0 && offered.stdout.toString().split('\n').includes(target);
  }, `xclip offering ${target}`);
}

// ---- PNG (8-bit RGB/RGBA, not interlaced) ----------------------------------------------------

function pngChunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(body));
  return Buffer.concat([length, body, crc]);
}

function encodePng(width, height, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  const rows = [];
  for (let y = 0; y < height; y++) {
    rows.push(Buffer.from([0]), rgba.subarray(y * width * 4, (y + 1) * width * 4));
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- set-up ------------------------------------------------------------------------------------

before(async () => {
  // The usual umask, which the Host inherits: what it creates must still be the user's alone.
  process.umask(0o022);
  host = await openHostOnEntryPage({ hostBinary });
  ({ sandbox, display, session } = host);
  dataDir = path.join(sandbox.env.XDG_DATA_HOME, buildSetting('TOVAK_APP_ID'));
});

after(async () => {
  for (const owner of clipboardOwners) owner.kill('SIGTERM');
  await host?.close();
});

test('session files saved and read back from the page', async () => {
  const text = `长消息 ${'🤔 多字节 text '.repeat(300)}`;
  const saved = await session.invoke('save_session_file', { content: text, sessionid: 'V1StGXR8_Z5jdHi6B-myT', subdir: '0' });
  const file = path.join(dataDir, '0', 'V1StGXR8_Z5jdHi6B-myT');
  assert.deepEqual(saved, { ok: true, value: file });

  const stored = fs.readFileSync(file);
  const plain = Buffer.from(text, 'utf8');
  assert.equal(stored.length, plain.length);
  assert.ok(stored.every((byte, i) => byte !== plain[i]), 'every stored byte is scrambled');

  assert.deepEqual(await session.invoke('read_session_file', { sessionid: 'V1StGXR8_Z5jdHi6B-myT', subdir: '0' }), {
    ok: true,
    value: text,
  });
  const missing = await session.invoke('read_session_file', { sessionid: 'nope', subdir: '0' });
  assert.deepEqual(missing, { ok: false, error: '读取失败: No such file or directory (os error 2)' });

  const modeOf = (file) => fs.statSync(file).mode & 0o777;
  assert.deepEqual([modeOf(dataDir), modeOf(path.dirname(file)), modeOf(file)], [0o700, 0o700, 0o600]);

  // The key file and the web view's storage share the data folder: no command reaches them (a
  // clear of "mk" used to leave a folder where the key file belongs).
  const webview = fs.readdirSync(path.join(dataDir, 'webview'));
  for (const subdir of ['..', 'mk', 'webview', '5']) {
    const escaping = await session.invoke('clear_session_dir', { subdir });
    assert.equal(escaping.ok, false);
    assert.match(escaping.error, /^清空失败: subdir must be a chat kind code/);
  }
  assert.equal(fs.existsSync(path.join(dataDir, 'mk')), false);
  // The web view may add folders of its own meanwhile; what counts is that nothing went.
  const webviewAfter = fs.readdirSync(path.join(dataDir, 'webview'));
  assert.deepEqual(webview.filter((name) => !webviewAfter.includes(name)), [], 'a rejected clear removed web view data');
  assert.ok(fs.existsSync(file), 'a rejected clear removes nothing');

  assert.deepEqual(await session.invoke('clear_session_dir', { subdir: '0' }), { ok: true, value: null });
  assert.deepEqual(fs.readdirSync(path.join(dataDir, '0')), []);
});

test('get_mk: "" without a key file, then the key of the file, then cached', async () => {
  assert.deepEqual(await session.invoke('get_mk', {}), { ok: true, value: '' });
  fs.writeFileSync(path.join(dataDir, 'mk'), 'key file text\n');
  const expected = crypto
    .createHash('sha256')
    .update(Buffer.concat([Buffer.from('key file text\n'), Buffer.from(buildSetting('TOVAK_MK_SUFFIX'), 'latin1')]))
    .digest('hex');
  assert.deepEqual(await session.invoke('get_mk', {}), { ok: true, value: expected });
  fs.writeFileSync(path.join(dataDir, 'mk'), 'changed');
  assert.deepEqual(await session.invoke('get_mk', {}), { ok: true, value: expected });
});

test('an image on the clipboard comes back as a PNG file with the same pixels', async () => {
  const width = 17;
  const height = 9;
  const rgba = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x0 = 0; x0 < width; x0++) {
      const p = (y * width + x0) * 4;
      rgba.set([x0 * 15, y * 28, (x0 * y * 7) & 0xff, x0 % 2 ? 255 : 128], p);
    }
  }
  await setClipboard('image/png', encodePng(width, height, rgba));

  const before = new Date();
  const result = await session.invoke('get_pasted_image', {});
  assert.equal(result.ok, true, result.error);
  const folder = path.join(sandbox.env.HOME, 'Tovak', 'tmp');
  assert.equal(path.dirname(result.value), folder);
  assert.match(path.basename(result.value), /^image_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.png$/);
  const stamp = path.basename(result.value).slice(6, 25).replace('_', 'T').replace(/-(\d\d)-(\d\d)$/, ':$1:$2');
  assert.ok(Math.abs(new Date(stamp) - before) < 60000, `the name carries the local time: ${stamp}`);

  assert.equal(fs.statSync(result.value).mode & 0o777, 0o600);
  assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
  const file = fs.readFileSync(result.value);
  assert.equal(file.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'PNG signature');
  const decoded = decodePng(file);
  assert.equal(decoded.width, width);
  assert.equal(decoded.height, height);
  assert.ok(decoded.rgba.equals(rgba), 'same pixels');
});

test('copied files with a Chinese name come back as paths (text/uri-list, gnome-copied-files)', async () => {
  const files = [path.join(sandbox.root, '中文 文件.txt'), path.join(sandbox.root, 'notes#1.md')];
  for (const file of files) fs.writeFileSync(file, 'x');
  const uris = files.map((file) => `file://${file.split('/').map(encodeURIComponent).join('/')}`);
  await setClipboard('text/uri-list', `${uris.join('\r\n')}\r\n`);

  assert.deepEqual(await session.invoke('get_pasted_file_paths', {}), { ok: true, value: files });
  const image = await session.invoke('get_pasted_image', {});
  assert.equal(image.ok, false);
  assert.match(image.error, /^读取剪贴板图片失败: /);

  // What GNOME Files and similar file managers offer instead of a text/uri-list.
  await setClipboard('x-special/gnome-copied-files', `copy\n${uris.reverse().join('\n')}`);
  assert.deepEqual(await session.invoke('get_pasted_file_paths', {}), { ok: true, value: [...files].reverse() });
});

// Waits for the open dialog's window and presses Escape in it.
async function closeOpenDialogWithEscape() {
  const dialog = await waitFor(() => {
    const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^打开$'], {
      env: { ...sandbox.env, ...display.env },
    });
    return found.status === 0 && found.stdout.toString().trim().split('\n')[0];
  }, 'the open dialog');
  x('xdotool', ['windowfocus', '--sync', dialog, 'key', '--clearmodifiers', 'Escape']);
}

test('the open dialog closed with Escape rejects with "用户取消了选择"', async () => {
  const pending = session.invoke('open_file_dialog', {});
  await closeOpenDialogWithEscape();
  assert.deepEqual(await pending, { ok: false, error: '用户取消了选择' });
});

test('a second dialog requested while one is open is refused; the open one still answers', async () => {
  // Both requests leave the page at once; the second reaches the Host while the first dialog runs.
  const second = await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: error.message }));
     window.__firstDialog = settle(window.__TOVAK__.invoke('open_file_dialog', {}));
     settle(window.__TOVAK__.invoke('open_file_dialog', {})).then(done);`,
  );
  assert.deepEqual(second, { ok: false, error: '已有一个对话框打开，请先完成或关闭它' });
  await closeOpenDialogWithEscape();
  const first = await session.executeAsync('window.__firstDialog.then(arguments[arguments.length - 1]);');
  assert.deepEqual(first, { ok: false, error: '用户取消了选择' });
});
