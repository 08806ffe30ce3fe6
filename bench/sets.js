'use strict';
// Sets of documents, ratios within one run:
//   node --expose-gc bench/sets.js [--documents N] [--dimension D] [--rounds R]
// count(filter) against the filtered vector search (k = 10) of the same filter, at three
// selectivities, each after a first use has built its column; a documents() walk's rate, with
// and without a filter; remove({ filter }); and search results made with and without reading
// their metadata.
const path = require('path');

const ROOT = path.join(__dirname, '..');
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
};
const now = () => Number(process.hrtime.bigint()) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const N = arg('documents', 1000000);
const D = arg('dimension', 128);
const ROUNDS = arg('rounds', 15);
const { VectorStore } = require(ROOT);

let seed = 7;
const random = () => {
  seed = (seed * 1664525 + 1013904223) >>> 0;
  return seed / 2 ** 32;
};

const t0 = now();
const store = new VectorStore(D, { capacity: N, embeddingText: false, log: false });
const BATCH = 10000;
for (let i = 0; i < N; i += BATCH) {
  const batch = [];
  for (let j = i; j < Math.min(N, i + BATCH); j++) {
    const embedding = new Float32Array(D);
    for (let d = 0; d < D; d++) embedding[d] = random() * 2 - 1;
    batch.push({ id: `d${j}`, text: `doc ${j % 1000}`, metadata: { embedding, bucket: j % 100, source: `s${j % 10}` } });
  }
  store.upsert(batch);
}
store.finalize();
console.log(`store: ${N} documents x ${D} (embeddingText: false), built in ${((now() - t0) / 1000).toFixed(1)} s`);

const query = new Float32Array(D).map(() => random() * 2 - 1);
const time = (f) => {
  f();
  const xs = [];
  for (let r = 0; r < ROUNDS; r++) {
    const t = now();
    f();
    xs.push(now() - t);
  }
  return median(xs);
};

console.log('| filter | matches | count(filter) ms | searchVector(q, 10, { filter }) ms | ratio |');
console.log('|---|---|---|---|---|');
for (const [name, filter] of [
  ['source: s3 (10%)', { source: 's3' }],
  ['bucket < 50 (50%)', { bucket: { $lt: 50 } }],
  ['bucket: 7 (1%)', { bucket: 7 }],
  ['$or of both (~19%)', { $or: [{ source: 's3' }, { bucket: { $in: [1, 2, 5, 8, 9, 11, 15, 18, 21, 99] } }] }],
]) {
  const count = time(() => store.count(filter));
  const search = time(() => store.searchVector(query, 10, { filter }));
  console.log(`| ${name} | ${store.count(filter)} | ${count.toFixed(2)} | ${search.toFixed(2)} | ${(count / search).toFixed(3)} |`);
}
console.log(`count(): ${time(() => store.count()).toFixed(4)} ms; searchVector(q, 10) unfiltered: ${time(() => store.searchVector(query, 10)).toFixed(2)} ms`);

// Walks: items a second.
const walk = (options, limit) => {
  const t = now();
  let n = 0;
  for (const d of store.documents(options)) {
    if (d.id.length === 0) throw new Error('empty id');
    if (++n === limit) break;
  }
  return { n, ms: now() - t };
};
for (const [name, options] of [
  ['documents()', {}],
  ['documents({ embedding: false })', { embedding: false }],
  ['documents({ filter: source s3, embedding: false })', { filter: { source: 's3' }, embedding: false }],
]) {
  const { n, ms } = walk(options, 200000);
  console.log(`${name}: ${n} items in ${ms.toFixed(0)} ms (${((n / ms) * 1000).toFixed(0)} a second)`);
}

// Results made with and without reading metadata: what the lazy property costs a search that never reads it.
const plain = time(() => store.searchVector(query, 1000, { embedding: false }));
const reading = time(() => {
  for (const r of store.searchVector(query, 1000, { embedding: false })) if (r.metadata.bucket < 0) throw new Error();
});
console.log(`searchVector(q, 1000, { embedding: false }): ${plain.toFixed(2)} ms; reading every result's metadata: ${reading.toFixed(2)} ms`);

const t = now();
const removed = store.remove({ filter: { source: 's3' } });
console.log(`remove({ filter: { source: 's3' } }): ${removed} documents in ${(now() - t).toFixed(0)} ms (compaction included); count after: ${store.count({ source: 's3' })}`);
