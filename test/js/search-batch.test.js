'use strict';
// searchVectorBatch answers each query exactly as searchVector does; the
// options object as the last argument of every search.
const test = require('node:test');
const assert = require('node:assert/strict');
const { VectorStore, doc, rng } = require('./helpers');

const DIM = 12;
const N = 700;
const r = rng(3);
const DOCS = Array.from({ length: N }, (_, i) => {
  // A third of the embeddings come from a handful of vectors, so that scores tie.
  const e = i % 3 === 0 ? Array.from({ length: DIM }, (_, j) => ((i / 3) % 4 === j % 4 ? 1 : 0))
    : Array.from({ length: DIM }, () => Math.round((r() * 2 - 1) * 1e6) / 1e6);
  if (i === 5) e.fill(0);  // too short to normalise
  return doc(`d${i}`, i % 2 ? 'cat river' : 'dog stone', e, { g: i % 10 });
});
const STORE = (() => {
  const s = new VectorStore(DIM);
  for (const d of DOCS) s.addDocument(d);
  s.finalize();
  return s;
})();

function randomQuery(seed, length = DIM) {
  const q = rng(seed);
  return new Float32Array(Array.from({ length }, () => q() * 2 - 1));
}

const QUERIES = [
  ...Array.from({ length: 20 }, (_, i) => randomQuery(100 + i)),
  new Float32Array(DIM).fill(1),          // ties among the repeated embeddings
  new Float32Array(DIM),                  // all zero: every score 0
  Float32Array.from({ length: DIM }, (_, j) => (j % 2 ? 1e-30 : -1e-30)),  // below the normalisation threshold
];

test('a batch refuses what searchVector refuses, naming the query', () => {
  const refused = [
    Float32Array.from({ length: DIM }, (_, j) => (j === 2 ? Infinity : 0.1)),
    new Float32Array(DIM).fill(NaN),
    randomQuery(7, DIM + 3),
  ];
  for (const q of refused) {
    assert.throws(() => STORE.searchVector(q, 5), RangeError);
    assert.throws(() => STORE.searchVectorBatch([QUERIES[0], q], 5), { name: 'RangeError', message: /^queries\[1\]/ });
  }
  const flat = new Float32Array(3 * DIM).fill(0.5);
  flat[DIM + 4] = NaN;
  assert.throws(() => STORE.searchVectorBatch(flat, 5), {
    name: 'RangeError',
    message: `queries[${DIM + 4}] is not finite as a float32: NaN`,
  });
});

test('each answer of a batch is the answer of the query alone', () => {
  for (const k of [1, 10, 233, N, N + 50]) {
    for (const normalize of [true, false]) {
      const single = QUERIES.map((q) => STORE.searchVector(q, k, normalize));
      assert.deepEqual(STORE.searchVectorBatch(QUERIES, k, { normalize }), single, `k=${k} normalize=${normalize}`);
    }
  }
  const single = QUERIES.map((q) => STORE.searchVector(q, 15));
  assert.deepEqual(STORE.searchVectorBatch(QUERIES, 15), single);
  assert.deepEqual(STORE.searchVectorBatch(QUERIES, 15, {}), single);
  assert.deepEqual(STORE.searchVectorBatch(QUERIES, 15, undefined), single);
});

test('one Float32Array (or Float64Array) of m x dimension values is m queries', () => {
  const queries = QUERIES.filter((q) => q.length === DIM);
  const flat = new Float32Array(queries.length * DIM);
  queries.forEach((q, i) => flat.set(q, i * DIM));
  const copy = flat.slice();
  assert.deepEqual(STORE.searchVectorBatch(flat, 9), queries.map((q) => STORE.searchVector(q, 9)));
  assert.deepEqual(flat, copy, 'the caller\'s values are left alone');
  assert.deepEqual(STORE.searchVectorBatch(Float64Array.from(flat), 9), STORE.searchVectorBatch(flat, 9));
  assert.deepEqual(STORE.searchVectorBatch(new Float32Array(0), 9), []);
  assert.deepEqual(STORE.searchVectorBatch([], 9), []);
});

