'use strict';
// A filter on a nested path or an array field against the same filter on a top-level scalar of the
// same selectivity, once the first search has built each column (medians of interleaved rounds; each
// ratio is to the top-level filter of the same kind above it, equality or range):
//   node bench/filter-paths.js [--docs=100000] [--dim=384] [--groups=100] [--queries=50] [--rounds=7]
// Also the first search of each, which extracts its column.
const { VectorStore } = require('..');

const arg = (name, fallback) => {
  const a = process.argv.find((x) => x.startsWith(`--${name}=`));
  return a ? Number(a.slice(name.length + 3)) : fallback;
};
const DOCS = arg('docs', 100000);
const DIM = arg('dim', 384);
const GROUPS = arg('groups', 100);
const QUERIES = arg('queries', 50);
const ROUNDS = arg('rounds', 7);
const K = 10;

const now = () => Number(process.hrtime.bigint()) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
let seed = 12345;
const random = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 2 ** 32);

const store = new VectorStore(DIM, { log: false });
for (let i = 0; i < DOCS; i++) {
  const g = `g${i % GROUPS}`;
  const embedding = Array.from({ length: DIM }, () => random() * 2 - 1);
  // The same group three ways, so that each filter selects the same documents.
  const metadata = { embedding, group: g, rank: i % GROUPS, codes: [i % GROUPS, 1000 + (i % 7)], loc: { lines: { from: i % GROUPS, to: i }, group: g }, tags: [g, 'chunk', `p${i % 7}`], source: `docs/${g}/file${i}.md` };
  store.addDocument({ id: `d${i}`, text: 'w', metadata });
}
store.finalize();
const queries = Array.from({ length: QUERIES }, () => Float32Array.from({ length: DIM }, () => random() * 2 - 1));

const FILTERS = {
  'top-level scalar { group }': (g) => ({ group: `g${g}` }),
  'nested path { loc.group }': (g) => ({ 'loc.group': `g${g}` }),
  'array element { tags }': (g) => ({ tags: `g${g}` }),
  // One bound: on an array, each operator holds for any element, maybe not the same one.
  'top-level range { rank }': () => ({ rank: { $lt: 1 } }),
  'array of numbers, range { codes }': () => ({ codes: { $lt: 1 } }),
  'nested range { loc.lines.from }': () => ({ 'loc.lines.from': { $lt: 1 } }),
  'array $all { tags }': (g) => ({ tags: { $all: [`g${g}`, 'chunk'] } }),
  'top-level number { rank }': (g) => ({ rank: g }),
  'array of numbers { codes }': (g) => ({ codes: g }),
};
const names = Object.keys(FILTERS);
const first = {};
for (const name of names) {
  const t = now();
  store.searchVector(queries[0], K, { filter: FILTERS[name](0) });
  first[name] = now() - t;
}
const counts = names.map((name) => store.searchBM25('w', { filter: FILTERS[name](3) }).length);
const times = Object.fromEntries(names.map((n) => [n, []]));
for (let round = 0; round < ROUNDS; round++) {
  for (const name of names) {
    const t = now();
    for (let q = 0; q < QUERIES; q++) store.searchVector(queries[q], K, { filter: FILTERS[name](q % GROUPS) });
    times[name].push((now() - t) / QUERIES);
  }
}
const baseOf = (name) =>
  median(times[name.includes('range') ? 'top-level range { rank }' : name.includes('number') ? 'top-level number { rank }' : names[0]]);
console.log(`${DOCS} x ${DIM}, ${GROUPS} groups (selectivity ${(100 / GROUPS).toFixed(2)}%), k = ${K}, ${QUERIES} queries x ${ROUNDS} rounds`);
console.log('| filter | matches | first search (ms) | search (ms, median) | ratio |');
console.log('|---|---|---|---|---|');
names.forEach((name, i) => {
  const m = median(times[name]);
  console.log(`| ${name} | ${counts[i]} | ${first[name].toFixed(1)} | ${m.toFixed(3)} | ${(m / baseOf(name)).toFixed(2)}x |`);
});
console.log(`filterColumns: ${(store.stats().bytes.filterColumns / 2 ** 20).toFixed(1)} MiB`);
