'use strict';
// options.filter against a JavaScript filter over the same documents: the k
// best among the matching documents, as an unfiltered search restricted to them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { VectorStore, doc, rng } = require('./helpers');

const WORDS = ['river', 'stone', 'cat', 'dog', 'light', 'dark', 'the', 'a', 'run', 'fast'];
const USERS = ['ann', 'bob', 'carl', 'Émile', 'dan'];
const DIM = 8;

// Metadata of every shape: present, missing, null, other types, arrays, objects.
function metadataOf(i, r) {
  const m = {};
  if (i % 11 !== 0) m.user = USERS[Math.floor(r() * USERS.length)];
  if (i % 13 === 1) m.user = null;
  if (i % 17 === 2) m.user = ['ann'];
  if (i % 5 !== 0) m.n = Math.round((r() * 20 - 10) * 4) / 4;
  if (i % 19 === 3) m.n = String(i % 7);
  if (i % 23 === 4) m.n = { v: 1 };
  if (i % 3 !== 0) m.ok = r() < 0.5;
  if (i % 29 === 5) m.ok = 1;
  m.date = `2024-0${1 + (i % 9)}-${String(1 + (i % 28)).padStart(2, '0')}`;
  if (i % 7 === 0) delete m.date;
  return m;
}

const DOCS = (() => {
  const r = rng(7);
  const docs = [];
  for (let i = 0; i < 400; i++) {
    // Few distinct embeddings, so that scores tie.
    const embedding = Array.from({ length: DIM }, () => Math.floor(r() * 3) - 1);
    if (embedding.every((x) => x === 0)) embedding[0] = 1;
    const text = Array.from({ length: 1 + Math.floor(r() * 6) }, () => WORDS[Math.floor(r() * WORDS.length)]).join(' ');
    docs.push(doc(`d${i}`, text, embedding, metadataOf(i, r)));
  }
  return docs;
})();
const STORE = (() => {
  const s = new VectorStore(DIM);
  for (const d of DOCS) s.addDocument(d);
  s.finalize();
  return s;
})();
const SLOT = new Map(DOCS.map((d, i) => [d.id, i]));
const META = new Map(DOCS.map((d) => [d.id, d.metadata]));

// The filter language, written plainly.
const SCALAR = (v) => ['string', 'number', 'boolean'].includes(typeof v);
function compare(op, a, b) {
  if (!SCALAR(a) || typeof a !== typeof b) return false;
  if (typeof a === 'string') {
    const c = Buffer.compare(Buffer.from(a), Buffer.from(b));
    return { $gt: c > 0, $gte: c >= 0, $lt: c < 0, $lte: c <= 0 }[op];
  }
  return { $gt: a > b, $gte: a >= b, $lt: a < b, $lte: a <= b }[op];
}
function condition(m, field, op, operand) {
  const has = Object.prototype.hasOwnProperty.call(m, field);
  const v = has ? m[field] : undefined;
  const eq = (x) => has && SCALAR(v) && v === x;
  switch (op) {
    case '$eq': return eq(operand);
    case '$ne': return !eq(operand);
    case '$in': return operand.some(eq);
    case '$nin': return !operand.some(eq);
    default: return has && compare(op, v, operand);
  }
}
function matches(m, filter) {
  return Object.entries(filter).every(([key, value]) => {
    if (key === '$and') return value.every((f) => matches(m, f));
    if (key === '$or') return value.some((f) => matches(m, f));
    if (SCALAR(value)) return condition(m, key, '$eq', value);
    return Object.entries(value).every(([op, operand]) => condition(m, key, op, operand));
  });
}

const CASES = [
  { user: 'ann' },
  { user: 'Émile' },
  { user: 'nobody' },
  { n: 2.5 },
  { n: '3' },
  { ok: true },
  { ok: false },
  { user: { $eq: 'bob' } },
  { user: { $ne: 'bob' } },
  { user: { $in: ['ann', 'carl', 7] } },
  { user: { $nin: ['ann', 'carl'] } },
  { n: { $gt: 0 } },
  { n: { $gte: -2.5, $lt: 5 } },
  { n: { $lte: -9 } },
  { date: { $gte: '2024-03-01', $lt: '2024-06' } },
  { date: { $gt: '' } },
  { user: 'ann', ok: true },
  { $or: [{ user: 'bob' }, { n: { $gt: 8 } }] },
  { $and: [{ $or: [{ user: 'ann' }, { user: 'dan' }] }, { date: { $lt: '2024-05' } }] },
  { $or: [] },
  { $and: [] },
  {},
  { missing: { $ne: 1 } },
  { missing: { $in: [1] } },
];