test('a batch takes each query in any form searchVector takes', () => {
  const forms = QUERIES.slice(0, 6).flatMap((q) => [q, Float64Array.from(q), Array.from(q)]);
  assert.deepEqual(STORE.searchVectorBatch(forms, 7), forms.map((q) => STORE.searchVector(q, 7)));
  const flat = Float64Array.from(QUERIES.slice(0, 3).flatMap((q) => Array.from(q)));
  assert.deepEqual(STORE.searchVectorBatch(flat, 7), QUERIES.slice(0, 3).map((q) => STORE.searchVector(q, 7)));
});

test('a filtered batch is the filtered single search of each query', () => {
  const filter = { $or: [{ g: { $lt: 2 } }, { g: 7 }] };
  for (const k of [3, 300]) {
    assert.deepEqual(STORE.searchVectorBatch(QUERIES, k, { filter }), QUERIES.map((q) => STORE.searchVector(q, k, { filter })));
  }
});

test('a batch on an empty store gets one empty list per query; on an open store holding documents it throws', () => {
  const s = new VectorStore(2);
  assert.deepEqual(s.searchVectorBatch([new Float32Array([1, 0]), new Float32Array([0, 1])], 3), [[], []]);
  s.addDocument(doc('a', 'x', [1, 0]));
  assert.throws(() => s.searchVectorBatch([new Float32Array([1, 0])], 3), { code: 'HYBRIDSTORE_NOT_FINALIZED' });
  s.finalize();
  assert.equal(s.searchVectorBatch([new Float32Array([1, 0])], 0)[0].length, 0);
});

