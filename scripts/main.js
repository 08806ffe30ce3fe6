'use strict';
// The main job: generate (once) a sample corpus, load it, and run one search of each kind.
const path = require('path');
const { VectorStore } = require('..');
const { Corpus, ensureCorpus, corpusBytes } = require('../bench/corpus');

const DOCUMENTS = 50000;
const DIMENSION = 384;
const dir = path.join(__dirname, '..', '.cache', `corpus-${DOCUMENTS}-${DIMENSION}`);

function ms(start) {
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function show(title, results, elapsed) {
  console.log(`\n${title} (${elapsed.toFixed(2)} ms)`);
  for (const r of results.slice(0, 5)) {
    const text = r.text.length > 70 ? `${r.text.slice(0, 67)}...` : r.text;
    console.log(`  ${r.score.toFixed(6).padStart(10)}  ${r.id.padEnd(10)}  ${text}`);
  }
}

console.log(`Sample corpus: ${DOCUMENTS} documents of dimension ${DIMENSION} in ${dir}`);
let t = process.hrtime.bigint();
ensureCorpus(dir, { documents: DOCUMENTS, dimension: DIMENSION, log: console.log });
const bytes = corpusBytes(dir);
console.log(`Corpus ready: ${(bytes / 2 ** 20).toFixed(0)} MiB of JSON (${(ms(t) / 1000).toFixed(1)} s)`);

const store = new VectorStore(DIMENSION);
t = process.hrtime.bigint();
store.loadDir(dir);
const loadMs = ms(t);
console.log(`\nLoaded ${store.size()} documents in ${loadMs.toFixed(0)} ms: ` +
  `${Math.round(store.size() / (loadMs / 1000))} documents/s, ${(bytes / 2 ** 20 / (loadMs / 1000)).toFixed(0)} MiB/s`);

const corpus = new Corpus({ dimension: DIMENSION });
const query = corpus.vectorQuery(1);
const text = corpus.textQuery(3);

t = process.hrtime.bigint();
let r = store.searchVector(query, 5);
show('Vector search, k = 5', r, ms(t));

t = process.hrtime.bigint();
r = store.searchBM25(text, 5);
show(`Keyword search for "${text}", best 5`, r, ms(t));

t = process.hrtime.bigint();
r = store.searchHybrid(query, text, 5);
show(`Hybrid search for "${text}", k = 5`, r, ms(t));
