// The real Host under Xvfb through WebKitWebDriver: entry page under its CSP, bridge errors,
// persistent local storage, and the server launch rules.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  ENTRY_URL,
  HostSession,
  isAlive,
  makeSandbox,
  processesRunning,
  startDisplay,
  startDriver,
  waitFor,
} from './harness.mjs';

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
const serverStandIn = process.env.TOVAK_FAKE_SERVER_BIN;
assert.ok(hostBinary && serverStandIn, 'TOVAK_HOST_AUTOMATION_BIN and TOVAK_FAKE_SERVER_BIN must be set');

let display;
let driver;
let sandbox;
let serverLog;

// Lines "<pid> <argument count> [<argument>]…" written by each stand-in server start.
function serverStarts() {
  if (!fs.existsSync(serverLog)) return [];
  return fs
    .readFileSync(serverLog, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [pid, count, ...args] = line.split(' ');
      return { pid: Number(pid), count: Number(count), args: args.join(' ') };
    });
}

async function openEntryPage() {
  const session = await HostSession.start(driver, sandbox.host);
  await session.navigate(ENTRY_URL);
  await waitFor(() => session.execute('return document.readyState === "complete";'), 'page load');
  return session;
}

before(async () => {
  sandbox = await makeSandbox({ hostBinary, serverStandIn });
  serverLog = path.join(sandbox.root, 'server-starts.log');
  display = await startDisplay();
  driver = await startDriver({ ...sandbox.env, ...display.env, TOVAK_FAKE_SERVER_LOG: serverLog });
});

after(async () => {
  for (const { pid } of serverStarts()) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  await driver?.stop();
  await display?.stop();
  sandbox?.remove();
});