test('malformed batches are refused', () => {
  const cases = [
    [() => STORE.searchVectorBatch(new Float32Array(DIM * 2 + 1), 3), RangeError, /25 values, not a multiple of the store's dimension 12/],
    [() => STORE.searchVectorBatch('q', 3), TypeError, /queries must be an array of query vectors or one Float32Array/],
    [() => STORE.searchVectorBatch(undefined, 3), TypeError, /queries must be an array/],
    [() => STORE.searchVectorBatch([QUERIES[0], new Float32Array(DIM - 1)], 3), RangeError, /dimension/],
    [() => STORE.searchVectorBatch([QUERIES[0], 'q'], 3), Error, /./],
    [() => STORE.searchVectorBatch([QUERIES[0]], 3, { candidates: 5 }), Error, /searchVectorBatch has no option "candidates"/],
    [() => STORE.searchVectorBatch([QUERIES[0]], 3, true), TypeError, /options must be an object/],
  ];
  for (const [call, type, message] of cases) assert.throws(call, (e) => e instanceof type && message.test(e.message), String(call));
});

test('every search takes an options object as its last argument', () => {
  const q = QUERIES[0];
  const filter = { g: 3 };
  const only3 = (list) => list.filter((x) => JSON.parse(x.metadata_json).g === 3);
  const cases = [
    ['searchVector normalize flag', STORE.searchVector(q, 5, false), STORE.searchVector(q, 5, { normalize: false })],
    ['searchVector filter', STORE.searchVector(q, 5, { filter }), only3(STORE.searchVector(q, N)).slice(0, 5)],
    ['search without text', STORE.search(q, 5, { filter }), STORE.searchVector(q, 5, { filter })],
    ['search with undefined text', STORE.search(q, 5, undefined, { filter }), STORE.searchVector(q, 5, { filter })],
    ['search raw', STORE.search(q, 5, false), STORE.searchVector(q, 5, false)],
    ['search with text', STORE.search(q, 5, 'cat', { filter }), STORE.searchHybrid(q, 'cat', 5, 0.5, 0.5, { filter })],
    ['searchBM25 options in place of k', STORE.searchBM25('cat', { filter }), only3(STORE.searchBM25('cat'))],
    ['searchBM25 k then options', STORE.searchBM25('cat', 4, { filter }), only3(STORE.searchBM25('cat')).slice(0, 4)],
    ['searchBM25 undefined k', STORE.searchBM25('cat', undefined, { filter }), only3(STORE.searchBM25('cat'))],
    ['searchHybrid options in place of weights', STORE.searchHybrid(q, 'cat', 5, { filter }),
      STORE.searchHybrid(q, 'cat', 5, 0.5, 0.5, { filter })],
    ['searchHybrid options after one weight', STORE.searchHybrid(q, 'cat', 5, 0.8, { filter }),
      STORE.searchHybrid(q, 'cat', 5, 0.8, 0.5, { filter })],
    ['options of undefined values', STORE.searchVector(q, 5, { filter: undefined, normalize: undefined }), STORE.searchVector(q, 5)],
  ];
  for (const [name, actual, expected] of cases) assert.deepEqual(actual, expected, name);
});

test('the hybrid candidate depth fuses more of each ranking than it returns', () => {
  for (let i = 0; i < 10; i++) {
    const q = QUERIES[i];
    const text = i % 2 ? 'cat' : 'stone river';
    const deep = STORE.searchHybrid(q, text, 50);
    assert.deepEqual(STORE.searchHybrid(q, text, 5, 0.5, 0.5, { candidates: 50 }), deep.slice(0, 5), `query ${i}`);
    assert.deepEqual(STORE.search(q, 5, text, { candidates: 50 }), deep.slice(0, 5), `search, query ${i}`);
    assert.deepEqual(STORE.searchHybrid(q, text, 5, { candidates: 5 }), STORE.searchHybrid(q, text, 5), `default, query ${i}`);
  }
  // Deeper than the store: every document takes part.
  assert.deepEqual(STORE.searchHybrid(QUERIES[0], 'cat', 3, { candidates: 1e9 }), STORE.searchHybrid(QUERIES[0], 'cat', N).slice(0, 3));
});

test('malformed options are refused with a message naming them', () => {
  const q = QUERIES[0];
  const cases = [
    [() => STORE.searchVector(q, 3, { filtr: { g: 1 } }), Error, /searchVector has no option "filtr"/],
    [() => STORE.searchVector(q, 3, { candidates: 5 }), Error, /searchVector has no option "candidates"/],
    [() => STORE.searchVector(q, 3, 'yes'), TypeError, /boolean \(normalize\) or an options object/],
    [() => STORE.searchVector(q, 3, { normalize: 1 }), TypeError, /options.normalize must be a boolean/],
    [() => STORE.searchBM25('cat', 3, { normalize: true }), Error, /searchBM25 has no option "normalize"/],
    [() => STORE.searchHybrid(q, 'cat', 5, { candidates: 4 }), RangeError, /options.candidates \(4\) must be at least k \(5\)/],
    [() => STORE.searchHybrid(q, 'cat', 5, { candidates: 5.5 }), RangeError, /whole number/],
    [() => STORE.searchHybrid(q, 'cat', 5, { candidates: -1 }), RangeError, /whole number/],
    [() => STORE.searchHybrid(q, 'cat', 5, { candidates: NaN }), RangeError, /whole number/],
    [() => STORE.searchHybrid(q, 'cat', 5, { candidates: '50' }), TypeError, /options.candidates must be a number/],
    [() => STORE.search(q, 5, 'cat', { candidates: 2 }), RangeError, /must be at least k/],
    [() => STORE.search(q, 5, 7), TypeError, /third argument must be a text, a boolean \(normalize\) or an options object/],
    [() => STORE.search(q, 5, 'cat', [1]), TypeError, /options must be an object/],
  ];
  for (const [call, type, message] of cases) assert.throws(call, (e) => e instanceof type && message.test(e.message), String(call));
});
