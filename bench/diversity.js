'use strict';
// MMR and grouping against a plain vector search of the same queries, alternating in one run:
//   node bench/diversity.js [--documents N] [--dimension D] [--groups G] [--queries Q] [--rounds R]
// each query through every form in turn; MMR with 50 candidates and k = 10; groupBy with k = 10 groups of documents spread over G groups;
// both also on the hybrid search, against a plain hybrid search.
const ROOT = require('path').join(__dirname, '..');
const { VectorStore } = require(ROOT);

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
};
const N = arg('documents', 100000);
const D = arg('dimension', 384);
const G = arg('groups', 10000);
const Q = arg('queries', 50);
const ROUNDS = arg('rounds', 7);
const now = () => Number(process.hrtime.bigint()) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

let seed = 12345;
const random = () => {
  seed = (seed * 1664525 + 1013904223) >>> 0;
  return seed / 2 ** 32;
};
const WORDS = Array.from({ length: 2000 }, (_, i) => `w${i}`);
const vector = () => {
  const v = new Float32Array(D);
  for (let j = 0; j < D; j++) v[j] = random() * 2 - 1;
  return v;
};

const store = new VectorStore(D, { capacity: N });
for (let from = 0; from < N; from += 5000) {
  const batch = [];
  for (let i = from; i < Math.min(N, from + 5000); i++) {
    const text = Array.from({ length: 8 }, () => WORDS[Math.floor(random() * WORDS.length)]).join(' ');
    batch.push({ id: `d${i}`, text, metadata: { embedding: vector(), source: `s${i % G}` } });
  }
  store.upsert(batch);
}
store.finalize();
const queries = Array.from({ length: Q }, () => ({ q: vector(), text: `${WORDS[Math.floor(random() * 2000)]} ${WORDS[Math.floor(random() * 2000)]}` }));

const forms = {
  vector: ({ q }) => store.searchVector(q, 10),
  'vector mmr 50': ({ q }) => store.searchVector(q, 10, { mmr: { lambda: 0.5, candidates: 50 } }),
  'vector groupBy': ({ q }) => store.searchVector(q, 10, { groupBy: 'source' }),
  hybrid: ({ q, text }) => store.searchHybrid(q, text, 10),
  'hybrid mmr 50': ({ q, text }) => store.searchHybrid(q, text, 10, { mmr: { lambda: 0.5, candidates: 50 } }),
  'hybrid groupBy': ({ q, text }) => store.searchHybrid(q, text, 10, { groupBy: 'source' }),
};
for (const f of Object.values(forms)) f(queries[0]); // the column built, the pool warm
const times = Object.fromEntries(Object.keys(forms).map((k) => [k, []]));
// Each query through every form in turn, so that the machine's load falls on all of them alike.
const entries = Object.entries(forms);
for (let round = 0; round < ROUNDS; round++) {
  const sums = entries.map(() => 0);
  queries.forEach((query, qi) => {
    // The order turns with the query, so that no form always follows the same one.
    for (let j = 0; j < entries.length; j++) {
      const i = (qi + j) % entries.length;
      const t = now();
      entries[i][1](query);
      sums[i] += now() - t;
    }
  });
  entries.forEach(([name], i) => times[name].push(sums[i] / Q));
}
console.log(`${N} x ${D}, ${G} groups, ${Q} queries, median of ${ROUNDS} rounds (ms per search)`);
for (const [name, xs] of Object.entries(times)) {
  const base = name.startsWith('hybrid') ? 'hybrid' : 'vector';
  console.log(`${name.padEnd(16)} ${median(xs).toFixed(3).padStart(8)} ms  ${(median(xs) / median(times[base])).toFixed(2)}x ${base}`);
}
