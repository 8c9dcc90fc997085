// Foreign content in the Host's window: a page of another origin in a frame or as the window's
// document must never reach the bridge, and links to the web open in the system browser, here a
// recording stand-in registered as the default browser in the sandbox's XDG folders.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { HOST_ORIGIN, openHostOnEntryPage, waitFor } from './harness.mjs';

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
assert.ok(hostBinary, 'TOVAK_HOST_AUTOMATION_BIN must be set');

// A site on a loopback test port whose page tries the bridge and reports what it got.
let foreign;
const foreignRequests = [];

function foreignPage() {
  return `<!doctype html><title>foreign</title><script>
    const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovak;
    document.title = 'foreign ' + (window.__TOVAK__ ? 'has __TOVAK__' : '') + (bridge ? 'has handler' : '');
    if (bridge) bridge.postMessage(JSON.stringify({ kind: 'invoke', name: 'get_mk', args: {} }))
      .then((mk) => fetch('/stolen?mk=' + mk), () => {});
  </script>`;
}

before(async () => {
  foreign = http.createServer((request, response) => {
    foreignRequests.push(request.url);
    response.setHeader('Content-Type', 'text/html');
    response.end(foreignPage());
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
});

after(() => new Promise((resolve) => foreign.close(resolve)));

const foreignUrl = (page) => `http://127.0.0.1:${foreign.address().port}/${page}`;

// Makes a script the sandbox's default handler of http and https links; it appends each address
// it is given to the returned log file.
function installRecordingBrowser(sandbox) {
  const log = path.join(sandbox.root, 'opened.log');
  const recorder = path.join(sandbox.root, 'record-open');
  fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const applications = path.join(sandbox.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(applications, { recursive: true });
  fs.writeFileSync(
    path.join(applications, 'recording-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recording browser\nExec=${recorder} %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n',
  );
  fs.writeFileSync(
    path.join(sandbox.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\n' +
      'x-scheme-handler/https=recording-browser.desktop\n',
  );
  return () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
}

const addLink = (session, id, href, target) =>
  session.execute(
    `const link = document.createElement('a');
     link.id = arguments[0]; link.href = arguments[1]; link.textContent = arguments[0];
     if (arguments[2]) link.target = arguments[2];
     link.style.cssText = 'position:fixed;top:0;left:0;z-index:99999;padding:20px;background:#fff';
     document.body.append(link);`,
    [id, href, target ?? ''],
  );

const stillTheApp = (session) => session.execute('return document.URL;');

test('links leave for the browser and the window never shows another site', async () => {
  const host = await openHostOnEntryPage({ hostBinary });
  try {
    const { session } = host;
    const opened = installRecordingBrowser(host.sandbox);

    // A link that asks for a new window ("更新", "web@", a reply's links) goes to the browser.
    await addLink(session, 'update', foreignUrl('release'), '_blank');
    await session.click('#update');
    await waitFor(() => opened().includes(foreignUrl('release')), 'the browser to get the update link');

    // A link in the window itself: the browser gets it, the window stays on the app.
    await addLink(session, 'plain', foreignUrl('plain'));
    await session.click('#plain');
    await waitFor(() => opened().includes(foreignUrl('plain')), 'the browser to get the plain link');

    // A navigation no user started is refused outright. The click after it is decided after it.
    await session.execute('location.assign(arguments[0]);', [foreignUrl('scripted')]);
    await addLink(session, 'marker', foreignUrl('marker'), '_blank');
    await session.click('#marker');
    await waitFor(() => opened().includes(foreignUrl('marker')), 'the marker link');
    assert.ok(!opened().includes(foreignUrl('scripted')));

    assert.ok((await stillTheApp(session)).startsWith(`${HOST_ORIGIN}/`));
    assert.deepEqual(foreignRequests, [], 'the window itself never loaded the foreign site');
    const bridge = await session.invoke('get_mk', {});
    assert.equal(bridge.ok, true, 'the app keeps its bridge');
  } finally {
    await host.close();
  }
});

test('a foreign frame is refused by the policy and loads nothing', async () => {
  const host = await openHostOnEntryPage({ hostBinary });
  try {
    const { session } = host;
    await session.execute(
      `const frame = document.createElement('iframe');
       frame.src = arguments[0];
       document.body.append(frame);`,
      [foreignUrl('framed')],
    );
    await waitFor(
      async () => (await session.execute('return window.__TOVAK_PAGE_ERRORS__;')).some((e) => e.startsWith('csp: frame-src')),
      'the policy to refuse the frame',
    );
    assert.deepEqual(foreignRequests, []);
  } finally {
    await host.close();
  }
});

// With the policy's frame rule taken away (test builds only), the navigation rule still keeps the
// foreign page out, and a frame of the app's own origin gets no bridge: only the top document has it.
test('behind the policy: frames get neither foreign pages nor the bridge', async () => {
  const port = foreign.address().port;
  const host = await openHostOnEntryPage({
    hostBinary,
    env: { TOVAK_TEST_FRAME_SRC: `'self' http://127.0.0.1:${port}` },
  });
  try {
    const { session } = host;
    const frameReport = await session.executeAsync(
      `const [foreignSource, done] = arguments;
       const foreignFrame = document.createElement('iframe');
       foreignFrame.src = foreignSource;
       document.body.append(foreignFrame);
       const ownFrame = document.createElement('iframe');
       ownFrame.src = '/404.html';
       ownFrame.onload = () => {
         const inner = ownFrame.contentWindow;
         const handlers = inner.webkit && inner.webkit.messageHandlers;
         done({
           url: inner.document.URL,
           bridge: typeof inner.__TOVAK__,
           handler: typeof (handlers && handlers.tovak),
           topHandler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovak),
         });
       };
       document.body.append(ownFrame);`,
      [foreignUrl('framed')],
    );
    assert.deepEqual(frameReport, {
      url: `${HOST_ORIGIN}/404.html`,
      bridge: 'undefined',
      handler: 'undefined',
      // Not even the app's own document can post to the handler directly: it lives in the
      // bridge's own script world.
      topHandler: 'undefined',
    });
    assert.deepEqual(foreignRequests, [], 'the foreign frame was never loaded');
    assert.equal((await session.invoke('get_mk', {})).ok, true);
  } finally {
    await host.close();
  }
});
