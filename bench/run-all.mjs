// Runs every benchmark in bench/ in turn and prints one table: each figure, the figure it is compared
// with, their ratio and its target. The table also goes into bench/README.md (between its table marks)
// with the date, the machine and the load average before and after. `make bench` runs this after a build.
//
//   node bench/run-all.mjs
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const loadAverage = () => os.loadavg().map((x) => x.toFixed(2)).join(', ');

/** Runs a command, echoing its output; resolves to the output. A failed benchmark is reported, not fatal. */
function run(label, command, args, options = {}) {
  process.stderr.write(`\n=== ${label}: ${[command, ...args].join(' ')}\n`);
  return new Promise((resolve) => {
    const child = spawn(command, args, { cwd: root, stdio: ['ignore', 'pipe', 'pipe'], ...options });
    let text = '';
    const take = (chunk) => {
      text += chunk;
      process.stderr.write(chunk);
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.on('close', (code) => resolve({ ok: code === 0, text }));
  });
}

function result(text, bench) {
  for (const line of text.split('\n')) {
    const at = line.indexOf('BENCH_RESULT ');
    if (at < 0) continue;
    const parsed = JSON.parse(line.slice(at + 'BENCH_RESULT '.length));
    if (parsed.bench === bench) return parsed;
  }
  return null;
}

const rows = [];
/** One row: a figure, what it is compared with, their ratio, the target and whether it is met (null: no target). */
function row(what, figure, unit, compared, comparedLabel, target, met) {
  const ratio = compared ? figure / compared : null;
  const digits = unit === 'MB' ? 1 : unit === 'elements' ? 0 : 2;
  rows.push({ what, figure: `${figure.toFixed(digits)} ${unit}`, compared: compared ? `${compared.toFixed(digits)} ${unit} (${comparedLabel})` : comparedLabel, ratio: ratio === null ? '–' : `${ratio.toFixed(2)}×`, target, met: met === null ? '–' : met(figure, ratio) ? 'yes' : 'NO' });
}
function failed(what, why, target) {
  rows.push({ what, figure: why, compared: '', ratio: '', target, met: 'NO' });
}

const startLoad = loadAverage();
const started = new Date();

// ---- message renderer ----------------------------------------------------------------------------
{
  const out = await run('markdown-render', 'node', ['bench/markdown-render/run.mjs']);
  const r = out.ok && result(out.text, 'markdown-render');
  if (r) {
    const [small, large] = [r.checkpoints['10000'], r.checkpoints['100000']];
    row('100 k reply opened: first paint', large.firstPaint, 'ms', small.firstPaint, '10 k reply', '≤ 1.5× and ≤ 100 ms', (f, q) => q <= 1.5 && f <= 100);
    row('100 k reply opened: all pieces drawn (idle)', large.allDrawn, 'ms', small.allDrawn, '10 k reply', '– (in idle time)', null);
    row('100 k reply opened again: first paint', large.drawnAgain, 'ms', large.firstPaint, 'first opening', '– (no parse again)', null);
    row('streaming update at 100 k: median', large.updateMedian, 'ms', small.updateMedian, 'at 10 k', '≤ 3 ms', (f) => f <= 3);
    row('streaming update at 100 k: p95', large.updateP95, 'ms', small.updateP95, 'at 10 k', '≤ 8 ms', (f) => f <= 8);
    const scrolled = r.scrolled ?? {};
    const [s10k, s100k, s1m] = [scrolled['10000'], scrolled['100000'], scrolled['1000000']];
    if (s10k && s100k && s1m) {
      const linear = '≤ 12× (at most linear)';
      row('1 M reply opened: first paint', s1m.firstPaint, 'ms', s10k.firstPaint, '10 k reply', '≤ 100 ms', (f) => f <= 100);
      row('100 k reply scrolled through from its end to its start', s100k.scrolledMs, 'ms', s10k.scrolledMs, '10 k reply', linear, (_f, q) => q <= 12);
      row('1 M reply scrolled through from its end to its start', s1m.scrolledMs, 'ms', s100k.scrolledMs, '100 k reply', linear, (_f, q) => q <= 12);
      row('1 M reply scrolled through: most elements held', s1m.elements, 'elements', s10k.elements, '10 k reply', '≤ 2× (only what is near the screen)', (_f, q) => q <= 2);
      row('100 k reply scrolled through: renderer peak PSS', s100k.pssPeakMb, 'MB', s10k.pssPeakMb, '10 k reply', '–', null);
      row('1 M reply scrolled through: renderer peak PSS', s1m.pssPeakMb, 'MB', s100k.pssPeakMb, '100 k reply', '≤ 500 MB', (f) => f <= 500);
      row('1 M reply scrolled through: renderer PSS after a garbage collection', s1m.pssAfterGcMb, 'MB', s1m.pssBeforeMb, 'before opening it', '–', null);
    } else failed('long replies scrolled through', 'benchmark printed no scrolling figures', '≤ 100 ms first paint, ≤ 500 MB');
  } else failed('message renderer', 'benchmark failed', '');
}

// ---- chat store writes ---------------------------------------------------------------------------
{
  const out = await run('chat-store-stream', 'bench/chat-store-stream/run.sh', ['chromium']);
  const r = out.ok && result(out.text, 'chat-store-stream');
  if (r) {
    const [small, large] = r.rows;
    row('store writes per streamed update, 8 MiB (amortised)', large['amortised ms/update'], 'ms', small['amortised ms/update'], '1 MiB', '≤ 8 ms', (f) => f <= 8);
    row('recording a streamed update, 8 MiB: p95', large['record p95 ms'], 'ms', small['record p95 ms'], '1 MiB', '– (the typing path)', null);
  } else failed('chat store writes', 'benchmark failed', '≤ 8 ms');
}

// ---- chat store at the web view's storage limit (real Host) -------------------------------------------
{
  const out = await run('storage-limit', 'node', ['bench/storage-limit/run.mjs']);
  const r = out.ok && result(out.text, 'storage-limit');
  if (r) {
    const sizes = ['0.5', '1', '2', '4'];
    const linear = '≤ 2.5× (at most linear)';
    for (const [i, mib] of sizes.entries()) {
      if (i === 0) continue;
      const before = sizes[i - 1];
      row(`chat store write at ${mib} MiB (mean)`, r.sizes[mib].writeMs, 'ms', r.sizes[before].writeMs, `${before} MiB`, linear, (f, q) => q <= 2.5);
      row(`app start with ${mib} MiB stored`, r.sizes[mib].startMs, 'ms', r.sizes[before].startMs, `${before} MiB`, linear, (f, q) => q <= 2.5);
    }
    const { past } = r;
    row('chat store write past the limit, after making room (mean)', past.writeMs, 'ms', r.sizes['4'].writeMs, '4 MiB', '≤ 1.5×', (f, q) => q <= 1.5);
    row('app start past the limit, after making room', past.startMs, 'ms', r.sizes['4'].startMs, '4 MiB', '≤ 1.5×', (f, q) => q <= 1.5);
    if (past.refused && past.roomMs !== null) {
      row('refused write → texts moved → store written again', past.roomMs, 'ms', r.sizes['4'].writeMs, 'a 4 MiB write', '– (once per crossing; nothing lost)', null);
    } else failed('refused write → store written again', past.refused ? 'never written again' : 'no write was refused', 'written again');
    row('store left after making room', past.bytesLeft / 1e6, 'MB', 5 * 1024 * 1024 / 1e6, 'the limit', '< the limit', (f, q) => q < 1);
  } else failed('chat store at the storage limit', 'benchmark failed', '');
}

// ---- chat page: typing while a reply streams ---------------------------------------------------------
{
  const out = await run('chat-page', 'node', ['bench/chat-page/run.mjs']);
  const r = out.ok && result(out.text, 'chat-page');
  if (r) {
    const idle = r.typing.idle.p95;
    row('typing while streaming, rules every ~2000 chars: p95', r.typing.rules.p95, 'ms', idle, 'idle typing', '≤ 1.5× idle', (_f, q) => q <= 1.5);
    row('typing while streaming, no separator: p95', r.typing.noSeparator.p95, 'ms', idle, 'idle typing', '≤ 1.5× idle', (_f, q) => q <= 1.5);
  } else failed('typing while a reply streams', 'benchmark failed (see its output)', '≤ 1.5× idle; runs to the end');
}

// ---- server polls (its benchmark belongs to the server; only its output is read) ---------------------
{
  // Its soak (10 min by default) reports nothing this table reads: 30 s keep the run short.
  const out = await run('server', 'make', ['--no-print-directory', 'bench-server', 'JOBS=2'], { env: { ...process.env, SOAK_SECONDS: '30' } });
  const wrkMs = (value, unit) => Number(value) * { us: 0.001, ms: 1, s: 1000 }[unit];
  const p99 = {};
  for (const match of out.text.matchAll(/^(.+?)\s+(\d+) conn:.*p99 ([\d.]+)(us|ms|s)\s*$/gm)) {
    const label = match[1].trim();
    p99[label] ??= {};
    p99[label][match[2]] = wrkMs(match[3], match[4]);
  }
  const saturated = p99['finished reply (answered)'];
  const sameLoad = p99['same load (answered)'];
  if (out.ok && saturated?.['8'] && saturated?.['64'] && sameLoad?.['8'] && sameLoad?.['64']) {
    row('server chatmsg2 p99, 64 connections, same offered load', sameLoad['64'], 'ms', sameLoad['8'], '8 connections', '≤ 5× the p99 at 8', (_, ratio) => ratio <= 5);
    row('server chatmsg2 p99, 64 connections, back to back', saturated['64'], 'ms', saturated['8'], '8 connections', '– (both at the CPU limit: Little\'s law)', null);
    const besideIdle = p99['beside 64 idle connections']?.['8'];
    if (besideIdle) row('server chatmsg2 p99, 8 connections beside 64 idle ones', besideIdle, 'ms', saturated['8'], '8 alone', '– (idle connections delay no one)', null);
    const burst = out.text.match(/slowest first answer median ([\d.]+) ms/);
    if (burst) row('server: 64 connections opened together, slowest first answer (median)', Number(burst[1]), 'ms', saturated['64'], 'p99 at 64 connections, back to back', '– (admitting a connection delays no one)', null);
  } else failed('server chatmsg2 polls', 'benchmark failed or printed no p99 at 8 and 64 connections', '≤ 5× the p99 at 8');
}

// ---- one web step: through the 网页操作 family beside the same work straight over the DevTools pipe ------------
{
  const out = await run('web-step', 'make', ['--no-print-directory', 'bench-web-step', 'JOBS=2']);
  const r = out.ok && result(out.text, 'web-step');
  if (r) {
    row('web step 访问 through the family (median)', r.visit_family_ms, 'ms', r.visit_pipe_ms, 'straight over the pipe', '–', null);
    row('web step 获取节点的内容 through the family (median)', r.read_family_ms, 'ms', r.read_pipe_ms, 'straight over the pipe', '–', null);
    row('web step 获取节点的内容 of a 40 MB page: server peak memory growth', r.huge_read_peak_growth_mb, 'MB', 40, 'the page\'s text', '≤ 64 MB', (f) => f <= 64);
  } else failed('web step', 'benchmark failed or printed no result', '–');
}

// ---- Host: memory and binary --------------------------------------------------------------------------
{
  const out = await run('host_startup', 'node', ['bench/host_startup/run.mjs']);
  const summary = path.join(root, 'bench/results/host_startup.json');
  if (out.ok && fs.existsSync(summary)) {
    const { summary: s } = JSON.parse(fs.readFileSync(summary, 'utf8'));
    row('whole tree PSS, idle, Web UI loaded', s.host.pssMb, 'MB', s.bare.pssMb, 'bare WebKitGTK window', '≤ 200 MB and below the bare window', (f, q) => f <= 200 && q < 1);
    row('start → load-finished', s.host.loadedMs, 'ms', s.bare.loadedMs, 'bare WebKitGTK window', '–', null);
  } else failed('Host memory', 'benchmark failed', '≤ 200 MB');

  const binary = path.join(root, 'build/bin/tovakmate');
  const description = execFileSync('file', ['-b', binary], { encoding: 'utf8' });
  const sizeMb = fs.statSync(binary).size / 1e6;
  const stripped = /, stripped/.test(description);
  row(`Host binary of \`make run\` (${stripped ? 'stripped' : 'NOT stripped'})`, sizeMb, 'MB', 11.6, 'the debug-info build before', 'optimised and stripped', () => stripped);
}

// ---- a day of use through the real Host ---------------------------------------------------------------
{
  const out = await run('long-day', 'node', ['bench/long-day/run.mjs']);
  const r = out.ok && result(out.text, 'long-day');
  if (r) {
    row(`whole tree PSS after ${r.turns} turns`, r.last.total, 'MB', r.first.total, 'after the first turn', '≤ 1.2×', (_f, q) => q <= 1.2);
    row(`web and network processes' PSS after ${r.turns} turns`, r.last.children, 'MB', r.first.children, 'after the first turn', '–', null);
    row(`server PSS after ${r.turns} turns`, r.last.server, 'MB', r.first.server, 'after the first turn', '–', null);
  } else failed('a day of use', 'benchmark failed', '≤ 1.2×');
}

// ---- Agent step ------------------------------------------------------------------------------------------
{
  const out = await run('agent-step', 'make', ['--no-print-directory', 'bench-agent-step', 'JOBS=2']);
  const r = result(out.text, 'agent-step');
  if (out.ok && r) {
    row('Agent step, model answering at once (read_file)', r.step_us, 'µs', r.tool_us, 'the tool alone', '–', null);
  } else failed('Agent step', 'benchmark failed', '–');
}

// ---- MCP client ---------------------------------------------------------------------------------------
{
  const out = await run('mcp-client', 'make', ['--no-print-directory', 'bench-mcp-client', 'JOBS=2']);
  const r = result(out.text, 'mcp-client');
  if (out.ok && r) {
    row('MCP stdio server: first call, cold (start, initialize, list, call)', r.cold_ms, 'ms', r.warm_ms, 'warm call', '–', null);
    row('MCP tool call, warm (median)', r.warm_ms * 1000, 'µs', r.raw_ms * 1000, 'raw JSON-RPC loop', '–', null);
    row('MCP client\'s own time per call', r.overhead_us, 'µs', null, '', '–', null);
    row('MCP 10 MB tool result cut at 64 KB: peak memory growth', r.big_result_peak_growth_mb, 'MB', 10, 'the result', '–', null);
  } else failed('MCP client', 'benchmark failed', '–');
}

// ---- record search ------------------------------------------------------------------------------------
{
  const out = await run('record-search', 'make', ['--no-print-directory', 'bench-record-search', 'JOBS=2']);
  const r = result(out.text, 'record-search');
  if (out.ok && r) {
    const [k1, k100, m1] = [r.sizes['1000'], r.sizes['100000'], r.sizes['1000000']];
    row('record search at 100 k records: p50', k100.search_p50, 'ms', k1.search_p50, '1 k records', '–', null);
    row('record search at 100 k records: p99', k100.search_p99, 'ms', k1.search_p99, '1 k records', '≤ 20 ms', (f) => f <= 20);
    row('record search at 1 M records: p50', m1.search_p50, 'ms', k100.search_p50, '100 k records', '–', null);
    row('record search at 1 M records: p99', m1.search_p99, 'ms', k100.search_p99, '100 k records', '≤ 20 ms', (f) => f <= 20);
    row('record list, first page at 1 M records: p50', m1.list_p50, 'ms', k1.list_p50, '1 k records', '–', null);
  } else failed('record search', 'benchmark failed', '≤ 20 ms');
}

// ---- knowledge base ------------------------------------------------------------------------------------
{
  const out = await run('knowledge', 'make', ['--no-print-directory', 'bench-knowledge', 'JOBS=2']);
  const r = result(out.text, 'knowledge');
  if (out.ok && r) {
    const [d1, d10] = [r.indexing['1000'], r.indexing['10000']];
    row('indexing 10 k documents: MB/s', d10.mb_per_s, 'MB/s', d1.mb_per_s, '1 k documents', '–', null);
    row('indexing 10 k documents: files/s', d10.files_per_s, 'files/s', d1.files_per_s, '1 k documents', '–', null);
    row('indexing 10 k documents: peak RSS of the process', d10.peak_rss_mb, 'MB', d1.peak_rss_mb, '1 k documents', '≤ 64 MB (a fixed budget)', (f) => f <= 64);
    const [k10, k100, m1] = [r.queries['10000'], r.queries['100000'], r.queries['1000000']];
    for (const [kind, label] of [['bm25', 'BM25'], ['hybrid', 'hybrid']]) {
      row(`knowledge ${label} at 100 k passages: p50`, k100[`${kind}_p50`], 'ms', k10[`${kind}_p50`], '10 k passages', '–', null);
      row(`knowledge ${label} at 100 k passages: p99`, k100[`${kind}_p99`], 'ms', k10[`${kind}_p99`], '10 k passages', '–', null);
      row(`knowledge ${label} at 1 M passages: p50`, m1[`${kind}_p50`], 'ms', k100[`${kind}_p50`], '100 k passages', '–', null);
      row(`knowledge ${label} at 1 M passages: p99`, m1[`${kind}_p99`], 'ms', k100[`${kind}_p99`], '100 k passages', '–', null);
    }
    row('knowledge hybrid beside BM25 at 1 M passages: p99', m1.hybrid_p99, 'ms', m1.bm25_p99, 'BM25 at 1 M passages', '≤ 1.5× BM25', (f, q) => q <= 1.5);
    row('knowledge hybrid, first query at 1 M (takes in 900 k vectors)', m1.hybrid_first, 'ms', k100.hybrid_first, 'first at 100 k (90 k vectors)', '– (once per start)', null);
  } else failed('knowledge base', 'benchmark failed', '');
}

// ---- backups --------------------------------------------------------------------------------------------
{
  const out = await run('backup', 'make', ['--no-print-directory', 'bench-backup', 'JOBS=2']);
  const r = result(out.text, 'backup');
  if (out.ok && r) {
    const [small, large] = [r.sizes['10'], r.sizes['100']];
    const linear = '≤ 12× (at most linear)';
    row('backup export of 100 MB of records', large.export_ms, 'ms', small.export_ms, '10 MB', linear, (_f, q) => q <= 12);
    row('backup import of 100 MB of records', large.import_ms, 'ms', small.import_ms, '10 MB', linear, (_f, q) => q <= 12);
    row('backup import of 100 MB: memory rise', Math.max(large.import_rise_mb, small.import_rise_mb), 'MB', large.file_mb, 'the file', '≤ 64 MB (never the whole file)', (f) => f <= 64);
  } else failed('backups', 'benchmark failed', '≤ 12×');
}

// ---- session file store ---------------------------------------------------------------------------------
{
  const out = await run('session_store', 'make', ['--no-print-directory', 'bench-host-services']);
  const save = out.text.match(/^\s+save\s+([\d.]+) ms/m);
  const synced = out.text.match(/^\s+cp\+sync\s+([\d.]+) ms/m);
  if (out.ok && save && synced) {
    row('1000 session saves on 4 threads', Number(save[1]), 'ms', Number(synced[1]), 'plain writes + fsync', '–', null);
  } else failed('session file store', 'benchmark failed', '–');
}

const endLoad = loadAverage();
const header = ['What', 'Figure', 'Compared with', 'Ratio', 'Target', 'Met'];
const lines = [
  `${started.toISOString().slice(0, 16).replace('T', ' ')} UTC, ${os.cpus().length} × ${os.cpus()[0]?.model.trim()}, ` +
    `${(os.totalmem() / 2 ** 30).toFixed(1)} GiB; load average ${startLoad} before, ${endLoad} after.`,
  '',
  `| ${header.join(' | ')} |`,
  `|${header.map(() => '---').join('|')}|`,
  ...rows.map((r) => `| ${[r.what, r.figure, r.compared, r.ratio, r.target, r.met].join(' | ')} |`),
];
const table = lines.join('\n');
console.log(`\n${table}`);

const readme = path.join(root, 'bench/README.md');
const text = fs.readFileSync(readme, 'utf8');
const begin = '<!-- latest table -->';
const end = '<!-- end of latest table -->';
fs.writeFileSync(readme, text.replace(new RegExp(`${begin}[\\s\\S]*${end}`), `${begin}\n${table}\n${end}`));
