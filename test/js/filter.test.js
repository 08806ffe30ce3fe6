'use strict';
// options.filter against a JavaScript filter over the same documents: the k
// best among the matching documents, as an unfiltered search restricted to them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { VectorStore, ROOT, doc, rng, fixtureDir, SANITIZED } = require('./helpers');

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
// Strings by code point: the order of their UTF-8 bytes, and defined for lone surrogates too.
function codePointOrder(a, b) {
  const x = Array.from(a, (c) => c.codePointAt(0)), y = Array.from(b, (c) => c.codePointAt(0));
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}
function compare(op, a, b) {
  if (!SCALAR(a) || typeof a !== typeof b) return false;
  if (typeof a === 'string') {
    const c = codePointOrder(a, b);
    return { $gt: c > 0, $gte: c >= 0, $lt: c < 0, $lte: c <= 0 }[op];
  }
  return { $gt: a > b, $gte: a >= b, $lt: a < b, $lte: a <= b }[op];
}
function condition(m, field, op, operand) {
  const has = Object.prototype.hasOwnProperty.call(m, field);
  const v = has ? m[field] : undefined;
  // On an array a condition holds when it holds for an element.
  const any = (holds) => has && (Array.isArray(v) ? v.some(holds) : holds(v));
  const eq = (x) => any((e) => SCALAR(e) && e === x);
  switch (op) {
    case '$eq': return eq(operand);
    case '$ne': return !eq(operand);
    case '$in': return operand.some(eq);
    case '$nin': return !operand.some(eq);
    default: return any((e) => compare(op, e, operand));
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
  // The embedding is an array of numbers like any other.
  assert.deepEqual(ids({ embedding: { $ne: 2 } }), ['a', 'b']);
  assert.deepEqual(ids({ embedding: { $ne: 1 } }), []);
});

test('filters on an open store throw as any search there does, and on fields no document has answer nothing', () => {
  const s = new VectorStore(2);
  s.addDocument(doc('a', 'x', [1, 0], { g: 1 }));
  const notFinalized = { code: 'HYBRIDSTORE_NOT_FINALIZED', message: /call finalize\(\)/ };
  assert.throws(() => s.searchVector(new Float32Array([1, 0]), 5, { filter: { g: 1 } }), notFinalized);
  assert.throws(() => s.searchBM25('x', { filter: { g: 1 } }), notFinalized);
  s.finalize();
  assert.equal(s.searchVector(new Float32Array([1, 0]), 5, { filter: { g: 1 } }).length, 1);
  assert.deepEqual(s.searchVector(new Float32Array([1, 0]), 5, { filter: { h: 1 } }), []);
});

