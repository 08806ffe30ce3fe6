'use strict';
// Filters on nested members by dotted path, on arrays of scalars, and the operators $exists, $not,
// $prefix, $all and $size, against a JavaScript evaluator of the rules over JSON.parse(metadata_json),
// on seeded random stores (living-store changes included) and at the edges of JSON.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const { VectorStore, doc, rng, fixtureDir } = require('./helpers');

// The rules, written plainly.
const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const SCALAR = (v) => ['string', 'number', 'boolean'].includes(typeof v);

// The member a field names: the literal top-level property where there is one, else the walk through objects.
function member(m, field) {
  if (hasOwn(m, field)) return { has: true, value: m[field] };
  if (!field.includes('.')) return { has: false };
  let v = m;
  for (const part of field.split('.')) {
    if (!isObject(v) || !hasOwn(v, part)) return { has: false };
    v = v[part];
  }
  return { has: true, value: v };
}

// Code points, lone surrogates included, and their UTF-8 (WTF-8) bytes.
const codePoints = (s) => Array.from(s, (c) => c.codePointAt(0));
function wtf8(s) {
  const out = [];
  for (const c of codePoints(s)) {
    if (c < 0x80) out.push(c);
    else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
    else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
  }
  return out;
}
function codePointOrder(a, b) {
  const x = codePoints(a), y = codePoints(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}
const startsWithBytes = (s, p) => {
  const a = wtf8(s), b = wtf8(p);
  return b.length <= a.length && b.every((x, i) => a[i] === x);
};
function compare(op, a, b) {
  if (!SCALAR(a) || typeof a !== typeof b) return false;
  const c = typeof a === 'string' ? codePointOrder(a, b) : a < b ? -1 : a > b ? 1 : a === b ? 0 : NaN;
  return { $gt: c > 0, $gte: c >= 0, $lt: c < 0, $lte: c <= 0 }[op];
}
const eq = (e, x) => SCALAR(e) && e === x;
// A condition on a value holds on an array when it holds for an element.
const some = (v, holds) => (Array.isArray(v) ? v.some(holds) : holds(v));

function condition(m, field, op, operand) {
  const { has, value } = member(m, field);
  switch (op) {
    case '$eq': return has && some(value, (e) => eq(e, operand));
    case '$ne': return !condition(m, field, '$eq', operand);
    case '$in': return has && some(value, (e) => operand.some((x) => eq(e, x)));
    case '$nin': return !condition(m, field, '$in', operand);
    case '$prefix': return has && some(value, (e) => typeof e === 'string' && startsWithBytes(e, operand));
    case '$all': return has && Array.isArray(value) && operand.every((x) => value.some((e) => eq(e, x)));
    case '$size': return has && Array.isArray(value) && value.length === operand;
    case '$exists': return has === operand;
    case '$not': return !operators(m, field, operand);
    default: return has && some(value, (e) => compare(op, e, operand));
  }
}
const operators = (m, field, ops) => Object.entries(ops).every(([op, operand]) => condition(m, field, op, operand));
function matches(m, filter) {
  return Object.entries(filter).every(([key, value]) => {
    if (key === '$and') return value.every((f) => matches(m, f));
    if (key === '$or') return value.some((f) => matches(m, f));
    if (SCALAR(value)) return condition(m, key, '$eq', value);
    return operators(m, key, value);
  });
}

// Random metadata the shape document loaders give: nested objects, arrays of scalars (now and then
// holding something else), literal dotted keys, members of the wrong type.
const STRINGS = ['a', 'b', 'ab', 'docs/', 'docs/x.md', 'docs/y/z.md', 'src/a.js', '', 'é', 'éa', '\ud83d\ude00', '\ud83d', 'x\udc00'];
const NUMBERS = [0, -0, 1, 2, 2.5, 3, 7, -1, 1e300];
function pick(r, list) {
  return list[Math.floor(r() * list.length)];
}
function scalar(r) {
  const x = r();
  return x < 0.5 ? pick(r, STRINGS) : x < 0.85 ? pick(r, NUMBERS) : r() < 0.5;
}
function element(r) {
  const x = r();
  return x < 0.9 ? scalar(r) : x < 0.94 ? null : x < 0.97 ? { v: scalar(r) } : [scalar(r)];
}
function value(r) {
  const x = r();
  if (x < 0.45) return scalar(r);
  if (x < 0.8) return Array.from({ length: Math.floor(r() * 4) }, () => element(r));
  if (x < 0.9) return null;
  return { v: scalar(r) };
}
function metadataOf(r) {
  const m = {};
  const x = r();
  if (x < 0.6) m.loc = { lines: { from: pick(r, [1, 2, 3, 4, 7]), to: pick(r, [3, 5, 9]) } };
  else if (x < 0.7) m.loc = { lines: value(r) };
  else if (x < 0.75) m.loc = null;
  else if (x < 0.8) m.loc = value(r);
  if (r() < 0.15) m['loc.lines.from'] = r() < 0.3 ? null : value(r);
  if (r() < 0.8) m.source = r() < 0.8 ? pick(r, STRINGS) : value(r);
  if (r() < 0.7) m.tags = r() < 0.85 ? Array.from({ length: Math.floor(r() * 5) }, () => element(r)) : value(r);
  if (r() < 0.7) m.n = value(r);
  if (r() < 0.4) m.a = r() < 0.8 ? { b: { c: value(r) } } : { b: value(r) };
  if (r() < 0.1) m['a.b'] = { c: value(r) }; // not the literal name of a.b.c: the walk still decides it
  if (r() < 0.1) m.x = { '': { y: value(r) } };
  return m;
}

const FIELDS = ['source', 'loc.lines.from', 'loc.lines.to', 'loc.lines', 'loc', 'tags', 'n', 'a.b.c', 'a.b',
  'loc.lines.from.x', 'x..y', 'missing', 'missing.deep'];
const RANGES = ['$gt', '$gte', '$lt', '$lte'];
function operand(r) {
  return r() < 0.5 ? pick(r, STRINGS) : pick(r, NUMBERS);
}
function list(r, n) {
  return Array.from({ length: n }, () => (r() < 0.9 ? operand(r) : r() < 0.5));
}
function ops(r, depth) {
  const out = {};
  const count = 1 + Math.floor(r() * (r() < 0.8 ? 1 : 3));
  for (let i = 0; i < count; i++) {
    const x = r();
    if (x < 0.12) out.$eq = r() < 0.9 ? operand(r) : r() < 0.5;
    else if (x < 0.2) out.$ne = operand(r);
    else if (x < 0.3) out.$in = list(r, Math.floor(r() * 4) + (r() < 0.1 ? 40 : 0));
    else if (x < 0.36) out.$nin = list(r, Math.floor(r() * 4));
    else if (x < 0.5) out[pick(r, RANGES)] = operand(r);
    else if (x < 0.6) out.$prefix = pick(r, STRINGS);
    else if (x < 0.7) out.$all = list(r, Math.floor(r() * 3) + (r() < 0.1 ? 40 : 0));
    else if (x < 0.78) out.$size = Math.floor(r() * 4);
    else if (x < 0.88) out.$exists = r() < 0.5;
    else if (depth < 3) out.$not = ops(r, depth + 1);
    else out.$exists = true;
  }
  return out;
}
function filterOf(r, depth = 0) {
  const x = r();
  if (depth < 3 && x < 0.15) return { [r() < 0.5 ? '$and' : '$or']: Array.from({ length: Math.floor(r() * 3) }, () => filterOf(r, depth + 1)) };
  const f = {};
  const fields = 1 + Math.floor(r() * (r() < 0.7 ? 1 : 2));
  for (let i = 0; i < fields; i++) {
    const field = pick(r, FIELDS);
    f[field] = r() < 0.2 ? operand(r) : ops(r, 0);
  }
  return f;
}

const DIM = 4;
function randomDoc(r, id) {
  const embedding = Array.from({ length: DIM }, () => Math.floor(r() * 3) - 1);
  if (embedding.every((x) => x === 0)) embedding[0] = 1;
  return doc(id, 'w ' + pick(r, ['cat', 'dog', 'river']), embedding, metadataOf(r));
}
const QUERY = new Float32Array([0.9, -0.3, 0.4, 0.1]);
const name = (filter) => JSON.stringify(filter, (k, v) => (Object.is(v, -0) ? '-0' : v));

// Every live document's filter answers, and the k best of a filtered vector search, against the rules.
function check(store, filters, label) {
  const all = store.searchVector(QUERY, 1e6);
  const keyword = store.searchBM25('w');
  for (const filter of filters) {
    const want = all.filter((x) => matches(JSON.parse(x.metadata_json), filter));
    const message = `${label} ${name(filter)}`;
    assert.deepEqual(store.searchBM25('w', { filter }).map((x) => x.id).sort(), want.map((x) => x.id).sort(), message);
    assert.deepEqual(store.searchVector(QUERY, 7, { filter }), want.slice(0, 7), message);
    const kept = keyword.filter((x) => matches(JSON.parse(x.metadata_json), filter));
    assert.deepEqual(store.searchBM25('cat', 5, { filter }), store.searchBM25('cat').filter((x) => kept.some((y) => y.id === x.id)).slice(0, 5), message);
  }
}

test('random filters of every operator on nested and array metadata select what the rules select, before and after changes', () => {
  for (const seed of [1, 2, 3]) {
    const r = rng(seed);
    // The same documents in a store that keeps every column and in one that keeps almost none.
    const stores = [new VectorStore(DIM), new VectorStore(DIM, { filterMemory: 2048 })];
    const docs = Array.from({ length: 300 }, (_, i) => randomDoc(r, `d${i}`));
    for (const s of stores) {
      for (const d of docs) s.addDocument(d);
      s.finalize();
    }
    const filters = Array.from({ length: 120 }, () => filterOf(r));
    stores.forEach((s, i) => check(s, filters, `seed ${seed} store ${i}`));
    // Living-store changes: columns read so far are extended by the documents upserted since.
    let next = docs.length;
    for (let round = 0; round < 3; round++) {
      const changes = [];
      for (let i = 0; i < 40; i++) changes.push(randomDoc(r, r() < 0.5 ? `d${Math.floor(r() * next)}` : `d${next++}`));
      const removed = Array.from({ length: 15 }, () => `d${Math.floor(r() * next)}`);
      for (const s of stores) {
        s.upsert(changes);
        s.remove(removed);
      }
      const more = [...filters.slice(0, 40), ...Array.from({ length: 40 }, () => filterOf(r))];
      stores.forEach((s, i) => check(s, more, `seed ${seed} store ${i} round ${round}`));
    }
    assert.ok(stores[1].stats().bytes.filterColumns <= 2048);
  }
});

test('the literal dotted key wins, even holding null; a nested member given twice counts with its last value; paths never go through arrays', () => {
  const lines = [
    '{"loc":{"lines":{"from":1},"lines":{"x":1}}}',
    '{"loc":{"lines":{"from":1},"lines":{"from":7}}}',
    '{"loc":{"lines":{"from":9}},"loc.lines.from":null}',
    '{"loc":{"lines":{"from":2}},"loc.lines.from":5}',
    '{"loc":[{"lines":{"from":1}}],"tags":"c"}',
    '{"lo\\u0063":{"lin\\u0065s":{"from":4}},"tags":[["a"],{"a":1},null,"b",1,true,"a"]}',
    '{"loc":{"lines":{"from":[1,8]}},"tags":[]}',
    '{"loc":{"lines":null},"tags":["a","a"]}',
    '{"loc":{"lines":{"from":"2"}},"":{"":1},".":2}',
  ];
  const dir = fixtureDir({
    'paths.json': '[' + lines.map((m, i) => `{"id":"f${i}","text":"w","metadata":${m.slice(0, -1)},"embedding":[1,${i}]}}`).join(',') + ']',
  });
  try {
    const store = new VectorStore(2);
    const report = store.loadDir(dir);
    assert.equal(report.documents, lines.length, JSON.stringify(report.errors));
    const ids = (filter) => store.searchBM25('w', { filter }).map((x) => x.id).sort();
    const cases = [
      [{ 'loc.lines.from': 1 }, ['f6']],
      [{ 'loc.lines.from': 7 }, ['f1']],
      [{ 'loc.lines.from': { $exists: true } }, ['f1', 'f2', 'f3', 'f5', 'f6', 'f8']],
      [{ 'loc.lines.from': { $exists: false } }, ['f0', 'f4', 'f7']],
      [{ 'loc.lines.from': 9 }, []],
      [{ 'loc.lines.from': 5 }, ['f3']],
      [{ 'loc.lines.from': { $gte: 2 } }, ['f1', 'f3', 'f5', 'f6']],
      [{ 'loc.lines.from': { $ne: 3 } }, ['f0', 'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7', 'f8']],
      [{ 'loc.lines.from': { $size: 2 } }, ['f6']],
      [{ 'loc.lines': { $exists: true } }, ['f0', 'f1', 'f2', 'f3', 'f5', 'f6', 'f7', 'f8']],
      [{ tags: 'a' }, ['f5', 'f7']],
      [{ tags: 'c' }, ['f4']],
      [{ tags: { $all: ['a', 'b', 1, true] } }, ['f5']],
      [{ tags: { $all: ['a'] } }, ['f5', 'f7']],
      [{ tags: { $all: [] } }, ['f5', 'f6', 'f7']],
      [{ tags: { $all: ['a', 'nothing'] } }, []],
      [{ tags: { $size: 7 } }, ['f5']],
      [{ tags: { $size: 0 } }, ['f6']],
      [{ tags: { $nin: ['a', 'c'] } }, ['f0', 'f1', 'f2', 'f3', 'f6', 'f8']],
      [{ tags: { $not: { $size: 2 } } }, ['f0', 'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f8']],
      [{ '.': 2 }, ['f8']],
      [{ '.': { $exists: true } }, ['f8']],
      [{ '': { $exists: true } }, ['f8']],
    ];
    for (const [filter, want] of cases) {
      const all = store.searchBM25('w');
      assert.deepEqual(all.filter((x) => matches(JSON.parse(x.metadata_json), filter)).map((x) => x.id).sort(), want, `reference ${name(filter)}`);
      assert.deepEqual(ids(filter), want, name(filter));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('$prefix compares UTF-8 bytes; ranges, $in and $prefix on arrays hold for any element, $ne and $nin for none', () => {
  const s = new VectorStore(2);
  const metas = [
    { source: 'docs/a.md', tags: ['x', 'y'] }, { source: 'docs', tags: ['y'] }, { source: 'Docs/b', tags: [2, 5] },
    { source: '\ud83d\ude00 smile', tags: ['\ud83dx'] }, { source: ['src/x', 'docs/z'], tags: 'x' }, { source: 7 }, {},
  ];
  metas.forEach((m, i) => s.addDocument(doc(`d${i}`, 'w', [1, i], m)));
  s.finalize();
  const ids = (filter) => s.searchBM25('w', { filter }).map((x) => x.id).sort();
  const cases = [
    [{ source: { $prefix: 'docs/' } }, ['d0', 'd4']],
    [{ source: { $prefix: '' } }, ['d0', 'd1', 'd2', 'd3', 'd4']],
    [{ source: { $prefix: '\ud83d' } }, []], // a lone surrogate's bytes do not begin a pair's
    [{ source: { $prefix: '\ud83d\ude00' } }, ['d3']],
    [{ tags: { $prefix: '\ud83d' } }, ['d3']],
    [{ tags: { $gt: 3 } }, ['d2']],
    [{ tags: { $gte: 'y' } }, ['d0', 'd1', 'd3']],
    [{ tags: { $in: ['y', 2] } }, ['d0', 'd1', 'd2']],
    [{ tags: { $ne: 'y' } }, ['d2', 'd3', 'd4', 'd5', 'd6']],
    [{ tags: { $not: { $gt: 3 } } }, ['d0', 'd1', 'd3', 'd4', 'd5', 'd6']],
    [{ source: { $not: { $prefix: 'docs', $ne: 'docs' } } }, ['d1', 'd2', 'd3', 'd5', 'd6']],
    [{ source: { $not: { $not: { $exists: true } } } }, ['d0', 'd1', 'd2', 'd3', 'd4', 'd5']],
  ];
  for (const [filter, want] of cases) {
    const all = s.searchBM25('w');
    assert.deepEqual(all.filter((x) => matches(JSON.parse(x.metadata_json), filter)).map((x) => x.id).sort(), want, `reference ${name(filter)}`);
    assert.deepEqual(ids(filter), want, name(filter));
  }
});

test('the new operators refuse operands of the wrong type, naming them', () => {
  const s = new VectorStore(2);
  s.addDocument(doc('a', 'w', [1, 0], { tags: ['a'] }));
  s.finalize();
  const cases = [
    [{ tags: { $prefix: 1 } }, TypeError, 'Filter operand of $prefix on "tags" must be a string'],
    [{ tags: { $prefix: ['a'] } }, TypeError, 'Filter operand of $prefix on "tags" must be a string'],
    [{ tags: { $all: 'a' } }, TypeError, 'Filter operand of $all on "tags" must be an array of strings, numbers or booleans'],
    [{ tags: { $all: [null] } }, TypeError, 'Filter operand of $all on "tags" must be an array of strings, numbers or booleans'],
    [{ tags: { $size: '1' } }, TypeError, 'Filter operand of $size on "tags" must be a number'],
    [{ tags: { $size: -1 } }, RangeError, 'Filter operand of $size on "tags" must be a whole number of at least 0'],
    [{ tags: { $size: 1.5 } }, RangeError, 'Filter operand of $size on "tags" must be a whole number of at least 0'],
    [{ tags: { $size: NaN } }, RangeError, 'Filter operand of $size on "tags" must be a whole number of at least 0'],
    [{ tags: { $exists: 1 } }, TypeError, 'Filter operand of $exists on "tags" must be a boolean'],
    [{ tags: { $not: 'a' } }, TypeError, 'Filter operand of $not on "tags" must be a plain object of operators'],
    [{ tags: { $not: new Map() } }, TypeError, 'Filter operand of $not on "tags" must be a plain object of operators'],
    [{ tags: { $not: {} } }, Error, 'Filter on "tags" has no operator'],
    [{ tags: { $not: { $near: 1 } } }, Error, 'Unknown filter operator "$near" on "tags"'],
    [{ loc: { lines: 1 } }, Error, 'Unknown filter operator "lines" on "loc" (name a nested member by its dotted path: "loc.lines")'],
  ];
  let deep = { $exists: true };
  for (let i = 0; i < 40; i++) deep = { $not: deep };
  cases.push([{ tags: deep }, Error, 'Filter is nested more than 32 levels deep']);
  for (const [filter, type, message] of cases) {
    assert.throws(() => s.searchVector(new Float32Array([1, 0]), 1, { filter }),
      (e) => e instanceof type && e.message === message && e.code === 'HYBRIDSTORE_INVALID_FILTER', name(filter));
  }
});

test('array and nested columns count against filterMemory like any other', () => {
  const build = (options) => {
    const s = new VectorStore(2, options);
    for (let i = 0; i < 2000; i++) {
      s.addDocument(doc(`d${i}`, 'w', [1, i % 3], { tags: Array.from({ length: 10 }, (_, j) => `t${(i + j) % 50}`), loc: { lines: { from: i } } }));
    }
    s.finalize();
    return s;
  };
  const kept = build();
  assert.equal(kept.searchBM25('w', { filter: { tags: 't7' } }).length, 400);
  // 20,000 elements at 9 bytes each at least.
  assert.ok(kept.stats().bytes.filterColumns >= 180000, String(kept.stats().bytes.filterColumns));
  const small = build({ filterMemory: 50000 });
  for (let round = 0; round < 2; round++) {
    assert.equal(small.searchBM25('w', { filter: { tags: { $all: ['t7', 't8'] } } }).length, 360);
    assert.equal(small.searchBM25('w', { filter: { 'loc.lines.from': { $lt: 10 } } }).length, 10);
    assert.ok(small.stats().bytes.filterColumns <= 50000, String(small.stats().bytes.filterColumns));
  }
});
