'use strict';
// searchVector, searchBM25, searchHybrid and search against reference rankings, with their argument forms and errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const { VectorStore, doc, f32, rng } = require('./helpers');

const WORDS = ['river', 'stone', 'cat', 'dog', 'light', 'dark', 'the', 'a', 'run', 'fast', 'slow', 'blue'];

function corpus(n, dim, seed = 1) {
  const r = rng(seed);
  const docs = [];
  for (let i = 0; i < n; i++) {
    const embedding = Array.from({ length: dim }, () => Math.round((r() * 2 - 1) * 1e6) / 1e6);
    const len = 1 + Math.floor(r() * 8);
    const text = Array.from({ length: len }, () => WORDS[Math.floor(r() * WORDS.length)]).join(' ');
    docs.push(doc(`d${i}`, i % 7 === 0 ? text.toUpperCase() : text, embedding));
  }
  return docs;
}

function build(docs, dim) {
  const store = new VectorStore(dim);
  for (const d of docs) store.addDocument(d);
  store.finalize();
  return store;
}

// Float32 unit vectors as finalize makes them.
function unit(v) {
  const n = Math.sqrt(v.reduce((s, x) => s + x * x, 0));
  return v.map((x) => f32(x / n));
}

function bruteForce(docs, query, k) {
  return docs
    .map((d) => ({ id: d.id, score: unit(d.metadata.embedding).reduce((s, x, j) => s + x * query[j], 0) }))
    .sort((a, b) => b.score - a.score)
    .slice(0, k);
}

// Textbook BM25+ over lowercased whitespace tokens (the corpus has no punctuation).
function bm25(docs, terms, { k1 = 1.2, b = 0.75, delta = 1.0 } = {}) {
  const toks = docs.map((d) => d.text.toLowerCase().split(/\s+/).filter(Boolean));
  const N = docs.length;
  const avgdl = toks.reduce((s, t) => s + t.length, 0) / N;
  const scores = new Map();
  for (const term of terms) {
    const df = toks.filter((t) => t.includes(term)).length;
    const idf = Math.log((N - df + 0.5) / (df + 0.5) + 1);
    toks.forEach((t, i) => {
      const tf = t.filter((x) => x === term).length;
      if (tf === 0) return;
      const part = ((k1 + 1) * tf) / (k1 * (b * (t.length / avgdl) + (1 - b)) + tf);
      scores.set(docs[i].id, (scores.get(docs[i].id) ?? 0) + idf * (part + delta));
    });
  }
  return [...scores].map(([id, score]) => ({ id, score })).sort((a, b) => b.score - a.score);
}

function rrf(vector, keyword, wv, wk, k) {
  const fused = new Map();
  vector.forEach((r, i) => fused.set(r.id, (fused.get(r.id) ?? 0) + wv / (61 + i)));
  keyword.forEach((r, i) => fused.set(r.id, (fused.get(r.id) ?? 0) + wk / (61 + i)));
  return [...fused].map(([id, score]) => ({ id, score })).sort((a, b) => b.score - a.score).slice(0, k);
}

const DIM = 16;
const DOCS = corpus(600, DIM, 42);
const STORE = build(DOCS, DIM);
const QUERY = new Float32Array(Array.from({ length: DIM }, (_, j) => Math.sin(j + 1)));
const UNIT_QUERY = (() => {
  let s = Math.fround(0);
  for (const x of QUERY) s = Math.fround(s + Math.fround(x * x));
  const r = Math.fround(1 / Math.fround(Math.sqrt(s)));
  return Float32Array.from(QUERY, (x) => Math.fround(x * r));
})();

test('searchVector ranks as a brute-force inner product does', () => {
  const got = STORE.searchVector(QUERY, 10);
  const want = bruteForce(DOCS, UNIT_QUERY, 10);
  assert.deepEqual(got.map((r) => r.id), want.map((r) => r.id));
  for (let i = 0; i < 10; i++) {
    assert.ok(Math.abs(got[i].score - want[i].score) < 1e-5, `${got[i].score} vs ${want[i].score}`);
    assert.equal(got[i].score, f32(got[i].score), 'a float32 value widened to double');
  }
  const copy = Float32Array.from(QUERY);
  STORE.searchVector(QUERY, 3);
  assert.deepEqual(QUERY, copy, 'the caller array is untouched');
});

test('searchVector normalize flag, k edges and zero queries', () => {
  const norm = Math.hypot(...QUERY);
  const normalized = STORE.searchVector(QUERY, 3);
  const raw = STORE.searchVector(QUERY, 3, false);
  assert.deepEqual(raw.map((r) => r.id), normalized.map((r) => r.id));
  raw.forEach((r, i) => assert.ok(Math.abs(r.score - normalized[i].score * norm) < 1e-4));
  assert.deepEqual(STORE.searchVector(QUERY, 0), []);
  assert.equal(STORE.searchVector(QUERY, 10000).length, DOCS.length);
  for (const r of STORE.searchVector(new Float32Array(DIM), 5)) assert.equal(r.score, 0);
  const longer = new Float32Array(DIM + 4).fill(1);
  assert.throws(() => STORE.searchVector(longer, 2), RangeError);
});

