'use strict';
// Search latency on a machine whose cores are partly taken by other processes,
// and the CPU an idle searcher uses between searches.
//   node bench/busy.js [--sizes 20000,100000] [--seconds 2] [--busy 2] [--idle-seconds 10]
// For each store size: searchVector and searchBM25 at k=10, p50 and p90 over
// --seconds of queries each, first quiet, then with --busy processes spinning
// (`node -e 'for(;;){}'`) beside it. "Quiet" is whatever else the machine runs.
// Then one search a second for --idle-seconds: the process's CPU time beyond
// the time spent inside the searches. HYBRIDSTORE_MODULE selects another build.
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { ensureCorpus, Corpus } = require('./corpus');

const ROOT = path.join(__dirname, '..');
const CACHE = path.join(ROOT, '.cache');
const DIMENSION = 384;
const K = 10;

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

const now = () => Number(process.hrtime.bigint()) / 1e6;
const cpuMs = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
};
const fmt = (ms) => (ms >= 100 ? ms.toFixed(0) : ms >= 10 ? ms.toFixed(1) : ms.toFixed(2));

function percentile(samples, p) {
  const s = [...samples].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * p))];
}

// Runs op over the queries for about `seconds`; p50, p90, and CPU time per
// call over wall time per call (the threads kept busy, spinning included).
function measure(op, queries, seconds) {
  for (let i = 0; i < 20; i++) op(queries[i % queries.length]);
  const samples = [];
  const cpu0 = cpuMs();
  const start = now();
  let i = 0;
  while (now() - start < seconds * 1000 || samples.length < 20) {
    const t = now();
    op(queries[i++ % queries.length]);
    samples.push(now() - t);
  }
  const wall = now() - start;
  return { p50: percentile(samples, 0.5), p90: percentile(samples, 0.9), calls: samples.length, busyThreads: (cpuMs() - cpu0) / wall };
}

function startBusy(count) {
  const procs = [];
  for (let i = 0; i < count; i++) procs.push(spawn(process.execPath, ['-e', 'for(;;){}'], { stdio: 'ignore' }));
  return procs;
}

function stopBusy(procs) {
  for (const p of procs) p.kill('SIGKILL');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One store size in this process: prints one JSON line.
async function child(n, seconds, busy, idleSeconds) {
  const { VectorStore } = require('..');
  const dir = ensureCorpus(path.join(CACHE, `corpus-${n}-${DIMENSION}`), { documents: n, dimension: DIMENSION });
  const store = new VectorStore(DIMENSION);
  store.loadDir(dir);
  const corpus = new Corpus({ dimension: DIMENSION });
  const queries = Array.from({ length: 200 }, (_, j) => ({ vector: corpus.vectorQuery(j), text: corpus.textQuery(j) }));
  const ops = {
    searchVector: (q) => store.searchVector(q.vector, K),
    searchBM25: (q) => store.searchBM25(q.text, K),
  };
  const result = { documents: store.size(), threads: typeof store.threads === 'function' ? store.threads() : null, quiet: {}, busy: {} };
  for (const [name, op] of Object.entries(ops)) result.quiet[name] = measure(op, queries, seconds);
  const procs = startBusy(busy);
  try {
    await sleep(300);
    for (const [name, op] of Object.entries(ops)) result.busy[name] = measure(op, queries, seconds);
  } finally {
    stopBusy(procs);
  }
  if (idleSeconds > 0) {
    await sleep(200);
    let inside = 0;
    const cpu0 = cpuMs();
    for (let s = 0; s < idleSeconds; s++) {
      const c = cpuMs();
      ops.searchVector(queries[s % queries.length]);
      ops.searchBM25(queries[s % queries.length]);
      inside += cpuMs() - c;
      await sleep(1000);
    }
    const total = cpuMs() - cpu0;
    result.idle = { seconds: idleSeconds, cpuMs: total, insideSearchesMs: inside, beyondMs: total - inside };
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

function main() {
  const sizes = option('sizes', '20000,100000').split(',').map(Number);
  const seconds = Number(option('seconds', '2'));
  const busy = Number(option('busy', '2'));
  const idleSeconds = Number(option('idle-seconds', '10'));
  const module = process.env.HYBRIDSTORE_MODULE || 'build/Release/vector_store.node';
  console.log(`Search on a shared machine: ${module}; k=${K}, ${DIMENSION} dimensions, ${seconds} s per measure, ${busy} busy processes`);
  console.log('| store | threads | searchVector p50 quiet -> busy (p90) | searchBM25 p50 quiet -> busy (p90) | busy threads (CPU/wall) vector, BM25 |');
  console.log('|---|---|---|---|---|');
  for (const [i, n] of sizes.entries()) {
    const idle = i === sizes.length - 1 ? idleSeconds : 0;
    const r = spawnSync(process.execPath, [__filename, '--child', String(n), String(seconds), String(busy), String(idle)],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 24 });
    if (r.status !== 0) throw new Error(`busy bench at ${n} failed (status ${r.status})`);
    const res = JSON.parse(r.stdout.trim().split('\n').pop());
    const cell = (op) => {
      const q = res.quiet[op];
      const b = res.busy[op];
      return `${fmt(q.p50)} -> ${fmt(b.p50)} ms (${(b.p50 / q.p50).toFixed(1)}x; p90 ${fmt(q.p90)} -> ${fmt(b.p90)})`;
    };
    const threads = (op) => `${res.quiet[op].busyThreads.toFixed(1)} -> ${res.busy[op].busyThreads.toFixed(1)}`;
    console.log(`| ${n.toLocaleString('en-US')} | ${res.threads ?? '-'} | ${cell('searchVector')} | ${cell('searchBM25')} | ${threads('searchVector')}, ${threads('searchBM25')} |`);
    if (res.idle) {
      const d = res.idle;
      console.log(`\nOne searchVector and one searchBM25 a second for ${d.seconds} s at ${n.toLocaleString('en-US')} documents: ` +
        `${fmt(d.cpuMs)} ms of CPU, ${fmt(d.insideSearchesMs)} ms inside the searches, ${fmt(d.beyondMs)} ms beyond them`);
    }
  }
}

if (process.argv[2] === '--child') {
  const [n, seconds, busy, idle] = process.argv.slice(3).map(Number);
  child(n, seconds, busy, idle);
} else {
  main();
}
