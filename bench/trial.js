'use strict';
// One trial in a fresh process, printing one JSON line:
//   node --expose-gc bench/trial.js SYSTEM DIR DIMENSION QUERIES BUDGET_MS
// SYSTEM is a key of peers.js SYSTEMS, or loadDir / loadDirMMap / js-baseline
// for the load trials.
const fs = require('fs');
const path = require('path');
const { Corpus } = require('./corpus');
const { SYSTEMS } = require('./peers');

const [system, dir, dimArg, queriesArg, budgetArg] = process.argv.slice(2);
const dimension = Number(dimArg);
const QUERIES = Number(queriesArg);
const WARMUP = Math.max(3, Math.round(QUERIES / 10));
const BUDGET_MS = Number(budgetArg);
// How many queries' answers are kept for the overlap between systems.
const KEPT = 50;

const now = () => Number(process.hrtime.bigint()) / 1e6;
const files = () => fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort().map((f) => path.join(dir, f));

function settledRss() {
  for (let i = 0; i < 3; i++) global.gc();
  return process.memoryUsage().rss;
}

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], p99: s[Math.min(s.length - 1, Math.floor(s.length * 0.99))], queries: s.length };
}

// Median and p99 over the query set after a warm-up; a slow system stops once
// the time budget is spent (but not before ten queries).
async function timeQueries(op, queries) {
  for (let i = 0; i < WARMUP; i++) await op(queries[i % queries.length]);
  const samples = [];
  const answers = [];
  let hits = 0;
  const start = now();
  for (let i = 0; i < QUERIES; i++) {
    const q = queries[(WARMUP + i) % queries.length];
    const t = now();
    const ids = await op(q);
    samples.push(now() - t);
    hits += ids.length;
    if (i < KEPT) answers.push(ids.slice(0, 10));
    if (samples.length >= 10 && now() - start > BUDGET_MS) break;
  }
  return { ...stats(samples), meanHits: hits / samples.length, answers };
}

function queriesFor() {
  const corpus = new Corpus({ dimension });
  return Array.from({ length: QUERIES + WARMUP }, (_, i) => ({
    vector: corpus.vectorQuery(i),
    text: corpus.textQuery(i),
    typed: corpus.typedQuery(i),
  }));
}

async function loadTrial() {
  const result = {};
  if (system === 'js-baseline') {
    // What a JavaScript user would write: read, parse, copy the embeddings.
    const t = now();
    const docs = [];
    for (const f of files()) {
      for (const d of JSON.parse(fs.readFileSync(f, 'utf8'))) {
        docs.push({ id: d.id, text: d.text, metadata: d.metadata, embedding: Float32Array.from(d.metadata.embedding) });
      }
    }
    result.ms = now() - t;
    result.documents = docs.length;
  } else {
    const { VectorStore } = require('..');
    const before = settledRss();
    const store = new VectorStore(dimension);
    const t = now();
    store[system](dir);
    result.ms = now() - t;
    result.documents = store.size();
    result.rssBytes = settledRss() - before;
  }
  return result;
}

async function systemTrial() {
  const documents = files().length * 1000;
  const before = settledRss();
  const sys = SYSTEMS[system]({ dimension, dir, documents });
  let buildMs = 0;
  if (sys.loadsItself) {
    const t = now();
    sys.build();
    buildMs = now() - t;
  } else {
    for (const f of files()) {
      const docs = JSON.parse(fs.readFileSync(f, 'utf8'));
      const t = now();
      sys.add(docs);
      buildMs += now() - t;
    }
  }
  const rssBytes = settledRss() - before;
  const queries = queriesFor();
  const result = { documents: sys.size(), buildMs, rssBytes, ops: {} };
  if (sys.firstFilter) {
    const t = now();
    sys.firstFilter(queries[0]);
    result.firstFilterMs = now() - t;
  }
  for (const [name, op] of Object.entries(sys.ops)) {
    const before = sys.stats?.();
    result.ops[name] = await timeQueries(op, queries);
    // The share of scanned rows that the int8 scan scored again in float32 (warm-up included).
    const after = sys.stats?.();
    if (after && after.rows > before.rows) result.ops[name].rescored = (after.rescored - before.rescored) / (after.rows - before.rows);
  }
  if (sys.batch) {
    const run = sys.batch(queries.slice(WARMUP, WARMUP + QUERIES));
    run();
    const samples = [];
    for (let i = 0; i < 5; i++) {
      const t = now();
      run();
      samples.push((now() - t) / QUERIES);
    }
    result.ops.vectorBatch = { ...stats(samples), queries: QUERIES, meanHits: 10, answers: [] };
  }
  return result;
}

// Resident memory of one empty store, and of 51 (a store per user or collection).
function emptyTrial() {
  const { VectorStore } = require('..');
  const before = settledRss();
  const kept = [new VectorStore(dimension)];
  const one = settledRss() - before;
  for (let i = 0; i < 50; i++) kept.push(new VectorStore(dimension));
  return { oneBytes: one, fiftyOneBytes: settledRss() - before, stores: kept.length };
}

(async () => {
  const result = system === 'empty' ? emptyTrial()
    : ['loadDir', 'loadDirMMap', 'js-baseline'].includes(system) ? await loadTrial() : await systemTrial();
  process.stdout.write(JSON.stringify(result) + '\n');
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
