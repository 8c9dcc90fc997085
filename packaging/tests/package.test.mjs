// The Debian package: its layout, control fields and shipped files, lintian, hardened binaries,
// and the Host started from an extracted copy under Xvfb. Run through `make test-package`, which
// builds the package first; everything is unpacked into a temporary folder.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
const { freePort, isAlive, processesRunning, startDisplay, waitFor } = await import(
  path.resolve(here, '../../host/tests/e2e/harness.mjs')
);
const { decodePng } = await import(path.resolve(here, '../../host/tests/e2e/png.mjs'));
const readPng = (file) => decodePng(fs.readFileSync(file));

const packageDir = process.env.TOVAK_PACKAGE_DIR;
const cmakeCache = fs.readFileSync(process.env.TOVAK_CMAKE_CACHE, 'utf8');
const buildSettings = fs.readFileSync(process.env.TOVAK_BUILD_SETTINGS, 'utf8');
const cacheValue = (name) => cmakeCache.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm'))?.[1];
const version = cacheValue('CMAKE_PROJECT_VERSION');
const appId = cacheValue('TOVAK_APP_ID');
const mkSuffix = JSON.parse(buildSettings.match(/#define TOVAK_MK_SUFFIX (".*")/)[1]);
const requestSalt = fs.readFileSync(path.resolve(here, '../../protocol/request-salt.txt'), 'utf8').trim();
const iconSizes = [16, 22, 24, 32, 48, 64, 128, 256];

const debs = fs.readdirSync(packageDir).filter((name) => name.endsWith('.deb'));
assert.equal(debs.length, 1, `one package in ${packageDir}: ${debs}`);
const deb = path.join(packageDir, debs[0]);

let tmp;
let root;
before(() => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tovak-package-'));
  root = path.join(tmp, 'root');
  execFileSync('dpkg-deb', ['-x', deb, root]);
});
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const run = (program, args, options = {}) => spawnSync(program, args, { encoding: 'utf8', ...options });

/** The package's data entries as `dpkg-deb -c` lists them, the root folder "./" (named "/") included. */
function packageEntries() {
  return execFileSync('dpkg-deb', ['-c', deb], { encoding: 'utf8' })
    .trim()
    .split('\n')
    .map((line) => {
      const [mode, owner, size, , , ...rest] = line.split(/\s+/);
      const [name, target] = rest.join(' ').split(' -> ');
      return { mode, owner, size: Number(size), name: name.replace(/^\.\//, '/'), target };
    });
}

test('the package holds exactly the installed layout', () => {
  assert.equal(path.basename(deb), `tovakmate_${version}_amd64.deb`);
  const entries = packageEntries();
  for (const entry of entries) assert.equal(entry.owner, 'root/root', entry.name);
  const files = entries.filter((entry) => !entry.mode.startsWith('d'));
  const expected = [
    '/usr/bin/tovakmate',
    '/usr/lib/tovakmate/tovakmate',
    '/usr/lib/tovakmate/TovakServer',
    `/usr/share/applications/${appId}.desktop`,
    `/usr/share/metainfo/${appId}.metainfo.xml`,
    ...iconSizes.map((size) => `/usr/share/icons/hicolor/${size}x${size}/apps/${appId}.png`),
    `/usr/share/icons/hicolor/scalable/apps/${appId}.svg`,
    '/usr/share/doc/tovakmate/copyright',
    '/usr/share/doc/tovakmate/changelog.gz',
    '/usr/share/man/man1/tovakmate.1.gz',
  ];
  assert.deepEqual(files.map((entry) => entry.name).sort(), expected.sort());
  const byName = Object.fromEntries(files.map((entry) => [entry.name, entry]));
  assert.equal(byName['/usr/bin/tovakmate'].mode, 'lrwxrwxrwx');
  assert.equal(byName['/usr/bin/tovakmate'].target, '../lib/tovakmate/tovakmate');
  assert.equal(byName['/usr/lib/tovakmate/tovakmate'].mode, '-rwxr-xr-x');
  assert.equal(byName['/usr/lib/tovakmate/TovakServer'].mode, '-rwxr-xr-x');
  assert.equal(byName['/usr/share/doc/tovakmate/copyright'].mode, '-rw-r--r--');
  for (const entry of entries.filter((e) => e.mode.startsWith('d'))) assert.equal(entry.mode, 'drwxr-xr-x', entry.name);
});

test('control fields: version, computed dependencies, Chromium recommended', () => {
  const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
  assert.equal(field('Package'), 'tovakmate');
  assert.equal(field('Version'), version);
  assert.equal(field('Architecture'), 'amd64');
  assert.equal(field('Recommends'), 'chromium');
  const depends = field('Depends').split(/,\s*/).map((dependency) => dependency.split(' ')[0]);
  // From the binaries' shared libraries: WebKitGTK and GTK for the Host, SQLite and the HTTP
  // library for the server, the C and C++ runtimes for both.
  for (const library of ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libsqlite3-0', 'libcpp-httplib0.11', 'libc6', 'libstdc++6']) {
    assert.ok(depends.includes(library), `Depends lacks ${library}: ${depends}`);
  }
  // As dpkg-gencontrol counts: a file or link by its own size in whole KiB, any other entry as 1 KiB. The Host
  // is counted once, not again through its /usr/bin link.
  const kib = (bytes) => Math.ceil(bytes / 1024);
  const expected = packageEntries().reduce((sum, entry) => {
    if (entry.mode.startsWith('-')) return sum + kib(entry.size);
    if (entry.mode.startsWith('l')) return sum + kib(Buffer.byteLength(entry.target));
    return sum + 1;
  }, 0);
  assert.equal(field('Installed-Size'), String(expected));
});

test('the desktop entry, metainfo and icons are valid and agree', () => {
  const desktopFile = path.join(root, `usr/share/applications/${appId}.desktop`);
  const desktopCheck = run('desktop-file-validate', [desktopFile]);
  assert.equal(desktopCheck.status, 0, desktopCheck.stdout + desktopCheck.stderr);
  assert.equal(desktopCheck.stdout.trim(), '', 'no hints either');
  const metainfoCheck = run('appstreamcli', ['validate', '--no-net', '--pedantic', path.join(root, `usr/share/metainfo/${appId}.metainfo.xml`)]);
  assert.equal(metainfoCheck.status, 0, metainfoCheck.stdout + metainfoCheck.stderr);

  const entry = Object.fromEntries(
    fs.readFileSync(desktopFile, 'utf8').split('\n').filter((line) => line.includes('=')).map((line) => line.split(/=(.*)/s).slice(0, 2)),
  );
  assert.equal(entry.Name, 'Tovak助手');
  assert.equal(entry.Exec, 'tovakmate');
  assert.equal(entry.Icon, appId);
  assert.equal(entry.StartupWMClass, appId);
  const metainfo = fs.readFileSync(path.join(root, `usr/share/metainfo/${appId}.metainfo.xml`), 'utf8');
  assert.match(metainfo, new RegExp(`<launchable type="desktop-id">${appId.replaceAll('.', '\\.')}\\.desktop</launchable>`));
  assert.match(metainfo, new RegExp(`<release version="${version.replaceAll('.', '\\.')}"`));

  for (const size of iconSizes) {
    const { width, height } = readPng(path.join(root, `usr/share/icons/hicolor/${size}x${size}/apps/${appId}.png`));
    assert.deepEqual([width, height], [size, size]);
  }
  const changelog = zlib.gunzipSync(fs.readFileSync(path.join(root, 'usr/share/doc/tovakmate/changelog.gz'))).toString();
  assert.ok(changelog.startsWith(`tovakmate (${version}) `), changelog);
});

test('lintian finds no errors', (t) => {
  const result = run('lintian', ['--tag-display-limit', '0', deb]);
  assert.ok(result.status === 0 || result.status === 1, result.stderr);
  const lines = result.stdout.trim().split('\n').filter(Boolean);
  for (const line of lines) t.diagnostic(line);
  assert.deepEqual(lines.filter((line) => /^E: /.test(line)), []);
});

test('the binaries are stripped and hardened', () => {
  for (const binary of ['usr/lib/tovakmate/tovakmate', 'usr/lib/tovakmate/TovakServer']) {
    const file = path.join(root, binary);
    // Control-flow protection is not asked for: Debian 12's C start files (Scrt1.o, crti.o) carry
    // no CET marks, so the linker leaves the mark off every program.
    const check = run('hardening-check', ['--nocfprotection', file]);
    assert.equal(check.status, 0, check.stdout + check.stderr);
    for (const feature of ['Position Independent Executable', 'Stack protected', 'Fortify Source functions', 'Read-only relocations', 'Immediate binding']) {
      assert.match(check.stdout, new RegExp(`${feature}: yes`), check.stdout);
    }
    assert.match(execFileSync('file', ['-b', file], { encoding: 'utf8' }), /, stripped/);
    assert.doesNotMatch(execFileSync('readelf', ['-S', '-W', file], { encoding: 'utf8' }), /\.debug_info|\.symtab/);
  }
});

test('the Host from the extracted package shows its window, starts the server beside it, and boot points into the package', async (t) => {
  const host = path.join(root, 'usr/bin/tovakmate');
  const server = path.join(root, 'usr/lib/tovakmate/TovakServer');
  const home = path.join(tmp, 'home');
  const env = {
    ...process.env,
    HOME: path.join(home, 'home'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
    TOVAK_SERVER_PORT: String(await freePort()),
  };
  for (const dir of ['home', 'data', 'cache', 'config', 'runtime']) fs.mkdirSync(path.join(home, dir), { recursive: true, mode: 0o700 });

  const display = await startDisplay();
  // Started the way a launcher that reads the output would: the Host's streams are pipes. The server it starts
  // must not hold them, or the reader never sees their end while the server runs on.
  const hostProcess = spawn(host, [], { env: { ...env, ...display.env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let hostOutput = '';
  let pipesEnded = false;
  void Promise.all(
    [hostProcess.stdout, hostProcess.stderr].map((stream) => {
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => (hostOutput += chunk));
      return new Promise((resolve) => stream.once('close', resolve));
    }),
  ).then(() => (pipesEnded = true));
  const hostRuns = () => hostProcess.exitCode === null && hostProcess.signalCode === null;
  /** A failed wait says whether the Host still runs, what it wrote, and whether the display answers. */
  const withHostState = (error) => {
    const state = hostRuns() ? 'still runs' : `ended (${hostProcess.exitCode ?? hostProcess.signalCode})`;
    const x = run('xdpyinfo', [], { env: { ...env, ...display.env } }).status === 0 ? 'answers' : 'does not answer';
    throw new Error(`${error.message}; the Host ${state} and wrote: ${hostOutput || '(nothing)'}; display ${display.display} ${x}`);
  };
  t.after(async () => {
    if (hostProcess.exitCode === null && hostProcess.signalCode === null) hostProcess.kill('SIGTERM');
    for (const pid of processesRunning(server)) if (isAlive(pid)) process.kill(pid, 'SIGTERM');
    await display.stop();
  });

  // Docks match StartupWMClass with the window's class and show the entry's icon for it. One listing gives the
  // window and its class (`xwininfo -tree` prints the class once GTK has set it), so no second read can miss it.
  const xEnv = { ...env, ...display.env };
  const { windowId, wmClass } = await waitFor(() => {
    if (!hostRuns()) throw new Error('the Host ended before its window showed');
    const tree = run('xwininfo', ['-root', '-tree'], { env: xEnv }).stdout;
    // GTK's hidden 10 × 10 leader window carries the title too. A display shared by mistake with another
    // program's client (one that assumes ":0") could show a second such window: only this Host's counts.
    for (const line of tree.split('\n').filter((entry) => / \d{3,}x\d{3,}\+/.test(entry))) {
      const found = line.match(/^\s*(0x[0-9a-f]+) "Tovak助手": \("([^"]*)" "([^"]*)"\)/);
      if (!found) continue;
      const pid = run('xprop', ['-id', found[1], '_NET_WM_PID'], { env: xEnv }).stdout.match(/= (\d+)/)?.[1];
      if (Number(pid) === hostProcess.pid) return { windowId: found[1], wmClass: found[3] };
    }
    return null;
  }, 'the window "Tovak助手" with its class', 60000).catch(withHostState);
  assert.equal(wmClass, appId);
  // GTK writes the icon property when it realises the window, which happens when the window is shown after the
  // page has loaded: a cold first load can take a while, so this wait has a bound of its own.
  const iconValues = await waitFor(() => {
    const values = run('xprop', ['-id', windowId, '-notype', '-f', '_NET_WM_ICON', '32c', '_NET_WM_ICON'], { env: xEnv })
      .stdout.replace(/^[^=]*=/, '')
      .split(',')
      .map(Number);
    return values.length > 2 && values;
  }, 'the window icon', 30000).catch(withHostState);
  assert.deepEqual(iconValues.slice(0, 2), [32, 32]);
  const shipped = readPng(path.join(root, `usr/share/icons/hicolor/32x32/apps/${appId}.png`));
  let worst = 0;
  for (let i = 0; i < 32 * 32; i++) {
    const argb = iconValues[2 + i];
    const windowPixel = [(argb >>> 16) & 255, (argb >>> 8) & 255, argb & 255, argb >>> 24];
    const alpha = shipped.rgba[i * 4 + 3];
    for (let c = 0; c < 4; c++) {
      // Colour only counts where the pixel is mostly opaque in both.
      if (c < 3 && (alpha < 128 || windowPixel[3] < 128)) continue;
      worst = Math.max(worst, Math.abs(windowPixel[c] - shipped.rgba[i * 4 + c]));
    }
  }
  assert.ok(worst <= 40, `the window icon differs from the shipped 32 px icon by up to ${worst} levels`);

  await waitFor(() => processesRunning(server).length > 0, 'the server started from beside the Host', 20000).catch(withHostState);

  const keyFile = path.join(env.XDG_DATA_HOME, appId, 'mk');
  const base = `http://127.0.0.1:${env.TOVAK_SERVER_PORT}`;
  await waitFor(async () => {
    try {
      return fs.existsSync(keyFile) && (await fetch(`${base}/`)).status > 0;
    } catch {
      return false;
    }
  }, 'the server answering', 20000);
  const mk = sha256(Buffer.concat([fs.readFileSync(keyFile), Buffer.from(mkSuffix)]));
  const id = sha256(Buffer.from('0' + requestSalt)) + '0';
  const reply = await fetch(`${base}/v0/chat/boot?id=${id}&mk=${mk}`, { method: 'POST' });
  assert.equal(await reply.text(), 'ok');

  const autostart = path.join(env.XDG_CONFIG_HOME, 'autostart', `${appId}.server.desktop`);
  const check = run('desktop-file-validate', [autostart]);
  assert.equal(check.status, 0, check.stdout + check.stderr);
  const exec = fs.readFileSync(autostart, 'utf8').match(/^Exec=(.*)$/m)[1];
  assert.equal(exec, `"${server}"`);

  // Killed, the Host leaves its output pipes to end (its web helpers follow it) while the server runs on.
  hostProcess.kill('SIGKILL');
  await waitFor(() => pipesEnded, 'the end of the Host\'s output pipes', 30000);
  assert.ok(processesRunning(server).length > 0, 'the server ended with the Host');
  assert.ok((await fetch(`${base}/`)).status > 0, 'the server still answers');
});

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