test('a malformed filter is an error that names what is wrong', () => {
  const cases = [
    [{ user: { $regex: 'a' } }, Error, /Unknown filter operator "\$regex" on "user"/],
    [{ $not: { user: 'a' } }, Error, /Unknown filter operator "\$not"/],
    [{ user: { name: 'a' } }, Error, /"name" on "user" \(name a nested member by its dotted path: "user.name"\)/],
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
    // Objects that are not literals hold nothing a filter reads: they would select everything.
    [new Map([['user', 'a']]), TypeError, /options.filter must be a plain object, not a Map or a class instance/],
    [new Date(0), TypeError, /options.filter must be a plain object/],
    [{ $or: [new Map([['user', 'a']])] }, TypeError, /A filter must be a plain object/],
    [{ user: new Map([['$eq', 'a']]) }, TypeError, /Filter value of "user" must be a string, number, boolean or a plain object of operators/],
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
  // Long operand lists are checked as short ones.
  const long = Array.from({ length: 50 }, (_, i) => `u${i}`);
  for (const bad of [null, undefined, {}, [], 1n]) {
    const list = [...long];
    list[37] = bad;
    assert.throws(() => STORE.searchVector(QUERY, 3, { filter: { user: { $in: list } } }),
      { name: 'TypeError', message: 'Filter operand of $in on "user" must be an array of strings, numbers or booleans' });
  }
  const trap = [...long];
  Object.defineProperty(trap, 40, { get() { throw new Error('element boom'); } });
  assert.throws(() => STORE.searchVector(QUERY, 3, { filter: { user: { $nin: trap } } }), /element boom/);
});

// Metadata as loaded files may hold it, with what JSON.parse reads in ways
// UTF-8 and doubles do not: lone surrogates, NUL in keys, numbers beyond the
// double range. Each filter selects what the rules select over JSON.parse.
test('filters select what the rules select over JSON.parse(metadata_json), at the edges of JSON', () => {
  const lines = [
    '{"s":"\\ud800","k\\ud800":1,"after":1,"big":1e400,"a\\u0000b":2,"a":1}',
    '{"s":"\\ufffd","k\\udc00x":1,"after":2,"big":-1e400,"tiny":1e-400,"a":2}',
    '{"s":"\\ud83d\\ude00","big":123456789012345678901234567890,"after":3,"a\\u0000b":3}',
    '{"s":"\\udc00","after":4,"big":1.7976931348623157e308,"tiny":-0}',
    '{"s":"\\ud7ff","after":5,"big":1E+309,"a\\u0000":2}',
    '{"s":"\\ue000","\\ud800":"lone key","after":6}',
  ];
  // The same kind of values from JavaScript strings, through addDocument.
  const added = [{ s: '\ud800', after: 7 }, { s: 'x\udfff', 'k\ud800': 1, after: 8 }, { 'a\u0000b': 2, after: 9 }];
  const dir = fixtureDir({
    'edges.json': '[' + lines.map((m, i) => `{"id":"f${i}","text":"edge","metadata":${m.slice(0, -1)},"embedding":[1,${i}]}}`).join(',') + ']',
  });
  try {
    const store = new VectorStore(2);
    added.forEach((m, i) => store.addDocument(doc(`a${i}`, 'edge', [i, 1], m)));
    const report = store.loadDir(dir);
    assert.equal(report.documents, lines.length, JSON.stringify(report.errors));
    const all = store.searchVector(new Float32Array([1, 1]), 100);
    assert.equal(all.length, lines.length + added.length);
    assert.equal(JSON.parse(all.find((r) => r.id === 'f0').metadata_json).big, Infinity);
    const filters = [
      { s: '\ud800' }, { s: '\udc00' }, { s: '\ufffd' }, { s: 'x\udfff' }, { s: '\ud83d\ude00' },
      { s: { $in: ['\ud800', '\udc00', 'nothing'] } }, { s: { $nin: ['\ud800'] } }, { s: { $ne: '\ufffd' } },
      { s: { $lt: '\ue000' } }, { s: { $gt: '\ud7ff' } }, { s: { $gte: '\ud800', $lte: '\udfff' } }, { s: { $gt: '\uffff' } },
      { 'k\ud800': 1 }, { 'k\udc00x': 1 }, { '\ud800': 'lone key' }, { k: 1 },
      { after: { $gte: 1 } }, { after: 2 }, { after: { $in: [1, 6, 8] } },
      { 'a\u0000b': 2 }, { 'a\u0000b': { $gt: 1 } }, { a: 2 }, { 'a\u0000': 2 }, { a: { $ne: 1 } },
      { big: Infinity }, { big: -Infinity }, { big: { $gt: 1e308 } }, { big: { $lt: -1e308 } }, { big: { $ne: Infinity } },
      { big: { $in: [Infinity, 1.2345678901234568e29] } }, { big: 1.7976931348623157e308 }, { big: { $gte: 1e29 } },
      { tiny: 0 }, { tiny: -0 }, { tiny: { $lt: 0 } }, { big: NaN }, { big: { $ne: NaN } }, { after: { $gt: NaN } },
      // Long lists, read another way than short ones.
      { s: { $in: [...Array.from({ length: 40 }, (_, i) => 'z' + i), '\ud800', 'x\udfff', 7, true] } },
      { after: { $nin: [...Array.from({ length: 40 }, (_, i) => i * 2), '1', false] } },
      { 'a\u0000b': { $in: [...Array.from({ length: 40 }, (_, i) => `${i}`), 2, -0, NaN] } },
      { big: { $in: [...Array.from({ length: 40 }, () => 'é'), Infinity, -Infinity] } },
    ];
    for (const filter of filters) {
      const want = all.filter((x) => matches(JSON.parse(x.metadata_json), filter)).map((x) => x.id).sort();
      const name = JSON.stringify(filter, (key, v) => (typeof v === 'number' && !Number.isFinite(v) ? String(v) : v));
      assert.deepEqual(store.searchVector(new Float32Array([1, 1]), 100, { filter }).map((x) => x.id).sort(), want, name);
      assert.deepEqual(store.searchBM25('edge', { filter }).map((x) => x.id).sort(), want, name);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Runs a script in a child process, killed after `timeout` ms; signal is then 'SIGTERM'.
function child(script, timeout) {
  const prelude = `const { VectorStore } = require(${JSON.stringify(ROOT)});\n`;
  return spawnSync(process.execPath, ['--expose-gc', '-e', prelude + script], { encoding: 'utf8', timeout });
}

test('$in and $nin look each document up once among their operands, however many', () => {
  // A million operands over 100,000 documents: compared one by one, 10^11
  // comparisons, minutes; looked up, well under a second. The limit only
  // separates the two, it measures nothing.
  const r = child(`
    const s = new VectorStore(2, { threads: 2 });
    for (let i = 0; i < 100000; i++) s.addDocument({ id: 'd' + i, text: 'w', metadata: { embedding: [1, i % 5], v: i % 1000, t: 't' + (i % 1000) } });
    s.finalize();
    const q = new Float32Array([1, 0]);
    const numbers = Array.from({ length: 1000000 }, (_, i) => i * 2 + 10000);
    const strings = Array.from({ length: 1000000 }, (_, i) => 'u' + i);
    numbers[7] = 3; strings[9] = 't5';
    const count = (filter) => s.searchBM25('w', { filter }).length;
    console.log(JSON.stringify([count({ v: { $nin: numbers } }), count({ v: { $in: numbers } }),
      count({ t: { $in: strings } }), count({ t: { $nin: strings } })]));
  `, 120000);
  assert.equal(r.signal, null, 'the filters did not finish within two minutes');
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), [99900, 100, 100, 99900]);
});

test('a field no document has costs no memory per document; kept columns stay within filterMemory', { skip: SANITIZED && 'sanitizer allocators hold memory of their own' }, () => {
  const r = child(`
    const build = (fields, options) => {
      const s = new VectorStore(2, options);
      for (let i = 0; i < 20000; i++) {
        const m = { embedding: [1, i % 3] };
        for (let f = 0; f < fields; f++) m['f' + f] = (i + f) % 10;
        s.addDocument({ id: 'd' + i, text: 'w', metadata: m });
      }
      s.finalize();
      return s;
    };
    const q = new Float32Array([1, 0]);
    const rss = () => { global.gc(); return process.memoryUsage().rss; };
    const s = build(2);
    s.searchVector(q, 1, { filter: { f0: 1 } });
    let before = rss();
    for (let f = 0; f < 500; f++) s.searchVector(q, 1, { filter: { ['absent' + f]: 1 } });
    const absent = rss() - before;
    // Every column a store of 20,000 documents can have, about 180 KiB each,
    // with room for four.
    const all = build(60);
    const small = build(60, { filterMemory: 800 * 1024 });
    const ids = [];
    small.searchVector(q, 1, { filter: { f0: 1 } });
    before = rss();
    for (let round = 0; round < 2; round++) {
      for (let f = 0; f < 60; f++) ids.push(small.searchVector(q, 1, { filter: { ['f' + f]: 3 } })[0].id);
    }
    const bounded = rss() - before;
    const expected = Array.from({ length: 60 }, (_, f) => all.searchVector(q, 1, { filter: { ['f' + f]: 3 } })[0].id);
    console.log(JSON.stringify({ absent, bounded, same: ids.every((id, i) => id === expected[i % 60]) }));
  `, 120000);
  assert.equal(r.status, 0, r.stderr);
  const { absent, bounded, same } = JSON.parse(r.stdout);
  const MiB = 2 ** 20;
  // Kept at 9 bytes a document, 500 names would be 86 MiB, and 60 columns 10 MiB.
  assert.ok(absent < 16 * MiB, `500 absent fields: ${(absent / MiB).toFixed(1)} MiB`);
  assert.ok(bounded < 5 * MiB, `60 columns within 800 KiB: ${(bounded / MiB).toFixed(1)} MiB`);
  assert.ok(same, 'columns dropped and extracted again give the same answers');
});

test('filterMemory is a whole number of bytes; 0 keeps no column and filters still answer', () => {
  for (const [value, type] of [[-1, RangeError], [1.5, RangeError], [NaN, RangeError], ['1', TypeError], [2 ** 53, RangeError]]) {
    assert.throws(() => new VectorStore(2, { filterMemory: value }), { name: type.name, message: /filterMemory/ }, String(value));
  }
  const s = new VectorStore(2, { filterMemory: 0 });
  for (let i = 0; i < 50; i++) s.addDocument(doc(`d${i}`, 'w', [1, i], { g: i % 5 }));
  s.finalize();
  for (let round = 0; round < 3; round++) {
    assert.equal(s.searchBM25('w', { filter: { g: { $in: [1, 2] } } }).length, 20);
  }
});
