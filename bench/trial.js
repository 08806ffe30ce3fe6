'use strict';
// One trial in a fresh process: node bench/trial.js KIND DIR DIMENSION; prints JSON.
const fs = require('fs');
const path = require('path');
const { VectorStore } = require('..');
const { Corpus } = require('./corpus');

const [kind, dir, dimArg] = process.argv.slice(2);
const dimension = Number(dimArg);
const QUERIES = 200;
const WARMUP = 20;

const now = () => Number(process.hrtime.bigint()) / 1e6;

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], p99: s[Math.min(s.length - 1, Math.floor(s.length * 0.99))] };
}

function timeQueries(fn) {
  for (let i = 0; i < WARMUP; i++) fn(i);
  const samples = [];
  let hits = 0;
  for (let i = 0; i < QUERIES; i++) {
    const t = now();
    hits += fn(WARMUP + i).length;
    samples.push(now() - t);
  }
  return { ...stats(samples), meanHits: hits / QUERIES };
}

function jsBaselineLoad() {
  const docs = [];
  for (const f of fs.readdirSync(dir).filter((n) => n.endsWith('.json'))) {
    for (const d of JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8'))) {
      docs.push({ id: d.id, text: d.text, embedding: Float32Array.from(d.metadata.embedding) });
    }
  }
  return docs.length;
}

const result = {};
if (kind === 'load-js') {
  const t = now();
  result.documents = jsBaselineLoad();
  result.ms = now() - t;
} else if (kind === 'loadDir' || kind === 'loadDirMMap') {
  const store = new VectorStore(dimension);
  const t = now();
  store[kind](dir);
  result.ms = now() - t;
  result.documents = store.size();
  result.rssBytes = process.memoryUsage().rss;
} else if (kind === 'search') {
  const store = new VectorStore(dimension);
  process.stderr.write = () => true;
  store.loadDir(dir);
  const corpus = new Corpus({ dimension });
  const vq = Array.from({ length: QUERIES + WARMUP }, (_, i) => corpus.vectorQuery(i));
  const tq = Array.from({ length: QUERIES + WARMUP }, (_, i) => corpus.textQuery(i));
  result.documents = store.size();
  result.searchVector = timeQueries((i) => store.searchVector(vq[i], 10));
  result.searchBM25All = timeQueries((i) => store.searchBM25(tq[i]));
  result.searchBM25Top10 = timeQueries((i) => store.searchBM25(tq[i], 10));
  result.searchHybrid = timeQueries((i) => store.searchHybrid(vq[i], tq[i], 10));
} else {
  throw new Error(`unknown trial ${kind}`);
}
process.stdout.write(JSON.stringify(result) + '\n');
