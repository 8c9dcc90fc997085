// Chat page benchmark in headless Chromium: first render with 10 vs 10 000
// messages, and typing latency while a reply of up to 50 000 characters
// streams through the chat store at (up to) 50 updates per second; the
// stream ends when the typing ends. Run from the repository root:
//   node bench/chat-page/run.mjs
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const webui = path.resolve(here, '../../webui');
const requireFromWebui = createRequire(path.join(webui, 'package.json'));
const { build } = await import(pathToFileURL(requireFromWebui.resolve('vite')).href);
const { chromium } = requireFromWebui('playwright-core');
const { protocolEnv } = await import(pathToFileURL(path.join(webui, 'protocol-env.mjs')).href);

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const SIZES = [10, 10_000];
const REPLY_CHARS = 50_000;
const UPDATE_MS = 20; // 50 updates per second
const CHARS_PER_UPDATE = 200; // 250 updates, about 5 s
const TYPED = 'abcdefghijklmnopqrstuvwxyz'.repeat(4).slice(0, 80);
const TYPE_DELAY_MS = 50;
// The latencies of several rounds are pooled: one round's p95 is its 4th-slowest key.
const TYPING_ROUNDS = Number(process.env.BENCH_TYPING_ROUNDS ?? 3);

const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovak-chat-bench-'));
await build({
  configFile: false,
  root: path.join(here, 'page'),
  base: './',
  logLevel: 'error',
  mode: 'production',
  oxc: { jsx: { runtime: 'automatic' } },
  define: Object.fromEntries(Object.entries(protocolEnv).map(([k, v]) => [`process.env.${k}`, JSON.stringify(v)])),
  // The page lives outside webui/, so its bare imports are pointed at webui's packages.
  resolve: {
    alias: [
      { find: '@', replacement: webui },
      { find: /^(react|react-dom|react-router-dom|zustand)(\/.*)?$/, replacement: `${webui}/node_modules/$1$2` },
    ],
  },
  build: { outDir, emptyOutDir: true, reportCompressedSize: false },
});

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };
const server = http.createServer((req, res) => {
  if (req.url === '/blank') {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>blank</title>');
    return;
  }
  const file = path.join(outDir, decodeURIComponent(req.url.split('?')[0]));
  if (!file.startsWith(outDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
    res.statusCode = 404;
    res.end();
    return;
  }
  res.setHeader('Content-Type', types[path.extname(file)] ?? 'application/octet-stream');
  fs.createReadStream(file).pipe(res);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tovak-bench-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 1000, height: 760 },
});
// The agent server is not part of this measurement.
await context.route('http://127.0.0.1:29210/**', (route) => route.abort('connectionrefused'));
const page = context.pages()[0] ?? (await context.newPage());
page.on('pageerror', (error) => console.error('page error:', error));

function storedSession(count) {
  const now = Date.now();
  const messages = Array.from({ length: count }, (_, i) => ({
    id: `m${i}`,
    role: i % 2 ? 'assistant' : 'user',
    content: i % 2 ? `**回复 ${i}**：已完成第 ${i} 步。\n\n- 打开网页\n- 保存结果` : `第 ${i} 个问题：请整理桌面上的文件`,
    date: new Date(now).toLocaleString(),
    updatad: now,
    isEnd: true,
    isFileStored: false,
  }));
  const session = {
    id: 'bench-session', topic: 'Ai-Agent', ctype: '4', messages, lastUpdate: now, lastSummarizeIndex: 0,
    odllen: count, mask: { id: 'mask', avatar: '', name: '', model: '', context: [], modelConfig: { historyMessageCount: 6, getinfo: true } },
  };
  return JSON.stringify({ state: { sessions: [session], currentSessionIndex: 0, lastUpdateTime: 0 }, version: 3.1 });
}

async function openWith(count, query = '') {
  await page.goto(`${base}/blank`);
  await page.evaluate((store) => {
    localStorage.clear();
    localStorage.setItem('tovakmate-store', store);
  }, storedSession(count));
  await page.goto(`${base}/index.html${query}`);
  await page.waitForFunction(() => 'bench' in window);
  return page.evaluate(() => window.bench.firstRender);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.95) - 1)];
const f = (x) => x.toFixed(1);

