'use strict';
// A small evaluator for test collections in the SMART format (Cranfield): the
// collection's documents, queries and graded judgments, a store's keyword
// rankings of the queries, and nDCG@10, MAP@100 and Recall@100 over them.
const fs = require('fs');
const path = require('path');

const CRANFIELD = path.join(__dirname, 'cranfield');
const DEPTH = 100;

// Blocks opening with ".I n", then fields ".T", ".A", ".B", ".W", each running to the next field.
function parseSmart(text) {
  const records = [];
  let record = null;
  let field = null;
  for (const line of text.split('\n')) {
    const m = /^\.([A-Z])(?:\s+(.*))?$/.exec(line);
    if (m) {
      if (m[1] === 'I') {
        record = { number: m[2].trim(), fields: {} };
        records.push(record);
        field = null;
      } else {
        field = m[1];
        record.fields[field] = '';
      }
    } else if (record && field) {
      record.fields[field] += `${line}\n`;
    }
  }
  return records;
}

// Documents (title and text), queries, and per query the gain of each judged document:
// grades 1 (most relevant) to 4 give 5 - grade, and -1 (not relevant) none.
function loadCranfield(dir = CRANFIELD) {
  const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
  const documents = parseSmart(read('cran.all.1400')).map((r) => ({
    id: r.number,
    text: `${(r.fields.T ?? '').trim()}\n${(r.fields.W ?? '').trim()}`,
  }));
  // The judgments number queries by their position in cran.qry, not by their ".I".
  const queries = parseSmart(read('cran.qry')).map((r, i) => ({ id: String(i + 1), text: (r.fields.W ?? '').trim() }));
  const judgments = new Map();
  for (const line of read('cranqrel').split('\n')) {
    const [q, d, grade] = line.trim().split(/\s+/);
    if (!grade) continue;
    const g = Number(grade);
    if (!judgments.has(q)) judgments.set(q, new Map());
    judgments.get(q).set(d, g >= 1 && g <= 4 ? 5 - g : 0);
  }
  return { documents, queries, judgments };
}

// Mean nDCG@10 (linear gains), MAP@100 and Recall@100 over the queries that have a relevant
// document; rankings maps a query id to its document ids, best first.
function evaluate(judgments, rankings) {
  let ndcg = 0;
  let map = 0;
  let recall = 0;
  let counted = 0;
  for (const [query, gains] of judgments) {
    const relevant = [...gains.values()].filter((g) => g > 0);
    if (relevant.length === 0) continue;
    counted++;
    const ranking = (rankings.get(query) ?? []).slice(0, DEPTH);
    const ideal = relevant.sort((a, b) => b - a);
    let dcg = 0;
    let idcg = 0;
    for (let i = 0; i < 10; i++) {
      if (i < ranking.length) dcg += (gains.get(ranking[i]) ?? 0) / Math.log2(i + 2);
      if (i < ideal.length) idcg += ideal[i] / Math.log2(i + 2);
    }
    ndcg += dcg / idcg;
    let found = 0;
    let precisions = 0;
    ranking.forEach((doc, i) => {
      if ((gains.get(doc) ?? 0) > 0) {
        found++;
        precisions += found / (i + 1);
      }
    });
    map += precisions / relevant.length;
    recall += found / relevant.length;
  }
  return { ndcg10: ndcg / counted, map100: map / counted, recall100: recall / counted, queries: counted };
}

// A store of the collection (dimension 1: keyword search only reads the text).
function buildStore(VectorStore, collection, storeOptions = {}, bm25 = null) {
  const store = new VectorStore(1, { ...storeOptions, capacity: collection.documents.length });
  const embedding = [1];
  for (const d of collection.documents) store.addDocument({ id: d.id, text: d.text, metadata: { embedding } });
  store.finalize();
  if (bm25) store.setBM25Parameters(bm25.k1, bm25.b, bm25.delta);
  return store;
}

function rank(store, collection) {
  const rankings = new Map();
  for (const q of collection.queries) rankings.set(q.id, store.searchBM25(q.text, DEPTH).map((r) => r.id));
  return rankings;
}

module.exports = { loadCranfield, parseSmart, evaluate, buildStore, rank, CRANFIELD, DEPTH };