test('first Host: entry page, bridge errors, server launched once', async (t) => {
  const session = await openEntryPage();

  await t.test('the stand-in server beside the Host was started once, with one empty argument', async () => {
    await waitFor(() => serverStarts().length > 0, 'the server start');
    assert.deepEqual(
      serverStarts().map(({ count, args }) => ({ count, args })),
      [{ count: 1, args: '[]' }],
    );
  });

  await t.test('the entry page runs its inline scripts under the CSP with no error', async () => {
    assert.equal(await session.title(), 'Chat');
    await waitFor(
      () => session.execute('return document.querySelector(\'[data-sidebar][data-started="true"]\') !== null;'),
      'the started shell',
    );
    const state = await session.execute(`return {
      nextScriptsRan: Array.isArray(self.__next_f),
      bridge: typeof window.__TOVAK__?.invoke,
      // Nothing listens on this run's server port: the notice request may fail, and only logs.
      errors: window.__TOVAK_PAGE_ERRORS__.filter((e) => !e.startsWith('console.error: [notice] rlis failed')),
    };`);
    assert.deepEqual(state, { nextScriptsRan: true, bridge: 'function', errors: [] });
  });

  await t.test('the start logs no GLib critical (a failed check on a GTK or WebKit call)', () => {
    // The Host's output reaches WebKitWebDriver, which started it.
    assert.doesNotMatch(driver.log(), /CRITICAL \*\*/);
  });

  await t.test('the CSP is served and enforced; unknown paths are 404', async () => {
    const result = await session.executeAsync(`const done = arguments[0];
      (async () => {
        const page = await fetch('/index.html');
        const missing = await fetch('/_next/static/no-such-file.js');
        // A missing refusal ends in the WebDriver script time-out, which fails the test.
        const refused = new Promise((resolve) =>
          document.addEventListener('securitypolicyviolation', resolve, { once: true }));
        const script = document.createElement('script');
        script.textContent = 'window.__injected = true;';
        document.head.appendChild(script);
        await refused;
        return {
          csp: page.headers.get('content-security-policy'),
          type: page.headers.get('content-type'),
          missing: missing.status,
          injectedRan: window.__injected === true,
          errors: window.__TOVAK_PAGE_ERRORS__.slice(),
        };
      })().then(done, (error) => done({ failed: String(error) }));`);
    assert.match(result.csp, /^script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+; default-src 'self'; /);
    assert.match(result.csp, /; frame-src 'none';/);
    assert.match(result.type, /^text\/html/);
    assert.equal(result.missing, 404);
    assert.equal(result.injectedRan, false, 'an unhashed inline script must be refused');
    assert.ok(result.errors.some((error) => error.startsWith('csp: script-src')), result.errors.join('\n'));
  });

  await t.test('the window: title, 1080 × 750, kept above, 32 × 32 icon', () => {
    const tree = execFileSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, ...display.env }, encoding: 'utf8' });
    const line = tree.split('\n').find((entry) => entry.includes('"Tovak助手"'));
    assert.ok(line, tree);
    const [, id, width, height] = line.match(/(0x[0-9a-f]+) .* (\d+)x(\d+)\+/);
    assert.deepEqual([Number(width), Number(height)], [1080, 750]);
    const properties = execFileSync('xprop', ['-id', id, '_NET_WM_STATE', '_NET_WM_ICON'], {
      env: { ...process.env, ...display.env },
      encoding: 'utf8',
    });
    assert.match(properties, /_NET_WM_STATE_ABOVE/);
    assert.match(properties, /Icon \(32 x 32\)/);
  });

  await t.test('an unknown command is rejected with its exact text', async () => {
    assert.deepEqual(await session.invoke('no_such_command', {}), {
      ok: false,
      error: 'command no_such_command not found',
    });
  });

  await t.test('clear_cache drops the web view caches, answers null and keeps local storage', async () => {
    // The page's reset clears its own storage; the Host's part is only the caches.
    await session.execute('localStorage.setItem("tovak-e2e-cache", "still here");');
    assert.deepEqual(await session.invoke('clear_cache', {}), { ok: true, value: null });
    assert.equal(await session.execute('return localStorage.getItem("tovak-e2e-cache");'), 'still here');
  });

  await t.test('an argument of the wrong type is rejected with the "invalid args" text', async () => {
    assert.deepEqual(await session.invoke('read_session_file', { sessionid: 'abc', subdir: 4 }), {
      ok: false,
      error:
        'invalid args `subdir` for command `read_session_file`: invalid type: integer `4`, expected a string',
    });
  });

  await t.test('the bridge has no top-level writeText and writes only files picked in the save dialog', async () => {
    assert.equal(await session.execute('return typeof window.__TOVAK__.writeText;'), 'undefined');
    const target = path.join(sandbox.root, 'not-chosen.txt');
    const written = await session.bridge('fs.writeTextFile', [target, 'x']);
    assert.equal(written.ok, false);
    assert.match(written.error, /not allowed/);
    assert.equal(fs.existsSync(target), false);
  });

  await session.execute('localStorage.setItem("tovak-e2e", "kept across restarts");');
  await session.close();

  await t.test('closing the window ends the Host and leaves the server running', async () => {
    await waitFor(() => processesRunning(sandbox.host).length === 0, 'the Host to exit');
    const [server] = serverStarts();
    assert.ok(isAlive(server.pid), 'the server must outlive the Host');
  });
});

test('second Host: local storage kept, no second server, server_start launches one', async (t) => {
  const session = await openEntryPage();

  await t.test('a value written to localStorage survives the restart', async () => {
    assert.equal(await session.execute('return localStorage.getItem("tovak-e2e");'), 'kept across restarts');
  });

  await t.test('the second start-up finds the running server and starts none', async () => {
    assert.equal(serverStarts().length, 1);
  });

  await t.test('server_start resolves with null and starts the server again', async () => {
    assert.deepEqual(await session.invoke('server_start', {}), { ok: true, value: null });
    await waitFor(() => serverStarts().length === 2, 'the second server start');
  });

  await session.close();
});
