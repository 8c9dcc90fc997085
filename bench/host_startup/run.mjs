// Host start-up benchmark: time from process start to the entry page's load-finished, and the
// memory (RSS and PSS) of the whole process tree, for the Host and for a bare WebKitGTK window
// that loads the same Web UI files; reported side by side with their ratio.
//
//   make build && node bench/host_startup/run.mjs [rounds]     (default 5 rounds)
//
// Runs on the current display, or on a private Xvfb when there is none.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { startDisplay } from '../../host/tests/e2e/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const rounds = Number(process.argv[2] || 5);
const settleMs = 3000;
const hostBinary = path.join(root, 'build/bin/tovakmate');
const webuiOut = path.join(root, 'webui/out');
const benchBuild = path.join(root, 'build/bench');
const bareBinary = path.join(benchBuild, 'bare_window');

if (!fs.existsSync(hostBinary) || !fs.existsSync(path.join(webuiOut, 'index.html'))) {
  console.error('Build first: make build');
  process.exit(1);
}
fs.mkdirSync(benchBuild, { recursive: true });
const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim().split(/\s+/);
execFileSync('g++', ['-std=c++20', '-O2', path.join(root, 'bench/host_startup/bare_window.cpp'), '-o', bareBinary, ...flags], { stdio: 'inherit' });

function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; ++i) tree.push(...(children.get(tree[i]) || []));
  return tree;
}

function treeMemoryKb(pid) {
  let rss = 0;
  let pss = 0;
  const processes = [];
  for (const member of descendants(pid)) {
    try {
      const rollup = fs.readFileSync(`/proc/${member}/smaps_rollup`, 'utf8');
      const name = fs.readFileSync(`/proc/${member}/comm`, 'utf8').trim();
      const field = (key) => Number((rollup.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
      rss += field('Rss');
      pss += field('Pss');
      processes.push(name);
    } catch {
      // gone meanwhile
    }
  }
  return { rss, pss, processes };
}

async function measure(kind, env) {
  const sandbox = fs.mkdtempSync(path.join(os.tmpdir(), `tovak-bench-${kind}-`));
  let program = bareBinary;
  let args = [webuiOut];
  if (kind === 'host') {
    // A copy alone in its folder, so that no server is started beside it.
    program = path.join(sandbox, 'tovakmate');
    fs.copyFileSync(hostBinary, program);
    args = [];
  }
  const started = performance.now();
  const child = spawn(program, args, {
    env: {
      ...env,
      XDG_DATA_HOME: path.join(sandbox, 'data'),
      XDG_CACHE_HOME: path.join(sandbox, 'cache'),
      G_MESSAGES_DEBUG: 'tovakmate',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  // GLib writes debug messages to standard output; the bare window writes to standard error.
  const loadedMs = await new Promise((resolve, reject) => {
    let text = '';
    const watch = (chunk) => {
      text += chunk;
      if (text.includes('main page loaded')) resolve(performance.now() - started);
    };
    child.stdout.on('data', watch);
    child.stderr.on('data', watch);
    child.on('exit', (code) => reject(new Error(`${kind} exited (${code}) before loading: ${text}`)));
  });
  await sleep(settleMs);
  const memory = treeMemoryKb(child.pid);
  child.kill('SIGTERM');
  await new Promise((resolve) => child.once('exit', resolve));
  await sleep(500);
  fs.rmSync(sandbox, { recursive: true, force: true });
  return { loadedMs, ...memory };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

let display = null;
const env = { ...process.env };
if (!env.DISPLAY && !env.WAYLAND_DISPLAY) {
  display = await startDisplay();
  Object.assign(env, display.env);
}
const results = { host: [], bare: [] };
try {
  for (let round = 0; round < rounds; ++round) {
    // Alternate the order so that machine load drifts affect both alike.
    const order = round % 2 ? ['bare', 'host'] : ['host', 'bare'];
    for (const kind of order) results[kind].push(await measure(kind, env));
  }
} finally {
  await display?.stop();
}

const summary = {};
for (const kind of ['host', 'bare']) {
  summary[kind] = {
    loadedMs: median(results[kind].map((r) => r.loadedMs)),
    rssMb: median(results[kind].map((r) => r.rss)) / 1024,
    pssMb: median(results[kind].map((r) => r.pss)) / 1024,
    processes: results[kind][0].processes.join(', '),
  };
}
const ratio = (key) => summary.host[key] / summary.bare[key];
console.log(`Host start-up benchmark, ${rounds} rounds, medians (memory ${settleMs / 1000} s after load-finished)`);
console.log('                 start→load-finished   tree RSS     tree PSS    processes');
for (const kind of ['host', 'bare']) {
  const s = summary[kind];
  console.log(`${kind === 'host' ? 'Host (tovakmate)' : 'bare WebKitGTK  '}  ${s.loadedMs.toFixed(0).padStart(8)} ms        ${s.rssMb.toFixed(1).padStart(7)} MB  ${s.pssMb.toFixed(1).padStart(7)} MB    ${s.processes}`);
}
console.log(`ratio Host/bare  ${ratio('loadedMs').toFixed(2).padStart(8)}           ${ratio('rssMb').toFixed(2).padStart(7)}     ${ratio('pssMb').toFixed(2).padStart(7)}`);
fs.mkdirSync(path.join(root, 'bench/results'), { recursive: true });
fs.writeFileSync(
  path.join(root, 'bench/results/host_startup.json'),
  JSON.stringify({ date: new Date().toISOString(), rounds, summary, results }, null, 2),
);