test('a query of another length than the dimension, or holding a value not finite as a float32, is a RangeError', () => {
  const wrong = [
    [new Float32Array([...QUERY, 5, -3, 7]), `query has ${DIM + 3} values but the store's dimension is ${DIM}`],
    [QUERY.slice(0, DIM - 1), `query has ${DIM - 1} values but the store's dimension is ${DIM}`],
    [Float32Array.from(QUERY, (x, j) => (j === 2 ? NaN : x)), 'query[2] is not finite as a float32: NaN'],
    [Float64Array.from(QUERY, (x, j) => (j === 3 ? -Infinity : x)), 'query[3] is not finite as a float32: -Infinity'],
    [Array.from(QUERY, (x, j) => (j === 4 ? 1e39 : x)), 'query[4] is not finite as a float32: 1e+39'],
    [Float64Array.from(QUERY, (x, j) => (j === 5 ? -4e38 : x)), 'query[5] is not finite as a float32: -4e+38'],
  ];
  const cases = [
    ['searchVector', (q) => STORE.searchVector(q, 5)],
    ['searchVector raw', (q) => STORE.searchVector(q, 5, false)],
    ['search', (q) => STORE.search(q, 5)],
    ['search with text', (q) => STORE.search(q, 5, 'river')],
    ['searchHybrid', (q) => STORE.searchHybrid(q, 'river stone', 5)],
  ];
  for (const [query, message] of wrong) {
    for (const [name, run] of cases) assert.throws(() => run(query), { name: 'RangeError', message }, name);
    assert.throws(() => STORE.searchVectorBatch([QUERY, query], 5), {
      name: 'RangeError',
      message: message.replace('query', 'queries[1]'),
    });
  }
  // Values a float32 holds, however large, are fine.
  assert.equal(STORE.searchVector(Array.from(QUERY, (x, j) => (j ? x : 3e38)), 5).length, 5);
});

test('empty stores answer with empty arrays; an open store holding documents throws, saying to finalize', () => {
  const open = new VectorStore(2);
  open.addDocument(doc('a', 'cat', [1, 0]));
  const empty = new VectorStore(2);
  empty.finalize();
  const q = new Float32Array([1, 0]);
  const searches = [(s) => s.searchVector(q, 3), (s) => s.search(q, 3), (s) => s.search(q, 3, 'cat'), (s) => s.searchBM25('cat'),
    (s) => s.searchHybrid(q, 'cat', 3)];
  for (const search of searches) {
    assert.deepEqual(search(empty), []);
    assert.deepEqual(search(new VectorStore(2)), []);
    assert.throws(() => search(open), { code: 'HYBRIDSTORE_NOT_FINALIZED', message: /^Store must be finalized before searching: call finalize\(\)/ });
  }
});

test('searchBM25 matches a BM25+ computed from the formula', async (t) => {
  const cases = [
    { name: 'string query', query: 'Cat river', terms: ['cat', 'river'] },
    { name: 'array query', query: ['CAT', 'river'], terms: ['cat', 'river'] },
    { name: 'repeated term', query: 'dog dog light', terms: ['dog', 'dog', 'light'] },
    { name: 'common word', query: 'the', terms: ['the'] },
    { name: 'custom parameters', query: 'fast blue', terms: ['fast', 'blue'], params: { k1: 2, b: 0.3, delta: 0.5 } },
    { name: 'plain BM25', query: 'slow', terms: ['slow'], params: { k1: 1.2, b: 0.75, delta: 0 } },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      if (c.params) STORE.setBM25Parameters(c.params.k1, c.params.b, c.params.delta);
      try {
        const got = STORE.searchBM25(c.query);
        const want = bm25(DOCS, c.terms, c.params);
        assert.equal(got.length, want.length);
        const wantById = new Map(want.map((r) => [r.id, r.score]));
        for (const r of got) {
          const w = wantById.get(r.id);
          assert.ok(Math.abs(r.score - w) <= 1e-9 * Math.abs(w), `${r.id}: ${r.score} vs ${w}`);
        }
        for (let i = 1; i < got.length; i++) assert.ok(got[i - 1].score >= got[i].score);
        const top = STORE.searchBM25(c.query, 5);
        assert.deepEqual(top.map((r) => r.score), got.slice(0, 5).map((r) => r.score));
      } finally {
        STORE.setBM25Parameters(1.2, 0.75, 1.0);
      }
    });
  }
});

