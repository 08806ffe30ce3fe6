'use strict';
// options.groupBy / perGroup against a JavaScript reference over the same search's whole ranking
// (a hybrid search's both full sides fused), on seeded random stores and queries, with filters,
// minScore, offset, the Promise forms and a living store.
const test = require('node:test');
const assert = require('node:assert/strict');
const { VectorStore, doc, rng } = require('./helpers');

const DIM = 6;
const WORDS = ['river', 'stone', 'cat', 'dog', 'light', 'dark'];

// Group values of every kind: strings, numbers, a boolean, and values that group nothing.
function sourceOf(i, r) {
  const x = r();
  if (x < 0.55) return `file${Math.floor(r() * 12)}`;
  if (x < 0.7) return Math.floor(r() * 3); // 0, 1, 2: apart from "0", "1", "2"
  if (x < 0.75) return String(Math.floor(r() * 3));
  if (x < 0.8) return r() < 0.5;
  if (x < 0.85) return null;
  if (x < 0.9) return ['file1'];
  if (x < 0.93) return { file: 1 };
  return undefined;
}

function makeDocs(r, count, from) {
  return Array.from({ length: count }, (_, n) => {
    const i = from + n;
    const embedding = Array.from({ length: DIM }, () => Math.fround(r() * 2 - 1));
    const text = Array.from({ length: 1 + Math.floor(r() * 3) }, () => WORDS[Math.floor(r() * WORDS.length)]).join(' ');
    const source = sourceOf(i, r);
    return doc(`d${i}`, text, embedding, { ...(source === undefined ? {} : { source }), n: i % 7 });
  });
}

// The rule: walk the ranking best first; a document joins the group of its value (a string, number
// or boolean; any other value, or none, is a group of its own); the first k + offset groups are
// kept, each with its first perGroup documents; the first offset groups are left out.
function reference(ranking, metadataOf, k, perGroup, offset) {
  const groups = [];
  const byKey = new Map();
  for (const result of ranking) {
    const value = metadataOf(result.id).source;
    const scalar = ['string', 'number', 'boolean'].includes(typeof value);
    const key = scalar ? `${typeof value}:${value}` : null;
    let group = key !== null ? byKey.get(key) : undefined;
    if (group === undefined) {
      if (groups.length === k + offset) continue;
      group = [];
      groups.push(group);
      if (key !== null) byKey.set(key, group);
    }
    if (group.length < perGroup) group.push(result);
  }
  return groups.slice(offset).flat();
}

test('groupBy on searchVector, search and searchHybrid agrees with the reference, filters and a living store included', async () => {
  const r = rng(3201);
  const store = new VectorStore(DIM);
  const metadata = new Map();
  const add = (docs) => {
    store.upsert(docs);
    for (const d of docs) metadata.set(d.id, d.metadata);
  };
  add(makeDocs(r, 400, 0));
  store.finalize();
  const metadataOf = (id) => metadata.get(id);
  const filters = [undefined, { n: { $ne: 3 } }, { n: { $lt: 2 } }];
  let next = 400;
  for (let round = 0; round < 4; round++) {
    for (let trial = 0; trial < 10; trial++) {
      const q = Array.from({ length: DIM }, () => r() * 2 - 1);
      const k = [1, 3, 10, 40][Math.floor(r() * 4)];
      const perGroup = [1, 1, 2, 5][Math.floor(r() * 4)];
      const offset = [0, 0, 1, 3][Math.floor(r() * 4)];
      const filter = filters[trial % filters.length];
      const base = filter === undefined ? {} : { filter };
      const what = `round ${round} trial ${trial} k ${k} perGroup ${perGroup} offset ${offset}`;
      const size = store.size();

      const ranking = store.searchVector(q, size, base);
      const grouped = { ...base, groupBy: 'source', perGroup, offset };
      const expected = reference(ranking, metadataOf, k, perGroup, offset);
      assert.deepEqual(store.searchVector(q, k, grouped), expected, `searchVector ${what}`);
      assert.deepEqual(await store.searchVectorAsync(q, k, grouped), expected, `searchVectorAsync ${what}`);
      assert.deepEqual(store.search(q, k, grouped), expected, `search without text ${what}`);
      // minScore first: the ranking above it.
      const minScore = ranking.length > 0 ? ranking[Math.floor(r() * ranking.length)].score : 0;
      assert.deepEqual(
        store.searchVector(q, k, { ...grouped, minScore }),
        reference(ranking.filter((p) => p.score >= minScore), metadataOf, k, perGroup, offset),
        `minScore ${what}`,
      );

      const text = WORDS[Math.floor(r() * WORDS.length)];
      const fused = store.searchHybrid(q, text, size, 0.6, 0.4, { ...base, candidates: size });
      const hybrid = reference(fused, metadataOf, k, perGroup, offset);
      assert.deepEqual(store.searchHybrid(q, text, k, 0.6, 0.4, grouped), hybrid, `searchHybrid ${what}`);
      assert.deepEqual(await store.searchHybridAsync(q, text, k, 0.6, 0.4, grouped), hybrid);
      const viaSearch = store.search(q, k, text, { ...grouped, terms: true, explain: true });
      const whole = new Map(store.search(q, size, text, { ...base, candidates: size, terms: true, explain: true }).map((p) => [p.id, p]));
      const fusedEqual = store.searchHybrid(q, text, size, 0.5, 0.5, { ...base, candidates: size });
      assert.deepEqual(viaSearch.map((p) => p.id), reference(fusedEqual, metadataOf, k, perGroup, offset).map((p) => p.id), `search ${what}`);
      // Each result keeps its terms and places.
      for (const p of viaSearch) assert.deepEqual(p, whole.get(p.id), `${what}: ${p.id} as in the whole ranking`);
    }
    // The living store: values change, documents go (enough for a compaction), new ones come.
    const ids = [...metadata.keys()];
    const changed = makeDocs(r, 40, 0).map((d) => ({ ...d, id: ids[Math.floor(r() * ids.length)] }));
    add(changed);
    const gone = ids.filter(() => r() < 0.2);
    store.remove(gone);
    for (const id of gone) metadata.delete(id);
    add(makeDocs(r, 60, next));
    next += 60;
  }
});

