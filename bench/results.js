'use strict';
// What making result objects costs, and how long a Promise load holds the event loop.
//   node bench/results.js [--documents N]       (default 100,000; each system in a fresh process)
// Every-match keyword search with queries people type (stop words and all, so
// most documents match), against MiniSearch returning its own results;
// searchVector with k = 10,000; event-loop delay during loadDirAsync.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { ensureCorpus } = require('./corpus');
const { terms } = require('./tokenize');

const ROOT = path.join(__dirname, '..');
const DIMENSION = 384;
const QUERIES = ['the', 'what is the', 'of the and', 'how to use it', 'this is a', 'in the time of', 'all that was', 'it was not'];
const ROUNDS = 5;
const now = () => Number(process.hrtime.bigint()) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const files = (dir) => fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort().map((f) => path.join(dir, f));

// Median time of op over the queries, each round after one warm-up pass.
function time(op) {
  for (const q of QUERIES) op(q);
  const samples = [];
  let hits = 0;
  for (let round = 0; round < ROUNDS; round++) {
    for (const q of QUERIES) {
      const t = now();
      hits += op(q);
      samples.push(now() - t);
    }
  }
  return { median: median(samples), meanHits: hits / samples.length };
}

async function hybridstore(dir) {
  const { VectorStore } = require(ROOT);
  const { monitorEventLoopDelay } = require('perf_hooks');
  const store = new VectorStore(DIMENSION);
  const silence = process.stderr.write;
  process.stderr.write = () => true;
  const out = {};
  if (typeof store.loadDirAsync === 'function') {
    const h = monitorEventLoopDelay({ resolution: 1 });
    h.enable();
    const t = now();
    const report = await store.loadDirAsync(dir, { onProgress() {} });
    out.loadMs = now() - t;
    h.disable();
    out.documents = report.documents;
    out.eventLoop = { maxMs: h.max / 1e6, p99Ms: h.percentile(99) / 1e6, meanMs: h.mean / 1e6 };
  } else {
    const t = now();
    store.loadDir(dir);
    out.loadMs = now() - t;
    out.documents = store.size();
  }
  process.stderr.write = silence;
  out.bm25All = time((q) => store.searchBM25(q).length);
  // Reading every string of every result: what a caller that uses them pays.
  out.bm25AllRead = time((q) => {
    let bytes = 0;
    for (const r of store.searchBM25(q)) bytes += r.id.length + r.text.length + r.metadata_json.length;
    return bytes > 0 ? 1 : 0;
  });
  const vq = new Float32Array(DIMENSION).map((_, i) => Math.sin(i + 1));
  out.vector10k = time(() => store.searchVector(vq, 10000).length);
  return out;
}

function minisearch(dir) {
  const MiniSearch = require('minisearch');
  const index = new MiniSearch({
    fields: ['text'],
    idField: 'id',
    tokenize: terms,
    processTerm: (t) => t,
    searchOptions: { bm25: { k: 1.2, b: 0.75, d: 1.0 }, fuzzy: false, prefix: false, combineWith: 'OR', tokenize: terms, processTerm: (t) => t },
  });
  for (const f of files(dir)) index.addAll(JSON.parse(fs.readFileSync(f, 'utf8')).map((d) => ({ id: d.id, text: d.text })));
  return { bm25All: time((q) => index.search(q).length) };
}

async function child(system, dir) {
  const out = system === 'hybridstore' ? await hybridstore(dir) : minisearch(dir);
  process.stdout.write(JSON.stringify(out) + '\n');
}

function main() {
  const i = process.argv.indexOf('--documents');
  const n = i > 0 ? Number(process.argv[i + 1]) : 100000;
  const dir = ensureCorpus(path.join(ROOT, '.cache', `corpus-${n}-${DIMENSION}`), { documents: n, dimension: DIMENSION, log: console.log });
  const run = (system) => {
    const r = spawnSync(process.execPath, ['--max-old-space-size=16384', __filename, '--child', system, dir], {
      encoding: 'utf8',
      maxBuffer: 1 << 26,
      env: process.env,
    });
    if (r.status !== 0) throw new Error(`${system} failed:\n${r.stderr.slice(-4000)}`);
    return JSON.parse(r.stdout.trim().split('\n').pop());
  };
  const ours = run('hybridstore');
  const mini = run('minisearch');
  const f = (ms) => ms.toFixed(ms >= 100 ? 0 : 1);
  console.log(`${n.toLocaleString('en-US')} documents x ${DIMENSION}; queries: ${QUERIES.map((q) => `"${q}"`).join(', ')}`);
  console.log(`  load ${f(ours.loadMs)} ms${ours.eventLoop ? ` (loadDirAsync; event-loop delay max ${f(ours.eventLoop.maxMs)} ms, p99 ${f(ours.eventLoop.p99Ms)} ms, mean ${f(ours.eventLoop.meanMs)} ms)` : ' (loadDir)'}`);
  console.log(`  searchBM25 every match: ${f(ours.bm25All.median)} ms (${Math.round(ours.bm25All.meanHits)} results); MiniSearch ${f(mini.bm25All.median)} ms (${Math.round(mini.bm25All.meanHits)}); MiniSearch / hybridstore ${(mini.bm25All.median / ours.bm25All.median).toFixed(2)}x`);
  console.log(`  searchBM25 every match, every string read: ${f(ours.bm25AllRead.median)} ms`);
  console.log(`  searchVector k = 10,000: ${f(ours.vector10k.median)} ms`);
}

if (process.argv[2] === '--child') {
  child(process.argv[3], process.argv[4]).catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else {
  main();
}
