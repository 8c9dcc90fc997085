// What the page looks like in the real Host: its language is Chinese whatever the process locale
// is, message dates read in Chinese and are still read back by the chat view, and a scrollbar
// shows only where content overflows, the same in both themes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ENTRY_URL, HostSession, makeSandbox, startDisplay, startDriver, waitFor } from './harness.mjs';
import { decodePng, pixelAt } from './png.mjs';

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
assert.ok(hostBinary, 'TOVAK_HOST_AUTOMATION_BIN must name the Host automation binary');

const ELEVEN_MINUTES = 11 * 60 * 1000;

// The Host under `lang` as its only locale setting, on the entry page with the chat page up.
async function openHost(lang) {
  const sandbox = makeSandbox({ hostBinary });
  const env = { ...sandbox.env, LANG: lang };
  for (const name of ['LANGUAGE', 'LC_ALL', 'LC_MESSAGES', 'LC_TIME']) delete env[name];
  const display = await startDisplay();
  const driver = await startDriver({ ...env, DISPLAY: display.display });
  const session = await HostSession.start(driver, sandbox.host);
  await session.navigate(ENTRY_URL);
  await waitFor(() => session.execute('return !!document.getElementById("chat-input");'), 'the chat page', 30000);
  return {
    session,
    async close() {
      await session.close().catch(() => {});
      await driver.stop();
      await display.stop();
      sandbox.remove();
    },
  };
}

function pageLocale(session) {
  return session.execute(`return {
    language: navigator.language,
    languages: [...navigator.languages],
    intl: new Intl.DateTimeFormat().resolvedOptions().locale,
    date: new Date(2026, 11, 14, 20, 5, 9).toLocaleString(),
  };`);
}

test('with LANG=C the page language is Chinese', async (t) => {
  const host = await openHost('C');
  t.after(() => host.close());
  const locale = await pageLocale(host.session);
  assert.equal(locale.language, 'zh-CN');
  assert.equal(locale.languages[0], 'zh-CN');
  assert.equal(locale.intl, 'zh-CN');
  assert.equal(locale.date, '2026/12/14 20:05:09');
});

