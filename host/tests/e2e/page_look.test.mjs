// What the page looks like in the real Host: its language is Chinese whatever the process locale
// is, message dates read in Chinese and are still read back by the chat view, and a scrollbar
// shows only where content overflows, the same in both themes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { openHostOnEntryPage, waitFor } from './harness.mjs';
import { decodePng, pixelAt } from './png.mjs';

const hostBinary = process.env.TOVAK_HOST_AUTOMATION_BIN;
const screenshotBinary = process.env.TOVAK_X_SCREENSHOT_BIN;
assert.ok(hostBinary, 'TOVAK_HOST_AUTOMATION_BIN must name the Host automation binary');
assert.ok(screenshotBinary, 'TOVAK_X_SCREENSHOT_BIN must name tovak_x_screenshot');

const ELEVEN_MINUTES = 11 * 60 * 1000;
const LIST = '[data-chat-list-scroll]';

// The Host under `lang` as its only locale setting, on the entry page with the chat page up.
async function openHost(lang) {
  const host = await openHostOnEntryPage({
    hostBinary,
    env: { LANG: lang },
    unsetEnv: ['LANGUAGE', 'LC_ALL', 'LC_MESSAGES', 'LC_TIME'],
  });
  const { session, sandbox, display } = host;
  await waitFor(() => session.execute('return !!document.getElementById("chat-input");'), 'the chat page', 30000);
  // The window sits at the screen's origin (Xvfb runs no window manager), so screen pixels are
  // page pixels.
  const shotFile = path.join(sandbox.root, 'screen.png');
  const toolEnv = { ...sandbox.env, LANG: 'C.UTF-8', ...display.env };
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { env: toolEnv, encoding: 'utf8' });
  const windowLine = tree.split('\n').find((line) => line.includes('"Tovak助手"') && / \d{3,}x\d{3,}\+/.test(line));
  assert.match(windowLine ?? tree, / \+0\+0$/);
  const screen = () => {
    execFileSync(screenshotBinary, [shotFile], { env: toolEnv });
    return decodePng(fs.readFileSync(shotFile));
  };
  return { session, screen, close: host.close };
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

  // A scrollbar shows as a difference between the list as it is and the same list with scrolling
  // turned off, in the strip at its right edge where a scrollbar sits.
  const scrollbarStrip = async (theme) => {
    await setTheme(session, theme);
    const list = await measure(session, LIST);
    const drawn = await settledScreenshot(host.screen, list);
    await setListStyle(session, 'overflowY', 'hidden');
    const plain = await settledScreenshot(host.screen, list);
    await setListStyle(session, 'overflowY', '');
    return { list, drawn, plain };
  };

  await t.test('the sidebar with two chat items has no scrollbar, in either theme', async () => {
    assert.equal(await session.execute('return document.querySelectorAll("[data-chat-item]").length;'), 2);
    for (const theme of ['light', 'dark']) {
      const { list, drawn, plain } = await scrollbarStrip(theme);
      assert.ok(list.scrollHeight <= list.clientHeight, `${theme}: the list overflows: ${JSON.stringify(list)}`);
      assert.equal(list.scrollbarWidth, 0, `${theme}: ${JSON.stringify(list)}`);
      assert.equal(stripDifference(drawn, plain, list), null, `${theme}: something is drawn where a scrollbar sits`);
    }
  });

  await t.test('an overflowing list gets the slim scrollbar with a clear track, in either theme', async () => {
    for (const theme of ['light', 'dark']) {
      await setListStyle(session, 'maxHeight', '60px');
      try {
        const { list, drawn, plain } = await scrollbarStrip(theme);
        assert.ok(list.scrollHeight > list.clientHeight, JSON.stringify(list));
        assert.equal(list.scrollbarWidth, 10, `${theme}: ${JSON.stringify(list)}`);
        // A scrollbar narrows the list's content, so the strip holds only the scrollbar: at the
        // top its thumb, further down the track, which must let the sidebar's background through.
        const background = (y) => pixelAt(drawn, Math.floor(list.right) + 7, y);
        const thumbY = Math.floor(list.top) + 4;
        assert.ok(differs(pixelAt(drawn, Math.floor(list.right) - 5, thumbY), background(thumbY)), `${theme}: no thumb drawn`);
        for (let y = Math.floor(list.bottom) - 12; y < Math.floor(list.bottom); y++) {
          for (let x = Math.floor(list.right) - 10; x < Math.floor(list.right); x++) {
            assert.ok(!differs(pixelAt(drawn, x, y), background(y)), `${theme}: the track is painted at (${x}, ${y})`);
          }
        }
      } finally {
        await setListStyle(session, 'maxHeight', '');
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

// Box, scroll sizes and the scrollbar's width of the element.
function measure(session, selector) {
  return session.execute(
    `const element = document.querySelector(arguments[0]);
     const style = getComputedStyle(element);
     const box = element.getBoundingClientRect();
     return {
       scrollHeight: element.scrollHeight,
       clientHeight: element.clientHeight,
       scrollbarWidth: element.offsetWidth - element.clientWidth - parseFloat(style.borderLeftWidth) - parseFloat(style.borderRightWidth),
       top: box.top, bottom: box.bottom, right: box.right,
     };`,
    [selector],
  );
}

function setListStyle(session, property, value) {
  return session.execute(
    `document.querySelector(arguments[0]).style[arguments[1]] = arguments[2];
     return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));`,
    [LIST, property, value],
  );
}

// The X screen once two shots in a row agree on the list's area (the page has painted).
async function settledScreenshot(screen, list) {
  let previous = screen();
  return waitFor(() => {
    const next = screen();
    const same = stripDifference(previous, next, { ...list, right: list.right, left: list.right - 40 }) === null;
    previous = next;
    return same && next;
  }, 'a settled screen', 10000, 100);
}

// The first pixel, in the 10 px strip at the right edge of `box`, where the two shots differ.
function stripDifference(a, b, box) {
  for (let y = Math.ceil(box.top); y < Math.floor(box.bottom); y++) {
    for (let x = Math.floor(box.right) - 10; x < Math.floor(box.right); x++) {
      const [p, q] = [pixelAt(a, x, y), pixelAt(b, x, y)];
      if (differs(p, q)) return { x, y, a: p, b: q };
    }
  }
  return null;
}

// Colours further apart than antialiasing moves them; a scrollbar thumb is 30 or more levels off
// the background in either theme.
function differs(p, q) {
  return p.some((value, i) => Math.abs(value - q[i]) > 12);
}