const QUERY = new Float32Array([0.9, -0.3, 0.4, 0.1, -0.7, 0.2, 0.5, -0.1]);
const TEXT = 'river cat fast';

// Unfiltered answers over every document, restricted afterwards.
function restricted(results, filter) {
  return results.filter((r) => matches(JSON.parse(r.metadata_json), filter));
}

test('vector and keyword search return the best among the matching documents', () => {
  const allVector = STORE.searchVector(QUERY, DOCS.length);
  const allKeyword = STORE.searchBM25(TEXT);
  for (const filter of CASES) {
    const name = JSON.stringify(filter);
    const vector = restricted(allVector, filter);
    const keyword = restricted(allKeyword, filter);
    for (const k of [1, 10, 1000]) {
      assert.deepEqual(STORE.searchVector(QUERY, k, { filter }), vector.slice(0, k), `searchVector ${name} k=${k}`);
      assert.deepEqual(STORE.searchBM25(TEXT, k, { filter }), keyword.slice(0, k), `searchBM25 ${name} k=${k}`);
    }
    assert.deepEqual(STORE.searchBM25(TEXT, { filter }), keyword, `searchBM25 ${name}`);
    assert.deepEqual(STORE.searchVector(QUERY, 10, { filter, normalize: false }),
      restricted(STORE.searchVector(QUERY, DOCS.length, false), filter).slice(0, 10), `raw ${name}`);
    assert.deepEqual(STORE.search(QUERY, 10, { filter }), vector.slice(0, 10), `search ${name}`);
  }
});

// Reciprocal rank fusion within the matching documents: the vector ranking and
// the ranking of matching documents holding a query term (by single-precision
// score, then slot), each cut to `candidates`.
function fused(filter, k, candidates, wv, wk) {
  const vector = restricted(STORE.searchVector(QUERY, DOCS.length), filter).slice(0, candidates);
  const keyword = restricted(STORE.searchBM25(TEXT), filter)
    .map((r) => ({ ...r, score: Math.fround(r.score) }))
    .sort((a, b) => b.score - a.score || SLOT.get(a.id) - SLOT.get(b.id))
    .slice(0, candidates);
  const sums = new Map();
  vector.forEach((r, i) => sums.set(r.id, (sums.get(r.id) ?? 0) + wv / (61 + i)));
  keyword.forEach((r, i) => sums.set(r.id, (sums.get(r.id) ?? 0) + wk / (61 + i)));
  return [...sums].map(([id, score]) => ({ id, score })).sort((a, b) => b.score - a.score || SLOT.get(a.id) - SLOT.get(b.id));
}

// Same ranks, except that documents whose fused scores differ by rounding alone
// may come in either order (and either side of the cut).
function assertSameFusion(actual, expected, k, message) {
  assert.equal(actual.length, Math.min(k, expected.length), message);
  const close = (a, b) => Math.abs(a - b) <= 1e-15;
  for (let i = 0; i < actual.length; i++) {
    assert.ok(close(actual[i].score, expected[i].score), `${message}: score at ${i}`);
    const group = expected.filter((e) => close(e.score, expected[i].score)).map((e) => e.id);
    assert.ok(group.includes(actual[i].id), `${message}: ${actual[i].id} at ${i}`);
  }
  assert.equal(new Set(actual.map((r) => r.id)).size, actual.length, message);
}

test('hybrid search fuses the rankings within the matching documents', () => {
  for (const filter of CASES) {
    for (const [k, candidates] of [[5, undefined], [5, 40], [30, 30], [1000, undefined]]) {
      const message = `${JSON.stringify(filter)} k=${k} candidates=${candidates}`;
      const got = STORE.searchHybrid(QUERY, TEXT, k, 0.7, 0.3, { filter, candidates });
      for (const r of got) assert.ok(matches(META.get(r.id), filter), message);
      assertSameFusion(got, fused(filter, k, candidates ?? k, 0.7, 0.3), k, message);
    }
    const viaSearch = STORE.search(QUERY, 10, TEXT, { filter });
    assert.deepEqual(viaSearch, STORE.searchHybrid(QUERY, TEXT, 10, 0.5, 0.5, { filter }));
  }
});

