// Streaming render benchmark of the message renderer in headless Chromium.
// Run from the repository root:  node bench/markdown-render/run.mjs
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

const TOTAL = Number(process.env.BENCH_TOTAL ?? 100_000);
const STEP = 50;
const CHECKPOINTS = [10_000, 50_000, 100_000].filter((n) => n <= TOTAL);
const WINDOW = 2_500; // updates of the last 2500 characters before a checkpoint
// A first paint takes 40-60 ms and single runs scatter by half of that on a shared machine.
const OPENING_RUNS = 9;

const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovak-markdown-bench-'));
await build({
  configFile: false,
  root: path.join(here, 'page'),
  base: './',
  logLevel: 'warn',
  mode: 'production',
  oxc: { jsx: { runtime: 'automatic' } },
  // The page lives outside webui/, so its own bare imports are pointed at webui's packages.
  resolve: {
    alias: [
      { find: '@', replacement: webui },
      { find: /^(react|react-dom)(\/.*)?$/, replacement: `${webui}/node_modules/$1$2` },
    ],
  },
  build: { outDir, emptyOutDir: true, reportCompressedSize: false },
});

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };
const server = http.createServer((req, res) => {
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
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
  viewport: { width: 1000, height: 800 },
});
let page = context.pages()[0] ?? (await context.newPage());
page.on('pageerror', (error) => console.error('page error:', error));
await page.goto(`${base}/index.html`);
await page.waitForFunction(() => 'bench' in window);

if (process.env.BENCH_PROFILE) {
  const n = Number(process.env.BENCH_PROFILE);
  // Warmed up by one opening; a text too long to be drawn whole is only opened, never waited for.
  await page.evaluate((len) => window.bench.firstPaint(len, 1), n);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  await cdp.send('Profiler.start');
  const r = { first: [] };
  for (let run = 10; run < 13; run += 1) r.first.push(await page.evaluate(([len, k]) => window.bench.firstPaint(len, k), [n, run]));
  const { profile } = await cdp.send('Profiler.stop');
  const self = new Map();
  const dt = profile.timeDeltas;
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  profile.samples.forEach((id, i) => {
    const node = byId.get(id);
    const key = `${node.callFrame.functionName || '(anon)'} ${node.callFrame.url.split('/').pop()}:${node.callFrame.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  });
  console.log(JSON.stringify(r.first));
  console.log([...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${v.toFixed(1).padStart(8)} ms  ${k}`).join('\n'));
  process.exit(0);
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.95) - 1)];
const ms = (x) => x.toFixed(2).padStart(8);

// BENCH_QUICK=1 times only the windows before the checkpoints (the reply drawn up to each window untimed).
const quick = process.env.BENCH_QUICK === '1';
console.log(
  quick
    ? `Timing ${STEP}-character updates of the ${WINDOW} characters before each checkpoint…`
    : `Growing one reply by ${STEP} characters to ${TOTAL}, head/tail split as on the chat page…`,
);
const samples = quick
  ? await page.evaluate(([points, w, step]) => window.bench.growWindows(points, w, step), [CHECKPOINTS, WINDOW, STEP])
  : await page.evaluate(([total, step]) => window.bench.grow(total, step, true), [TOTAL, STEP]);

console.log(
  `\nlength   update median   (layout)   update p95   update max   first paint   all drawn   drawn again   unsplit update (medians of ${OPENING_RUNS} and 5)`,
);
const results = { bench: 'markdown-render', checkpoints: {} };
for (const checkpoint of CHECKPOINTS) {
  const inWindow = samples.filter(([length]) => length > checkpoint - WINDOW && length <= checkpoint);
  const window_ = inWindow.map(([, t]) => t);
  const layout = inWindow.map(([, , l]) => l);
  const scratch = await page.evaluate(([n, runs]) => window.bench.fromScratch(n, runs), [checkpoint, OPENING_RUNS]);
  const unsplit = await page.evaluate((n) => window.bench.unsplitUpdate(n, 5), checkpoint);
  const row = {
    updateMedian: median(window_),
    updateP95: p95(window_),
    updateMax: Math.max(...window_),
    firstPaint: median(scratch.first),
    allDrawn: median(scratch.complete),
    drawnAgain: scratch.again,
    unsplit: median(unsplit),
  };
  results.checkpoints[checkpoint] = row;
  console.log(
    `${String(checkpoint).padStart(6)} ${ms(row.updateMedian)} ms ${ms(median(layout))} ms  ${ms(row.updateP95)} ms  ${ms(row.updateMax)} ms ${ms(row.firstPaint)} ms ${ms(row.allDrawn)} ms ${ms(row.drawnAgain)} ms ${ms(row.unsplit)} ms`,
  );
}
const all = samples.map(([, t]) => t);
if (!quick) console.log(`\nall ${all.length} updates: median ${median(all).toFixed(2)} ms, p95 ${p95(all).toFixed(2)} ms, total ${(all.reduce((a, b) => a + b, 0) / 1000).toFixed(1)} s`);

if (!quick) {
  results.all = { median: median(all), p95: p95(all) };
}

// Opening a finished reply and scrolling through it, with the renderer's memory (PSS of Chromium's renderer
// processes of this profile, sampled while it runs).
const rendererPss = () => {
  let kb = 0;
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const command = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!command.includes('--type=renderer') || !command.includes(profile)) continue;
      const pss = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (pss) kb += Number(pss[1]);
    } catch {
      // A process that ended meanwhile.
    }
  }
  return kb / 1024;
};
results.scrolled = {};
console.log('\nlength   first paint   scrolled through   most elements   renderer PSS before → peak');
for (const length of (process.env.BENCH_SCROLL ?? '10000,100000,1000000').split(',').map(Number)) {
  // A page of its own for each length, warmed up by a short reply as a chat page is by its other messages.
  const fresh = await context.newPage();
  await page.close();
  page = fresh;
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => 'bench' in window);
  await page.evaluate(() => window.bench.scrollThrough(1000));
  const before = rendererPss();
  let peak = before;
  const sampler = setInterval(() => (peak = Math.max(peak, rendererPss())), 100);
  const r = await page.evaluate((n) => window.bench.scrollThrough(n), length);
  clearInterval(sampler);
  const cdp = await context.newCDPSession(page);
  const heap = await cdp.send('Runtime.getHeapUsage');
  r.jsHeapMb = heap.usedSize / 2 ** 20;
  await cdp.send('HeapProfiler.collectGarbage');
  r.pssAfterGcMb = rendererPss();
  peak = Math.max(peak, rendererPss());
  results.scrolled[length] = { ...r, pssBeforeMb: before, pssPeakMb: peak };
  console.log(`${String(length).padStart(7)} ${ms(r.firstPaint)} ms ${ms(r.scrolledMs)} ms ${String(r.elements).padStart(10)} ${before.toFixed(0).padStart(10)} → ${peak.toFixed(0)} MB (JS heap at the end ${r.jsHeapMb.toFixed(0)} MB; after a garbage collection ${r.pssAfterGcMb.toFixed(0)} MB)`);
}
console.log(`BENCH_RESULT ${JSON.stringify(results)}`);

await context.close();
server.close();
fs.rmSync(profile, { recursive: true, force: true });
fs.rmSync(outDir, { recursive: true, force: true });
