// GL drivers: the Host's own process paints no GL and loads no driver (Mesa would bring LLVM with
// it), its web process, which cannot start without EGL, gets EGL back, and programs the Host starts
// later (here the server, through server_start) see the user's environment. A user's own GDK_GL or
// EGL vendor setting is left as it is.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { openHostOnEntryPage, processesRunning, waitFor } from './harness.mjs';

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
const serverStandIn = process.env.TOVAK_FAKE_SERVER_BIN;
assert.ok(hostBinary && serverStandIn, 'TOVAK_HOST_AUTOMATION_BIN and TOVAK_FAKE_SERVER_BIN must be set');

const GL_VARIABLES = ['GDK_GL', '__EGL_VENDOR_LIBRARY_FILENAMES', '__EGL_VENDOR_LIBRARY_DIRS'];
const VENDOR_DIR = '/usr/share/glvnd/egl_vendor.d';
// An EGL or GLX vendor library, a DRI driver or LLVM; libEGL.so.1 itself is only the dispatcher.
const GL_DRIVER = /\/(libEGL_\w+\.so|libGLX_\w+\.so|\w+_dri\.so|libLLVM)[^/]*$/;

function glDriversMapped(pid) {
  const files = fs
    .readFileSync(`/proc/${pid}/maps`, 'utf8')
    .split('\n')
    .map((line) => line.split(/\s+/).slice(5).join(' '));
  return [...new Set(files.filter((file) => GL_DRIVER.test(file)).map((file) => path.basename(file)))];
}

function childrenNamed(parent, name) {
  return fs.readdirSync('/proc').filter((entry) => {
    if (!/^\d+$/.test(entry)) return false;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const command = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === parent && command === name;
    } catch {
      return false;
    }
  });
}

// The GL variables a process started with (undefined: not set).
function glEnvironment(pid) {
  const entries = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
  return Object.fromEntries(
    GL_VARIABLES.map((name) => {
      const entry = entries.find((line) => line.startsWith(`${name}=`));
      return [name, entry === undefined ? undefined : entry.slice(name.length + 1)];
    }),
  );
}

function firstVendorFile() {
  const file = fs.readdirSync(VENDOR_DIR).filter((name) => name.endsWith('.json')).sort()[0];
  assert.ok(file, `no EGL vendor file in ${VENDOR_DIR}`);
  return path.join(VENDOR_DIR, file);
}

// The Host with the stand-in server beside it, on its entry page, under `given` as its only GL
// settings.
async function openHost(given) {
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovak-gl-'));
  const serverLog = path.join(logDir, 'server-starts.log');
  const host = await openHostOnEntryPage({
    hostBinary,
    serverStandIn,
    env: { ...given, TOVAK_FAKE_SERVER_LOG: serverLog },
    unsetEnv: GL_VARIABLES.filter((variable) => !(variable in given)),
  });
  const serverPids = () =>
    fs.existsSync(serverLog)
      ? fs.readFileSync(serverLog, 'utf8').split('\n').filter(Boolean).map((line) => Number(line.split(' ')[0]))
      : [];
  return {
    sandbox: host.sandbox,
    session: host.session,
    serverPids,
    async close() {
      for (const pid of serverPids()) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      await host.close();
      fs.rmSync(logDir, { recursive: true, force: true });
    },
  };
}

const NOT_SET = { GDK_GL: undefined, __EGL_VENDOR_LIBRARY_FILENAMES: undefined, __EGL_VENDOR_LIBRARY_DIRS: undefined };

const cases = [
  {
    name: 'nothing set: no GL driver in the Host process, EGL for the web process',
    given: () => ({}),
    hostLoadsEgl: false,
    webEnv: () => ({ ...NOT_SET, GDK_GL: 'disable' }),
  },
  {
    // The DMA-BUF renderer off (a common work-around) moves WebKit's EGL display to the first load.
    name: 'WebKit without its DMA-BUF renderer: no GL driver in the Host process either',
    given: () => ({ WEBKIT_DISABLE_DMABUF_RENDERER: '1' }),
    hostLoadsEgl: false,
    webEnv: () => ({ ...NOT_SET, GDK_GL: 'disable' }),
  },
  {
    name: "the user's GDK_GL and vendor folder are kept",
    given: () => ({ GDK_GL: 'legacy', __EGL_VENDOR_LIBRARY_DIRS: VENDOR_DIR }),
    hostLoadsEgl: true,
    webEnv: () => ({ ...NOT_SET, GDK_GL: 'legacy', __EGL_VENDOR_LIBRARY_DIRS: VENDOR_DIR }),
  },
  {
    name: "the user's vendor file is kept",
    given: () => ({ __EGL_VENDOR_LIBRARY_FILENAMES: firstVendorFile() }),
    hostLoadsEgl: true,
    webEnv: () => ({ ...NOT_SET, GDK_GL: 'disable', __EGL_VENDOR_LIBRARY_FILENAMES: firstVendorFile() }),
  },
];

for (const { name, given, hostLoadsEgl, webEnv } of cases) {
  test(name, async (t) => {
    const host = await openHost(given());
    t.after(() => host.close());
    // The page has run and drawn: the shell marks itself started.
    await waitFor(
      () => host.session.execute('return document.querySelector(\'[data-sidebar][data-started="true"]\') !== null;'),
      'the started shell',
      30000,
    );
    const [hostPid] = processesRunning(host.sandbox.host);
    assert.ok(hostPid, 'the Host process');
    const webProcesses = childrenNamed(hostPid, 'WebKitWebProces');
    assert.equal(webProcesses.length, 1, 'one web process');

    const drivers = glDriversMapped(hostPid);
    if (hostLoadsEgl) {
      assert.ok(drivers.some((file) => file.startsWith('libEGL_')), `an EGL vendor in the Host: ${drivers}`);
    } else {
      assert.deepEqual(drivers, []);
    }
    assert.deepEqual(glEnvironment(webProcesses[0]), webEnv());

    assert.deepEqual(await host.session.invoke('server_start', {}), { ok: true, value: null });
    await waitFor(() => host.serverPids().length === 2, 'the server started by server_start');
    const userGl = Object.entries(given()).filter(([variable]) => GL_VARIABLES.includes(variable));
    assert.deepEqual(glEnvironment(host.serverPids()[1]), { ...NOT_SET, ...Object.fromEntries(userGl) });
  });
}
