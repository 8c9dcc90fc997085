// The keyboard in the real Host under Xvfb: Tab in the chat field types quotes, Escape then Tab (or
// Shift+Tab) leaves it; the message chips answer Enter; every control reached by Tab on the chat and
// settings pages shows a focus ring, in both themes. Screenshots go to $TMPDIR/tovak-keyboard-host.
// Run after building the Host's automation binary:
//   TOVAK_HOST_AUTOMATION_BIN=build/bin/tovakmate-automation node --test webui/tests/browser/keyboard-host.e2e.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { openChat, seedChatStore } from './host-chat-kit.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { HOST_ORIGIN, HostSession, makeSandbox, startDisplay, startDriver, waitFor } = await import(
  path.resolve(here, '../../../host/tests/e2e/harness.mjs')
);

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
assert.ok(hostBinary, 'TOVAK_HOST_AUTOMATION_BIN must name the Host automation binary');
const SHOTS = path.join(os.tmpdir(), 'tovak-keyboard-host');

const KEY = { Tab: '\uE004', Enter: '\uE007', Escape: '\uE00C', Shift: '\uE008' };

let sandbox;
let display;
let driver;
let session;

before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  sandbox = await makeSandbox({ hostBinary });
  display = await startDisplay();
  driver = await startDriver({ ...sandbox.env, ...display.env });
  session = await HostSession.start(driver, sandbox.host);
});

after(async () => {
  await session?.close().catch(() => {});
  await driver?.stop();
  await display?.stop();
  sandbox?.remove();
});

async function post(url, body) {
  const reply = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json; charset=utf-8' }, body: JSON.stringify(body) });
  const json = await reply.json();
  assert.ok(reply.ok, JSON.stringify(json));
  return json.value;
}

/** Real key presses through the window, as the user's: a sequence of keys, held ones released at the end. */
function press(...keys) {
  const down = keys.flatMap((key) => (key === KEY.Shift ? [{ type: 'keyDown', value: key }] : [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }]));
  const up = keys.filter((key) => key === KEY.Shift).map((key) => ({ type: 'keyUp', value: key }));
  return post(`${session.base}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
}

async function screenshot(name) {
  const reply = await fetch(`${session.base}/screenshot`).then((r) => r.json());
  fs.writeFileSync(path.join(SHOTS, name), Buffer.from(reply.value, 'base64'));
}

/** The focused element: its id or label, and whether a focus ring is drawn around it. */
const focused = () =>
  session.execute(`
    const el = document.activeElement;
    const style = getComputedStyle(el);
    const panel = el.closest('label');
    return {
      id: el.id,
      name: el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent.trim().slice(0, 20) || el.tagName,
      ring: (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2) || (el.id === 'chat-input' && !!panel),
      value: el.value ?? null,
      look: el.tagName + '.' + el.className + ' ' + style.outlineStyle + ' ' + style.outlineWidth + ' fv=' + el.matches(':focus-visible'),
    };`);

const setTheme = (theme) => session.execute(`document.body.classList.remove('light', 'dark'); document.body.classList.add(arguments[0]);`, [theme]);

test('Tab types quotes in the field; Escape then Tab or Shift+Tab leaves it; chips answer the keyboard', async () => {
  await seedChatStore(session, ['第一个问题', '第一个回答', '第二个问题', '第二个回答']);
  await openChat(session);
  await session.click('#chat-input');
  await press(...'abc');
  await press(KEY.Tab);
  await waitFor(async () => (await focused()).value === 'abc“”', 'quotes typed by Tab');
  assert.equal((await focused()).id, 'chat-input', 'Tab alone keeps the focus in the field');

  await press(KEY.Escape, KEY.Tab);
  let next = await focused();
  await waitFor(async () => (next = await focused()).ring, 'a ring', 3000).catch(() => {});
  assert.notEqual(next.id, 'chat-input', 'Escape then Tab moves the focus on');
  assert.ok(next.ring, `a ring around ${next.name}`);
  assert.equal((await session.execute(`return document.getElementById('chat-input').value;`)), 'abc“”', 'the second Tab typed nothing');

  await session.click('#chat-input');
  await press(KEY.Escape, KEY.Shift, KEY.Tab);
  let before = await focused();
  await waitFor(async () => (before = await focused()).ring, 'a ring', 3000).catch(() => {});
  assert.notEqual(before.id, 'chat-input', 'Escape then Shift+Tab moves the focus back');
  assert.ok(before.ring, `a ring around ${before.name}`);

  // The chips of a message are reached by the keyboard too; Enter on 编辑 puts the question in the field.
  await session.execute(`document.querySelector('[data-message-id="${'seed' + '2'.padStart(17, '0')}"] [aria-label="编辑"]').focus();`);
  await press(KEY.Enter);
  await waitFor(async () => (await session.execute(`return document.getElementById('chat-input').value;`)) === '第二个问题', 'the message in the field');
  for (const theme of ['light', 'dark']) {
    await setTheme(theme);
    await session.execute(`document.querySelector('[data-message-id] [aria-label="删除"]').focus();`);
    await waitFor(
      () => session.execute(`return getComputedStyle(document.activeElement.closest('[class*="chat-message-actions"]')).opacity === '1';`),
      'the chips shown',
    );
    await screenshot(`chat-chip-focus-${theme}.png`);
  }
});

test('every control reached by Tab on the settings page shows a focus ring, in both themes', async () => {
  await session.navigate(`${HOST_ORIGIN}/index.html#/settings`);
  await waitFor(() => session.execute(`return document.querySelectorAll('select, input, button').length > 5;`), 'the settings page', 20000);
  for (const theme of ['light', 'dark']) {
    await setTheme(theme);
    await session.execute(`document.activeElement?.blur(); window.scrollTo(0, 0);`);
    const seen = [];
    for (let i = 0; i < 8; i++) {
      await press(KEY.Tab);
      let now = await focused();
      seen.push(now.name);
      // Some controls fade their ring in.
      await waitFor(async () => (now = await focused()).ring, 'a ring', 3000).catch(() => {});
      assert.ok(now.ring, `${theme}: no ring around ${now.name} (${now.look}) after ${i + 1} Tabs (${seen.join(' → ')})`);
      if (i === 5) await screenshot(`settings-tab6-${theme}.png`);
    }
  }
});
