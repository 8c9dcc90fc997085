// End-to-end harness: a private Xvfb display, WebKitWebDriver, and WebDriver sessions on the
// Host's automation build. Plain fetch against the WebDriver HTTP API; no npm packages.
// See README.md in this folder.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const HOST_ORIGIN = 'tovak://app';
export const ENTRY_URL = `${HOST_ORIGIN}/index.html`;

// Polls `probe` until it returns a truthy value; throws with `what` after `timeoutMs`.
export async function waitFor(probe, what, timeoutMs = 10000, intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  return exited;
}

// An authority file with one random MIT-MAGIC-COOKIE-1 for any display (family "wild", no
// display number), in the layout libXau reads: big-endian lengths, each field after its length.
function writeCookieFile(file) {
  const field = (bytes) => {
    const length = Buffer.alloc(2);
    length.writeUInt16BE(bytes.length);
    return Buffer.concat([length, bytes]);
  };
  const family = Buffer.from([0xff, 0xff]);
  const record = Buffer.concat([
    family,
    field(Buffer.alloc(0)),
    field(Buffer.alloc(0)),
    field(Buffer.from('MIT-MAGIC-COOKIE-1')),
    field(crypto.randomBytes(16)),
  ]);
  fs.writeFileSync(file, record, { mode: 0o600 });
}

// Starts Xvfb on a free display number that only holders of its cookie may use, so a client
// meant for another display (another test's, or a stale ":0") can never open windows on it.
// Resolves to { display, env, stop }: `env` holds DISPLAY and XAUTHORITY for the clients.
export async function startDisplay() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovak-x-'));
  const authority = path.join(dir, 'Xauthority');
  writeCookieFile(authority);
  const xvfb = spawn(
    'Xvfb',
    ['-displayfd', '3', '-auth', authority, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] },
  );
  let stderr = '';
  xvfb.stderr.on('data', (chunk) => (stderr += chunk));
  let number = '';
  try {
    await new Promise((resolve, reject) => {
      xvfb.stdio[3].on('data', (chunk) => {
        number += chunk;
        if (number.includes('\n')) resolve();
      });
      xvfb.on('exit', (code) => reject(new Error(`Xvfb exited (${code}): ${stderr}`)));
    });
  } catch (error) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }
  const display = `:${number.trim()}`;
  return {
    display,
    env: { DISPLAY: display, XAUTHORITY: authority },
    stop: async () => {
      await stopProcess(xvfb);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// Starts WebKitWebDriver with `env` (which the Host inherits: DISPLAY, XDG_DATA_HOME, …).
export async function startDriver(env) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  driver.stdout.on('data', (chunk) => (log += chunk));
  driver.stderr.on('data', (chunk) => (log += chunk));
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${log}`);
    try {
      return (await fetch(`${url}/status`)).ok;
    } catch {
      return false;
    }
  }, 'WebKitWebDriver');
  return { url, log: () => log, stop: () => stopProcess(driver) };
}

async function webdriver(method, url, body) {
  const response = await fetch(url, {
    method,
    headers: { 'Content-Type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const reply = await response.json();
  if (!response.ok) {
    const error = reply.value || {};
    throw new Error(`WebDriver ${method} ${url}: ${error.error}: ${error.message}`);
  }
  return reply.value;
}

// One WebDriver session = one Host process with its main window.
export class HostSession {
  static async start(driver, binary) {
    const value = await webdriver('POST', `${driver.url}/session`, {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
    });
    return new HostSession(`${driver.url}/session/${value.sessionId}`);
  }

  constructor(base) {
    this.base = base;
  }

  navigate(url) {
    return webdriver('POST', `${this.base}/url`, { url });
  }

  title() {
    return webdriver('GET', `${this.base}/title`);
  }

  // Runs a function body in the page; `args` arrive as `arguments`.
  execute(script, args = []) {
    return webdriver('POST', `${this.base}/execute/sync`, { script, args });
  }

  // Like execute; the script ends by calling arguments[arguments.length - 1](result).
  executeAsync(script, args = []) {
    return webdriver('POST', `${this.base}/execute/async`, { script, args });
  }

  // Calls window.__TOVAK__.invoke; resolves to { ok: true, value } or { ok: false, error }.
  invoke(name, args) {
    return this.bridge('invoke', [name, args]);
  }

  // Calls a bridge operation by its dotted name ("invoke", "fs.writeTextFile", …) with `args`.
  bridge(operation, args) {
    return this.executeAsync(
      `const [operation, args, done] = arguments;
       const target = operation.split('.').reduce((object, key) => object[key], window.__TOVAK__);
       Promise.resolve()
         .then(() => target(...args))
         .then((value) => done({ ok: true, value: value === undefined ? null : value }),
               (error) => done({ ok: false, error: error instanceof Error ? error.message : String(error) }));`,
      [operation, args],
    );
  }

  // Clicks the first element matching `selector` as the user would (a real pointer event).
  async click(selector) {
    const element = await webdriver('POST', `${this.base}/element`, { using: 'css selector', value: selector });
    const id = Object.values(element)[0];
    return webdriver('POST', `${this.base}/element/${id}/click`, {});
  }

  // Closes the main window; the Host process then exits.
  close() {
    return webdriver('DELETE', this.base);
  }
}

// A folder holding a copy of the Host (and, when given, a stand-in server beside it) plus
// private XDG folders, so runs neither see nor touch the user's data. The Host and the server
// it starts use `serverPort` (by default a free port nobody listens on), never the app's own.
export async function makeSandbox({ hostBinary, serverStandIn, serverPort }) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tovak-e2e-'));
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  const host = path.join(bin, path.basename(hostBinary));
  fs.copyFileSync(hostBinary, host);
  fs.chmodSync(host, 0o755);
  if (serverStandIn) {
    fs.copyFileSync(serverStandIn, path.join(bin, 'TovakServer'));
    fs.chmodSync(path.join(bin, 'TovakServer'), 0o755);
  }
  const env = {
    ...process.env,
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
    TOVAK_SERVER_PORT: String(serverPort ?? (await freePort())),
  };
  for (const dir of ['home', 'data', 'cache', 'config', 'runtime']) {
    fs.mkdirSync(path.join(root, dir), { mode: 0o700 });
  }
  return { root, host, bin, env, remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}

// Process ids whose executable is `file`.
export function processesRunning(file) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === file) pids.push(Number(entry));
    } catch {
      // another user's process, or gone meanwhile
    }
  }
  return pids;
}

export function isAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}

/**
 * The usual set-up of a page-level test: a sandbox, a display, WebKitWebDriver and the Host
 * opened on the entry page (with `serverStandIn` beside it, when given). `env` adds to the Host's
 * environment and `unsetEnv` names variables it must not see. `close()` stops them in reverse order.
 */
export async function openHostOnEntryPage({ hostBinary, serverStandIn, serverPort, env = {}, unsetEnv = [] }) {
  const sandbox = await makeSandbox({ hostBinary, serverStandIn, serverPort });
  const hostEnv = { ...sandbox.env, ...env };
  for (const name of unsetEnv) delete hostEnv[name];
  const display = await startDisplay();
  const driver = await startDriver({ ...hostEnv, ...display.env });
  const session = await HostSession.start(driver, sandbox.host);
  await session.navigate(ENTRY_URL);
  await waitFor(() => session.execute('return document.readyState === "complete";'), 'page load');
  return {
    sandbox,
    display,
    session,
    async close() {
      await session.close().catch(() => {});
      await driver.stop();
      await display.stop();
      sandbox.remove();
    },
  };
}