// --- first render -------------------------------------------------------------------
await openWith(10); // warm the HTTP cache
const firstRender = {};
for (const size of SIZES) {
  const cold = [];
  const preloaded = [];
  for (let i = 0; i < RUNS; i++) {
    cold.push(await openWith(size));
    preloaded.push(await openWith(size, '?preload'));
  }
  firstRender[size] = {
    nav: median(cold.map((r) => r.navToReady)),
    mount: median(cold.map((r) => r.mountToReady)),
    page: median(preloaded.map((r) => r.mountToReady)),
    rows: cold[0].rows,
  };
}
console.log(`First render of the chat page (median of ${RUNS} page loads each)`);
console.log('messages  rows   navigation → newest shown   mount → newest shown   mount → shown, renderer preloaded');
for (const size of SIZES) {
  const r = firstRender[size];
  console.log(`${String(size).padStart(8)}  ${String(r.rows).padStart(4)}   ${f(r.nav).padStart(21)} ms   ${f(r.mount).padStart(17)} ms   ${f(r.page).padStart(20)} ms`);
}
const [small, large] = SIZES.map((s) => firstRender[s]);
console.log(
  `ratio 10 000 / 10: navigation → shown ${(large.nav / small.nav).toFixed(2)}, mount → shown ${(large.mount / small.mount).toFixed(2)}, ` +
    `page alone ${(large.page / small.page).toFixed(2)}`,
);

// --- typing while a reply streams -----------------------------------------------------
async function typingLatencies(streamOptions) {
  await openWith(10);
  // The turn's messages are appended first (the stream does so at once), then the user clicks into the
  // input: as after a send from the input, the page jumps to the newest messages and follows them.
  const streaming = streamOptions
    ? page.evaluate(([t, n, ms, sep]) => window.bench.stream(t, n, ms, sep), [REPLY_CHARS, CHARS_PER_UPDATE, UPDATE_MS, streamOptions.separatorEvery])
    : Promise.resolve(null);
  await page.click('#chat-input');
  // Keys go where the focus is: type only once the field holds it.
  await page.waitForFunction(() => document.activeElement?.id === 'chat-input');
  await page.evaluate(() => window.bench.takeLatencies());
  await page.keyboard.type(TYPED, { delay: TYPE_DELAY_MS });
  await page.evaluate(() => window.bench.stopStream());
  const streamed = await streaming;
  // Every key has reached the field and its frame has been measured.
  try {
    await page.waitForFunction(
      (typed) => document.getElementById('chat-input').value === typed && window.bench.latencyCount() >= typed.length,
      TYPED,
      { timeout: 10_000 },
    );
  } catch {
    const value = await page.inputValue('#chat-input');
    throw new Error(`typed text arrived as ${JSON.stringify(value)}`);
  }
  const lat = await page.evaluate(() => window.bench.takeLatencies());
  return { lat, streamed };
}

async function pooledLatencies(streamOptions) {
  const rounds = [];
  for (let i = 0; i < TYPING_ROUNDS; i++) rounds.push(await typingLatencies(streamOptions));
  return { lat: rounds.flatMap((r) => r.lat), streamed: rounds.at(-1).streamed };
}

const idle = await pooledLatencies(null);
console.log(`\nTyping ${TYPED.length} characters (${TYPE_DELAY_MS} ms apart), ${TYPING_ROUNDS} rounds pooled: keydown → next frame after the field changed`);
console.log('condition                                    median      p95      max   reply updates while typing');
const row = (name, r) =>
  console.log(`${name.padEnd(42)} ${f(median(r.lat)).padStart(6)} ms ${f(p95(r.lat)).padStart(6)} ms ${f(Math.max(...r.lat)).padStart(6)} ms   ${r.streamed ? `${r.streamed.updates} in ${r.streamed.seconds.toFixed(1)} s, reached ${r.streamed.length} chars` : '-'}`);
row('idle', idle);
const results = { bench: 'chat-page', firstRender, typing: { idle: { median: median(idle.lat), p95: p95(idle.lat) } } };
for (const [key, name, separatorEvery] of [
  ['rules', 'streaming, a "---" rule every ~2000 chars', 2000],
  ['noSeparator', 'streaming, no separator (worst case)', 0],
]) {
  const r = await pooledLatencies({ separatorEvery });
  row(name, r);
  console.log(`${''.padEnd(42)} ratio to idle: median ${(median(r.lat) / median(idle.lat)).toFixed(2)}, p95 ${(p95(r.lat) / p95(idle.lat)).toFixed(2)}`);
  results.typing[key] = { median: median(r.lat), p95: p95(r.lat), updates: r.streamed.updates };
}
console.log(`BENCH_RESULT ${JSON.stringify(results)}`);

await context.close();
server.close();
fs.rmSync(profile, { recursive: true, force: true });
fs.rmSync(outDir, { recursive: true, force: true });