test('a filter sees the metadata as it was added, including escaped keys and unicode', () => {
  const s = new VectorStore(2);
  s.addDocument(doc('a', 'x', [1, 0], { 'quote"key': 'v\n1', big: 1e300, neg: -0 }));
  s.addDocument(doc('b', 'x', [0, 1], { 'quote"key': 'v\n2', big: 1, neg: 0 }));
  s.finalize();
  const ids = (filter) => s.searchVector(new Float32Array([1, 1]), 5, { filter }).map((r) => r.id);
  assert.deepEqual(ids({ 'quote"key': 'v\n1' }), ['a']);
  assert.deepEqual(ids({ big: { $gt: 1e299 } }), ['a']);
  assert.deepEqual(ids({ neg: 0 }), ['a', 'b']);
  assert.deepEqual(ids({ embedding: { $ne: 1 } }), ['a', 'b']);
});

test('filters on an open store, and on fields no document has, answer nothing', () => {
  const s = new VectorStore(2);
  s.addDocument(doc('a', 'x', [1, 0], { g: 1 }));
  assert.deepEqual(s.searchVector(new Float32Array([1, 0]), 5, { filter: { g: 1 } }), []);
  assert.deepEqual(s.searchBM25('x', { filter: { g: 1 } }), []);
  s.finalize();
  assert.equal(s.searchVector(new Float32Array([1, 0]), 5, { filter: { g: 1 } }).length, 1);
  assert.deepEqual(s.searchVector(new Float32Array([1, 0]), 5, { filter: { h: 1 } }), []);
});

test('a malformed filter is an error that names what is wrong', () => {
  const cases = [
    [{ user: { $regex: 'a' } }, Error, /Unknown filter operator "\$regex" on "user"/],
    [{ $not: { user: 'a' } }, Error, /Unknown filter operator "\$not"/],
    [{ user: { name: 'a' } }, Error, /"name" on "user" \(filters apply to top-level metadata properties\)/],
    [{ user: {} }, Error, /Filter on "user" has no operator/],
    [{ user: null }, TypeError, /Filter value of "user" must be/],
    [{ user: undefined }, TypeError, /Filter value of "user" must be/],
    [{ user: ['a'] }, TypeError, /Filter value of "user" must be/],
    [{ n: { $gt: true } }, TypeError, /operand of \$gt on "n" must be a number or a string/],
    [{ n: { $lte: null } }, TypeError, /operand of \$lte on "n"/],
    [{ n: { $eq: {} } }, TypeError, /operand of \$eq on "n" must be a string, number or boolean/],
    [{ n: { $in: 3 } }, TypeError, /operand of \$in on "n" must be an array/],
    [{ n: { $nin: [1, null] } }, TypeError, /operand of \$nin on "n" must be an array/],
    [{ $or: { user: 'a' } }, TypeError, /\$or must be an array of filter objects/],
    [{ $and: ['a'] }, TypeError, /\$and must be an array of filter objects/],
    [[], TypeError, /options.filter must be an object/],
    ['user', TypeError, /options.filter must be an object/],
    [null, TypeError, /options.filter must be an object/],
  ];
  let deep = { user: 'a' };
  for (let i = 0; i < 40; i++) deep = { $and: [deep] };
  cases.push([deep, Error, /nested more than 32 levels/]);
  for (const [filter, type, message] of cases) {
    for (const call of [
      () => STORE.searchVector(QUERY, 3, { filter }),
      () => STORE.searchBM25(TEXT, 3, { filter }),
      () => STORE.searchHybrid(QUERY, TEXT, 3, 0.5, 0.5, { filter }),
      () => STORE.searchVectorBatch([QUERY], 3, { filter }),
    ]) {
      assert.throws(call, (e) => e instanceof type && message.test(e.message), JSON.stringify(filter));
    }
  }
  // A getter that throws ends the call with its exception.
  const hostile = { get user() { throw new Error('boom'); } };
  assert.throws(() => STORE.searchVector(QUERY, 3, { filter: hostile }), /boom/);
});
