'use strict';
// Top-k keyword latency on a large store, against another build of the module
// in the same run (for before/after figures):
//   node --expose-gc bench/keyword.js [--docs=1000000] [--queries=400] [--against=path/to/vector_store.node]
// Texts and queries come from the bench corpus; embeddings are tiny, since
// keyword search never reads them.
const path = require('path');
const { Corpus } = require('./corpus');

const arg = (name, fallback) => {
  const a = process.argv.find((x) => x.startsWith(`--${name}=`));
  return a ? a.slice(name.length + 3) : fallback;
};
const DOCS = Number(arg('docs', 1000000));
const QUERIES = Number(arg('queries', 400));
const ROUNDS = Number(arg('rounds', 5));
const against = arg('against', '');

const now = () => Number(process.hrtime.bigint()) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function build(VectorStore, corpus) {
  const store = new VectorStore(2);
  for (let i = 0; i < DOCS; i++) {
    const d = corpus.document(i);
    store.addDocument({ id: d.id, text: d.text, metadata: { embedding: [d.embedding[0], d.embedding[1]] } });
  }
  store.finalize();
  return store;
}

const corpus = new Corpus({ dimension: 2 });
const modules = [['this build', require('..').VectorStore]];
if (against) modules.push([path.basename(path.dirname(path.dirname(path.dirname(against)))), require(path.resolve(against)).VectorStore]);
const stores = modules.map(([name, VS]) => {
  const t = now();
  const s = build(VS, corpus);
  console.error(`${name}: ${DOCS} documents in ${((now() - t) / 1000).toFixed(1)} s`);
  return [name, s];
});

const typed = Array.from({ length: QUERIES }, (_, i) => corpus.typedQuery(i));
const text = Array.from({ length: QUERIES }, (_, i) => corpus.textQuery(i));
const cases = [
  ['searchBM25 k=10, typed', (s, q) => s.searchBM25(q, 10), typed],
  ['searchBM25 k=10', (s, q) => s.searchBM25(q, 10), text],
  ['searchHybrid k=10, typed', (s, q, i) => s.searchHybrid(new Float32Array([1, (i % 7) / 7]), q, 10), typed],
  ['searchBM25 all, typed', (s, q) => s.searchBM25(q), typed.slice(0, 10)],
];

// Rounds interleave the builds, so that both see the same load on the machine.
const times = new Map();
for (let r = 0; r < ROUNDS; r++) {
  for (const [label, op, queries] of cases) {
    for (const [name, store] of stores) {
      const key = `${label}|${name}`;
      if (!times.has(key)) times.set(key, []);
      for (let i = 0; i < 5; i++) op(store, queries[i], i);
      const samples = [];
      queries.forEach((q, i) => {
        const t = now();
        op(store, q, i);
        samples.push(now() - t);
      });
      times.get(key).push(median(samples));
    }
  }
}

// Both builds must give the same answers.
for (const [label, op, queries] of cases.slice(0, 3)) {
  if (stores.length < 2) break;
  for (let i = 0; i < Math.min(queries.length, 100); i++) {
    const a = JSON.stringify(op(stores[0][1], queries[i], i).map((h) => [h.id, h.score]));
    const b = JSON.stringify(op(stores[1][1], queries[i], i).map((h) => [h.id, h.score]));
    if (a !== b) throw new Error(`${label}: the builds differ on query ${JSON.stringify(queries[i])}`);
  }
}

console.log(`| ${DOCS.toLocaleString('en')} documents | ${stores.map(([n]) => `${n} (ms, median of round medians; range)`).join(' | ')} | ratio |`);
console.log(`|---|${stores.map(() => '---|').join('')}---|`);
for (const [label] of cases) {
  const cells = stores.map(([name]) => {
    const m = times.get(`${label}|${name}`);
    return { med: median(m), lo: Math.min(...m), hi: Math.max(...m) };
  });
  const ratio = cells.length > 1 ? (cells[0].med / cells[1].med).toFixed(2) : '';
  console.log(`| ${label} | ${cells.map((c) => `${c.med.toFixed(3)} (${c.lo.toFixed(3)}-${c.hi.toFixed(3)})`).join(' | ')} | ${ratio} |`);
}
