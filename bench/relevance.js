'use strict';
// Relevance on the Cranfield collection (nDCG@10, MAP@100, Recall@100 over its 225 judged queries) for the
// default tokenizer rules and the English analyzer, beside SQLite FTS5 (porter unicode61, bm25()); then the
// analyzer's cost: keyword top-10 latency against FTS5 on Cranfield, and indexing throughput and keyword
// latency on the bench corpus's texts, one thread, beside the default rules.
//   npm run bench:relevance [-- --documents=N]
const { VectorStore } = require('..');
const { loadCranfield, evaluate, buildStore, rank, DEPTH } = require('./relevance/evaluate');
const { ensureBenchDependencies } = require('./setup');
const { Corpus } = require('./corpus');

const args = process.argv.slice(2);
const DOCUMENTS = Number(args.find((a) => a.startsWith('--documents='))?.slice(12) ?? 50000);
const now = () => Number(process.hrtime.bigint()) / 1e3; // microseconds

function table(header, rows) {
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (cells) => `| ${cells.map((c, i) => String(c).padEnd(widths[i])).join(' | ')} |`;
  return [line(header), `|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`, ...rows.map(line)].join('\n');
}

const metrics = (m) => [m.ndcg10.toFixed(3), m.map100.toFixed(3), m.recall100.toFixed(3)];

// Median microseconds per call of op over the inputs, after one warm-up pass; the best of three passes.
function latency(inputs, op) {
  inputs.forEach(op);
  let best = Infinity;
  for (let pass = 0; pass < 3; pass++) {
    const samples = inputs.map((x) => {
      const t = now();
      op(x);
      return now() - t;
    });
    samples.sort((a, b) => a - b);
    best = Math.min(best, samples[samples.length >> 1]);
  }
  return best;
}

// FTS5 over the same texts; a query is its words, each quoted, joined by OR.
function fts5(collection) {
  let Database;
  try {
    ensureBenchDependencies();
    Database = require('better-sqlite3');
  } catch (e) {
    console.log(`(SQLite FTS5 skipped: better-sqlite3 is not available: ${e.message.split('\n')[0]})`);
    return null;
  }
  const db = new Database(':memory:');
  db.exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = 'porter unicode61')");
  const insert = db.prepare('INSERT INTO docs (rowid, body) VALUES (?, ?)');
  const t = now();
  db.transaction(() => collection.documents.forEach((d, i) => insert.run(i + 1, d.text)))();
  const indexMs = (now() - t) / 1e3;
  const select = (limit) =>
    db.prepare(`SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs), rowid LIMIT ${limit}`).pluck();
  const top = { 10: select(10), [DEPTH]: select(DEPTH) };
  const match = (text) => (text.match(/[\p{L}\p{N}]+/gu) ?? []).map((w) => `"${w}"`).join(' OR ');
  const search = (text, k) => {
    const q = match(text);
    return q ? top[k].all(q).map((rowid) => collection.documents[rowid - 1].id) : [];
  };
  return { search, indexMs, close: () => db.close() };
}

function relevance(collection) {
  console.log(`Cranfield: ${collection.documents.length} documents (title and text), ${collection.queries.length} queries, top ${DEPTH}\n`);
  const rows = [];
  const stores = {};
  const add = (name, store, bm25) => {
    if (bm25) store.setBM25Parameters(bm25.k1, bm25.b, bm25.delta);
    rows.push([name, ...metrics(evaluate(collection.judgments, rank(store, collection)))]);
  };
  // One thread each, as SQLite answers on one.
  stores.default = buildStore(VectorStore, collection, { threads: 1 });
  add('hybridstore, default rules (k1 1.2, b 0.75, delta 1)', stores.default);
  add('hybridstore, default rules, delta 0', stores.default, { k1: 1.2, b: 0.75, delta: 0 });
  stores.default.setBM25Parameters(1.2, 0.75, 1);
  stores.english = buildStore(VectorStore, collection, { threads: 1, analyzer: 'english' });
  add("hybridstore, analyzer 'english' (k1 1.5, b 0.75, delta 0)", stores.english);
  const sqlite = fts5(collection);
  if (sqlite) {
    const rankings = new Map(collection.queries.map((q) => [q.id, sqlite.search(q.text, DEPTH)]));
    rows.push(['SQLite FTS5, porter unicode61, bm25()', ...metrics(evaluate(collection.judgments, rankings))]);
  }
  console.log(table(['system', 'nDCG@10', 'MAP@100', 'Recall@100'], rows));
  return { stores, sqlite };
}

function cranfieldSpeed(collection, { stores, sqlite }) {
  const texts = collection.queries.map((q) => q.text);
  const rows = [
    ['hybridstore, default rules', latency(texts, (q) => stores.default.searchBM25(q, 10))],
    ["hybridstore, analyzer 'english'", latency(texts, (q) => stores.english.searchBM25(q, 10))],
  ];
  if (sqlite) rows.push(['SQLite FTS5', latency(texts, (q) => sqlite.search(q, 10))]);
  const analyzer = rows[1][1];
  console.log('\nKeyword top 10 on Cranfield, its 225 queries, median per query (best of three passes), this run:\n');
  console.log(table(['system', 'µs per query', 'vs analyzer'], rows.map(([n, us]) => [n, us.toFixed(1), `${(us / analyzer).toFixed(1)}×`])));
}

function corpusSpeed() {
  const corpus = new Corpus({ dimension: 384 });
  const docs = Array.from({ length: DOCUMENTS }, (_, i) => corpus.document(i).text);
  const bytes = docs.reduce((s, t) => s + Buffer.byteLength(t), 0);
  const queries = Array.from({ length: 500 }, (_, i) => corpus.typedQuery(i));
  const embedding = [1];
  const rows = [];
  for (const [name, options] of [['default rules', {}], ["analyzer 'english'", { analyzer: 'english' }]]) {
    let best = Infinity;
    let store = null;
    for (let round = 0; round < 3; round++) {
      store = new VectorStore(1, { threads: 1, capacity: DOCUMENTS, ...options });
      const t = now();
      for (let i = 0; i < docs.length; i++) store.addDocument({ id: String(i), text: docs[i], metadata: { embedding } });
      best = Math.min(best, now() - t);
    }
    store.finalize();
    const us = latency(queries, (q) => store.searchBM25(q, 10));
    rows.push([name, (bytes / best).toFixed(1), Math.round(DOCUMENTS / (best / 1e6)), us.toFixed(1)]);
  }
  console.log(`\nBench corpus texts: ${DOCUMENTS} documents, ${(bytes / 1e6).toFixed(1)} MB of text, one thread; addDocument ` +
    'from JavaScript (dimension 1), best of three; 500 typed queries of two to four words, top 10, median:\n');
  console.log(table(['rules', 'indexing MB/s', 'documents/s', 'µs per query'], rows));
  console.log(`\nindexing with the analyzer: ${(Number(rows[1][1]) / Number(rows[0][1])).toFixed(2)} of the default rules' throughput`);
}

function main() {
  const collection = loadCranfield();
  const result = relevance(collection);
  cranfieldSpeed(collection, result);
  result.sqlite?.close();
  corpusSpeed();
}

main();