test('searchBM25 argument forms', () => {
  for (const query of [undefined, 5, 123, null, { cat: 1 }, { filter: { g: 1 } }, new Float32Array(2)]) {
    assert.throws(() => STORE.searchBM25(query), { name: 'TypeError', message: /^query must be a string or an array of strings, got / },
      String(query));
  }
  assert.throws(() => STORE.searchBM25(null, { filter: {} }), /got null$/);
  assert.deepEqual(STORE.searchBM25([]), []);
  assert.deepEqual(STORE.searchBM25(['cat river']), [], 'an array element is one term');
  assert.deepEqual(STORE.searchBM25('zzz'), []);
  assert.equal(STORE.searchBM25('cat', 0).length, 0);
  assert.equal(STORE.searchBM25('cat', undefined).length, STORE.searchBM25('cat').length);
  assert.throws(() => STORE.searchBM25(['cat', 5]), TypeError);
  assert.throws(() => STORE.searchBM25('cat', '3'), TypeError);
});

test('searchHybrid is the weighted fusion of the two reference rankings', async (t) => {
  const k = 10;
  for (const [wv, wk] of [[0.5, 0.5], [0.8, 0.2], [0, 1]]) {
    await t.test(`weights ${wv}/${wk}`, () => {
      const got = STORE.searchHybrid(QUERY, 'stone dark', k, wv, wk);
      const keyword = bm25(DOCS, ['stone', 'dark']);
      const want = rrf(bruteForce(DOCS, UNIT_QUERY, k), keyword.slice(0, k), wv, wk, k);
      assert.equal(got.length, want.length);
      got.forEach((r, i) => assert.ok(Math.abs(r.score - want[i].score) < 1e-12, `${i}: ${r.score} vs ${want[i].score}`));
      // Documents whose keyword score ties with no other have one rank, so one fused score.
      const tied = new Set();
      keyword.forEach((r, i) => {
        if (keyword.some((o, j) => j !== i && Math.abs(o.score - r.score) < 1e-9)) tied.add(r.id);
      });
      const wantScore = new Map(want.map((r) => [r.id, r.score]));
      for (const r of got) {
        if (wantScore.has(r.id) && !tied.has(r.id)) assert.ok(Math.abs(wantScore.get(r.id) - r.score) < 1e-12, r.id);
      }
    });
  }
  const none = STORE.searchHybrid(QUERY, '', 5, 0.7, 0.3);
  const vec = STORE.searchVector(QUERY, 5);
  assert.deepEqual(none.map((r) => r.id), vec.map((r) => r.id));
  none.forEach((r, i) => assert.equal(r.score, 0.7 / (61 + i)));
  const four = STORE.searchHybrid(QUERY, 'stone', 5, 0.9);
  const explicit = STORE.searchHybrid(QUERY, 'stone', 5, 0.9, 0.5);
  assert.deepEqual(four, explicit);
});

test('search: vector without text, hybrid with it', () => {
  assert.deepEqual(STORE.search(QUERY, 5), STORE.searchVector(QUERY, 5));
  assert.deepEqual(STORE.search(QUERY, 5, false), STORE.searchVector(QUERY, 5, false));
  assert.deepEqual(STORE.search(QUERY, 5, 'river'), STORE.searchHybrid(QUERY, 'river', 5));
  const punct = STORE.search(QUERY, 5, '   ');
  assert.ok(Array.isArray(punct));
  for (const r of STORE.search(QUERY, 5, 'cat')) assert.ok(r.score <= 1 / 61 + 1e-15);
});

test('search argument errors', async (t) => {
  const q = QUERY;
  const cases = [
    ['searchVector without k', () => STORE.searchVector(q), TypeError],
    ['searchVector string k', () => STORE.searchVector(q, '3'), TypeError],
    ['searchVector non-boolean flag', () => STORE.searchVector(q, 3, 1), TypeError],
    ['searchVector a string query', () => STORE.searchVector('0,1', 3), TypeError],
    ['searchVector an array with a string', () => STORE.searchVector([1, '2'], 3), TypeError],
    ['searchVector short query', () => STORE.searchVector(new Float32Array(DIM - 1), 3), RangeError],
    ['search number text', () => STORE.search(q, 3, 7), TypeError],
    ['search short query', () => STORE.search(new Float32Array(2), 3, 'cat'), RangeError],
    ['searchHybrid number text', () => STORE.searchHybrid(q, 5, 3), TypeError],
    ['searchHybrid missing k', () => STORE.searchHybrid(q, 'cat'), TypeError],
    ['searchHybrid null weight', () => STORE.searchHybrid(q, 'cat', 3, null), TypeError],
    ['searchHybrid short query', () => STORE.searchHybrid(new Float32Array(1), 'cat', 3), RangeError],
    ['searchHybrid Int8Array', () => STORE.searchHybrid(new Int8Array(DIM * 4), 'cat', 3), TypeError],
  ];
  for (const [name, fn, type] of cases) {
    await t.test(name, () => {
      assert.throws(fn, (e) => e instanceof type && (type !== Error || !(e instanceof TypeError)));
    });
  }
  assert.throws(() => STORE.searchVector(new Float32Array(3), 1), /3 values but the store's dimension is 16/);
});