test('with LANG=en_US.UTF-8: Chinese dates, read back by the chat view; scrollbars only on overflow', async (t) => {
  const host = await openHost('en_US.UTF-8');
  t.after(() => host.close());
  const { session } = host;
  const locale = await pageLocale(session);
  assert.equal(locale.language, 'zh-CN');
  assert.equal(locale.intl, 'zh-CN');
  assert.equal(locale.date, '2026/12/14 20:05:09');

  await t.test('the sidebar with two chat items has no scrollbar, in either theme', async () => {
    assert.equal(await session.execute('return document.querySelectorAll("[data-chat-item]").length;'), 2);
    for (const theme of ['light', 'dark']) {
      await setTheme(session, theme);
      const list = await measure(session, '[data-chat-list-scroll]');
      assert.ok(list.scrollHeight <= list.clientHeight, `${theme}: the list overflows: ${JSON.stringify(list)}`);
      assert.equal(list.scrollbarWidth, 0, `${theme}: ${JSON.stringify(list)}`);
      // The pixels where a scrollbar would sit are the sidebar's own background.
      const shot = await screenshot(session);
      const background = parseColour(list.background);
      for (let y = Math.ceil(list.top); y < Math.floor(list.bottom); y += 4) {
        for (const x of [Math.floor(list.right) - 2, Math.floor(list.right) - 6]) {
          assertColour(pixelAt(shot, x, y), background, `${theme}: pixel (${x}, ${y}) at the list's right edge`);
        }
      }
    }
  });

  await t.test('an overflowing list gets the slim scrollbar with a clear track, in either theme', async () => {
    for (const theme of ['light', 'dark']) {
      await setTheme(session, theme);
      await session.execute('document.querySelector("[data-chat-list-scroll]").style.maxHeight = "40px";');
      try {
        const list = await measure(session, '[data-chat-list-scroll]');
        assert.ok(list.scrollHeight > list.clientHeight, JSON.stringify(list));
        assert.equal(list.scrollbarWidth, 10, `${theme}: ${JSON.stringify(list)}`);
        // Below the thumb (at the top of the scrolled list) the track shows the background.
        const shot = await screenshot(session);
        const x = Math.floor(list.right) - 5;
        const trackY = Math.floor(list.top + list.clientHeight) - 2;
        assertColour(pixelAt(shot, x, trackY), parseColour(list.background), `${theme}: the track at (${x}, ${trackY})`);
      } finally {
        await session.execute('document.querySelector("[data-chat-list-scroll]").style.maxHeight = "";');
      }
    }
  });

  await t.test('a shown date reads in Chinese and the stale-reply check reads dates back', async () => {
    // The texts come from the page's own toLocaleString(), as the store writes them.
    const now = Date.now();
    const dates = await session.execute(
      `const [now, eleven] = arguments;
       return { now: new Date(now).toLocaleString(), old: new Date(now - eleven).toLocaleString() };`,
      [now, ELEVEN_MINUTES],
    );
    assert.match(dates.now, /^\d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}$/);
    const message = (fields) => ({ role: 'assistant', isFileStored: false, ...fields });
    const sessions = [
      {
        id: 'look-session',
        topic: '日期检查',
        ctype: '4',
        messages: [
          message({ id: 'endedReplyWithDate001', content: '已完成的回复', date: dates.now, updatad: now, isEnd: true }),
          // Only the date says this reply went quiet eleven minutes ago: it must be repaired.
          message({ id: 'quietByItsDateText001', content: '', streaming: true, isEnd: false, date: dates.old, updatad: now }),
          // Only the date says this reply is fresh: it must keep streaming.
          message({ id: 'freshByItsDateText001', content: '正在生成', streaming: true, isEnd: false, date: dates.now, updatad: now - ELEVEN_MINUTES }),
        ],
        lastUpdate: now,
        lastSummarizeIndex: 0,
        odllen: 3,
        mask: { id: 'mask', avatar: '', name: '', model: '', context: [], modelConfig: { historyMessageCount: 6, getinfo: true } },
      },
    ];
    await session.execute(
      `localStorage.setItem('tovakmate-store', arguments[0]);
       location.hash = '#/chat';
       location.reload();`,
      [JSON.stringify({ state: { sessions, currentSessionIndex: 0, lastUpdateTime: 0 }, version: 3.1 })],
    );
    await waitFor(
      () => session.execute('return document.querySelector(\'[data-message-id="endedReplyWithDate001"]\')?.textContent.includes(arguments[0]);', [dates.now]),
      'the ended reply with its Chinese date',
      30000,
    );
    const stored = (id) =>
      session.execute(
        `return JSON.parse(localStorage.getItem('tovakmate-store')).state.sessions[0].messages.find((m) => m.id === arguments[0]);`,
        [id],
      );
    await waitFor(async () => (await stored('quietByItsDateText001'))?.isError === true, 'the quiet reply marked as interrupted', 20000);
    assert.equal((await stored('quietByItsDateText001')).content, '🛑错误，运行中断');
    const fresh = await stored('freshByItsDateText001');
    assert.equal(fresh.streaming, true);
    assert.equal(fresh.content, '正在生成');
  });
});

function setTheme(session, theme) {
  return session.execute(
    `document.body.classList.remove('light', 'dark');
     document.body.classList.add(arguments[0]);
     return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));`,
    [theme],
  );
}

// Box, scroll sizes and the scrollbar's width of the element, and the background behind it.
function measure(session, selector) {
  return session.execute(
    `const element = document.querySelector(arguments[0]);
     const style = getComputedStyle(element);
     const box = element.getBoundingClientRect();
     let background = 'rgba(0, 0, 0, 0)';
     for (let e = element; e && /rgba\\(.*, 0\\)$/.test(background); e = e.parentElement) background = getComputedStyle(e).backgroundColor;
     return {
       scrollHeight: element.scrollHeight,
       clientHeight: element.clientHeight,
       scrollbarWidth: element.offsetWidth - element.clientWidth - parseFloat(style.borderLeftWidth) - parseFloat(style.borderRightWidth),
       top: box.top, bottom: box.bottom, right: box.right,
       background,
     };`,
    [selector],
  );
}

async function screenshot(session) {
  const response = await fetch(`${session.base}/screenshot`);
  const { value } = await response.json();
  return decodePng(Buffer.from(value, 'base64'));
}

function parseColour(text) {
  const [r, g, b] = text.match(/[\d.]+/g).map(Number);
  return [r, g, b];
}

function assertColour(actual, expected, what) {
  const off = Math.max(...expected.map((value, i) => Math.abs(value - actual[i])));
  assert.ok(off <= 3, `${what}: rgb(${actual.slice(0, 3)}) instead of rgb(${expected})`);
}