test('groups that lie deep in the ranking are found: a group of many near documents first', () => {
  const store = new VectorStore(2);
  const docs = [];
  for (let i = 0; i < 1500; i++) docs.push(doc(`big${i}`, 'x', [1, i / 1e5], { source: 'big' }));
  for (let i = 0; i < 20; i++) docs.push(doc(`other${i}`, 'x', [0.2, 1 + i / 100], { source: `s${i % 5}` }));
  store.upsert(docs);
  store.finalize();
  const got = store.searchVector([1, 0], 3, { groupBy: 'source', perGroup: 2 });
  const ranking = store.searchVector([1, 0], store.size());
  assert.deepEqual(got, reference(ranking, (id) => ({ source: id.startsWith('big') ? 'big' : `s${Number(id.slice(5)) % 5}` }), 3, 2, 0));
  assert.deepEqual(got.map((p) => p.id), ['big0', 'big1', 'other0', 'other5', 'other1', 'other6']);
  // The same deep groups in a hybrid search, whose fused ranking is cut deeper until they are found.
  const sourceOf = (id) => ({ source: id.startsWith('big') ? 'big' : `s${Number(id.slice(5)) % 5}` });
  const fused = store.searchHybrid([1, 0], 'x', store.size(), { candidates: store.size() });
  assert.deepEqual(store.searchHybrid([1, 0], 'x', 3, { groupBy: 'source', perGroup: 2 }), reference(fused, sourceOf, 3, 2, 0));
  // Fewer groups than k: every group, whole to perGroup.
  assert.equal(store.searchVector([1, 0], 50, { groupBy: 'source', perGroup: 1 }).length, 6);
  // A field no document has: every document a group of its own, so the plain ranking.
  assert.deepEqual(store.searchVector([1, 0], 4, { groupBy: 'nothing' }), store.searchVector([1, 0], 4));
  assert.deepEqual(new VectorStore(2).searchVector([1, 0], 3, { groupBy: 'source' }), []);
  assert.deepEqual(store.searchVector([1, 0], 0, { groupBy: 'source' }), []);
});

test('groupBy reads a field as filters do: a dotted path, the literal key first', () => {
  const store = new VectorStore(2);
  store.upsert([
    doc('a', 'x', [1, 0], { loc: { src: 'p' } }),
    doc('b', 'x', [1, 0.1], { loc: { src: 'p' } }),
    doc('c', 'x', [1, 0.2], { loc: { src: 'q' } }),
    doc('d', 'x', [1, 0.3], { 'loc.src': 'p', loc: { src: 'q' } }),
    doc('e', 'x', [1, 0.4], { loc: { src: ['p'] } }),
    doc('f', 'x', [1, 0.5], { loc: { src: 'p' } }),
  ]);
  store.finalize();
  const ids = (options) => store.searchVector([1, 0], 3, options).map((p) => p.id);
  assert.deepEqual(ids({ groupBy: 'loc.src', perGroup: 3 }), ['a', 'b', 'd', 'c', 'e']);
  assert.deepEqual(ids({ groupBy: 'loc.src', perGroup: 3, offset: 1 }), ['c', 'e']);
});

test('grouping options are checked and named', () => {
  const store = new VectorStore(2);
  store.upsert([doc('a', 'x', [1, 0], { source: 's' })]);
  store.finalize();
  const cases = [
    [{ groupBy: 5 }, TypeError, /options\.groupBy must be a metadata field name/],
    [{ groupBy: '' }, Error, /options\.groupBy must not be empty/],
    [{ groupBy: 'source', perGroup: 0 }, RangeError, /options\.perGroup must be a whole number of at least 1, got 0/],
    [{ groupBy: 'source', perGroup: 1.5 }, RangeError, /options\.perGroup/],
    [{ groupBy: 'source', perGroup: '2' }, TypeError, /options\.perGroup must be a number/],
    [{ perGroup: 2 }, Error, /options\.perGroup needs options\.groupBy/],
    [{ groupBy: 'source', mmr: {} }, Error, /options\.groupBy and options\.mmr cannot be combined/],
  ];
  for (const [options, type, message] of cases) {
    for (const call of [() => store.searchVector([1, 0], 1, options), () => store.searchHybrid([1, 0], 'x', 1, options), () => store.search([1, 0], 1, 'x', options)]) {
      assert.throws(call, (e) => e instanceof type && message.test(e.message), JSON.stringify(options));
    }
  }
  assert.throws(() => store.searchBM25('x', 1, { groupBy: 'source' }), { code: 'HYBRIDSTORE_UNKNOWN_OPTION' });
  assert.throws(() => store.searchVectorBatch([[1, 0]], 1, { groupBy: 'source' }), { code: 'HYBRIDSTORE_UNKNOWN_OPTION' });
});
