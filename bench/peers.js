'use strict';
// The systems under test. Each builds from the parsed corpus, file by file,
// timing only its own calls, and offers named query operations; an operation
// takes a query number and returns the ids of its answers, best first.
const os = require('os');
const { terms } = require('./tokenize');

const K = 10;
// About a tenth of the corpus: 6 of its 64 topics.
const TENTH = { topic: { $lt: 6 } };

function hybridstore({ dimension, dir, documents }, options = {}) {
  const { VectorStore } = require('..');
  let store;
  return {
    name: 'hybridstore',
    loadsItself: true,
    build() {
      store = new VectorStore(dimension, options);
      const silence = process.stderr.write;
      store.loadDir(dir);
      process.stderr.write = silence;
    },
    size: () => store.size(),
    // Rows the int8 scan read and rescored.
    stats: () => store.scanStats(),
    // The first filter on a field extracts that field's column.
    firstFilter: (q) => store.searchVector(q.vector, K, { filter: { topic: 1 } }),
    ops: {
      vector: (q) => store.searchVector(q.vector, K).map((r) => r.id),
      vectorFiltered: (q) => store.searchVector(q.vector, K, { filter: TENTH }).map((r) => r.id),
      // At a million documents every match of a query is a list of gigabytes of results.
      ...(documents < 1000000 ? { keywordAll: (q) => store.searchBM25(q.text).map((r) => r.id) } : {}),
      keywordTop10: (q) => store.searchBM25(q.text, K).map((r) => r.id),
      keywordTop10Typed: (q) => store.searchBM25(q.typed, K).map((r) => r.id),
      hybrid: (q) => store.searchHybrid(q.vector, q.text, K).map((r) => r.id),
      hybridTyped: (q) => store.searchHybrid(q.vector, q.typed, K).map((r) => r.id),
    },
    // All queries in one call; the result is the time per query.
    batch(queries) {
      const vectors = queries.map((q) => q.vector);
      return () => store.searchVectorBatch(vectors, K);
    },
  };
}

// usearch's exact search over one flat array; building is filling that array.
function usearch({ dimension, documents }) {
  const { exactSearch, MetricKind } = require('usearch');
  const data = new Float32Array(documents * dimension);
  const ids = [];
  const threads = os.availableParallelism?.() ?? os.cpus().length;
  const search = (q, t) => {
    const m = exactSearch(data, q.vector, dimension, K, MetricKind.IP, t);
    return Array.from(m.keys, (key) => ids[Number(key)]);
  };
  return {
    name: 'usearch',
    add(docs) {
      for (const d of docs) {
        data.set(normalized(d.metadata.embedding), ids.length * dimension);
        ids.push(d.id);
      }
    },
    size: () => ids.length,
    ops: {
      vector: (q) => search(q, threads),
      vectorOneThread: (q) => search(q, 1),
    },
    // All queries in one call; the result is the time per query.
    batch(queries) {
      const flat = new Float32Array(queries.length * dimension);
      queries.forEach((q, i) => flat.set(q.vector, i * dimension));
      return () => exactSearch(data, flat, dimension, K, MetricKind.IP, threads);
    },
  };
}

function hnswlib({ dimension, documents }) {
  const { BruteforceSearch } = require('hnswlib-node');
  const index = new BruteforceSearch('ip', dimension);
  index.initIndex(documents);
  const ids = [];
  return {
    name: 'hnswlib-node',
    add(docs) {
      for (const d of docs) {
        index.addPoint(Array.from(normalized(d.metadata.embedding)), ids.length);
        ids.push(d.id);
      }
    },
    size: () => ids.length,
    ops: {
      vector: (q) => index.searchKnn(Array.from(q.vector), K).neighbors.map((label) => ids[label]),
    },
  };
}

// BM25+ with the store's parameters and the store's own tokens.
function minisearch() {
  const MiniSearch = require('minisearch');
  const index = new MiniSearch({
    fields: ['text'],
    idField: 'id',
    tokenize: terms,
    processTerm: (t) => t,
    searchOptions: {
      bm25: { k: 1.2, b: 0.75, d: 1.0 },
      fuzzy: false,
      prefix: false,
      combineWith: 'OR',
      tokenize: terms,
      processTerm: (t) => t,
    },
  });
  let count = 0;
  const all = (q) => index.search(q.text).map((r) => r.id);
  const top = (text) => index.search(text).slice(0, K).map((r) => r.id);
  return {
    name: 'MiniSearch',
    add(docs) {
      index.addAll(docs.map((d) => ({ id: d.id, text: d.text })));
      count += docs.length;
    },
    size: () => count,
    ops: {
      keywordAll: all,
      keywordTop10: (q) => all(q).slice(0, K),
      keywordTop10Typed: (q) => top(q.typed),
    },
  };
}

function orama({ dimension }) {
  const { create, insertMultiple, search, count } = require('@orama/orama');
  const db = create({ schema: { id: 'string', text: 'string', embedding: `vector[${dimension}]` } });
  let n = 0;
  const ids = (r) => r.hits.map((h) => h.document.id);
  return {
    name: 'Orama',
    add(docs) {
      // Orama's insertMultiple is synchronous for a synchronous schema.
      insertMultiple(db, docs.map((d) => ({ id: d.id, text: d.text, embedding: Array.from(d.metadata.embedding) })), 1000);
      n += docs.length;
    },
    size: () => count(db),
    ops: {
      keywordAll: (q) => ids(search(db, { term: q.text, properties: ['text'], limit: n })),
      keywordTop10: (q) => ids(search(db, { term: q.text, properties: ['text'], limit: K })),
      keywordTop10Typed: (q) => ids(search(db, { term: q.typed, properties: ['text'], limit: K })),
      hybrid: (q) =>
        ids(search(db, {
          mode: 'hybrid',
          term: q.text,
          properties: ['text'],
          vector: { value: Array.from(q.vector), property: 'embedding' },
          similarity: 0,
          limit: K,
        })),
    },
  };
}

function normalized(values) {
  const v = Float32Array.from(values);
  let s = 0;
  for (const x of v) s += x * x;
  if (s > 1e-10) {
    const f = 1 / Math.sqrt(s);
    for (let i = 0; i < v.length; i++) v[i] *= f;
  }
  return v;
}

// The store's options side by side: the int8 scan, and the metadata kept without the embedding's text.
const SYSTEMS = {
  hybridstore,
  'hybridstore-int8': (setting) => hybridstore(setting, { scan: 'int8' }),
  'hybridstore-notext': (setting) => hybridstore(setting, { embeddingText: false }),
  'hybridstore-notext-int8': (setting) => hybridstore(setting, { embeddingText: false, scan: 'int8' }),
  usearch,
  hnswlib,
  minisearch,
  orama,
};

module.exports = { SYSTEMS, K, TENTH };
