'use strict';
// Sets of documents: count(filter), the documents() walks, remove({ filter }), and results'
// metadata, each checked against a JavaScript reference on seeded random living stores.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const { VectorStore, doc, rng, fixtureDir } = require('./helpers');

const DIM = 4;
const WORDS = ['river', 'stone', 'cat', 'dog', 'light', 'dark', 'run', 'blue'];

function randomDoc(r, id) {
  const embedding = Array.from({ length: DIM }, () => Math.round((r() * 2 - 1) * 4) / 4 + 0);
  const text = Array.from({ length: 1 + Math.floor(r() * 5) }, () => WORDS[Math.floor(r() * WORDS.length)]).join(' ');
  const extra = { group: Math.floor(r() * 5), tag: r() < 0.5 ? 'x' : 'y' };
  // Some lack a field, some hold null there or a value of another type.
  const odd = r();
  if (odd < 0.1) delete extra.group;
  else if (odd < 0.15) extra.group = null;
  else if (odd < 0.2) extra.group = String(extra.group);
  if (r() < 0.3) extra.score = Math.round(r() * 100) / 10;
  return doc(id, text, embedding, extra);
}

// The store's filter rules on top-level scalars, in JavaScript: a missing field, null, an array
// or an object matches neither $eq, $in nor a range, and does match $ne and $nin; ranges compare
// numbers with numbers and strings with strings.
function passes(metadata, filter) {
  return Object.entries(filter).every(([key, value]) => {
    if (key === '$and') return value.every((f) => passes(metadata, f));
    if (key === '$or') return value.some((f) => passes(metadata, f));
    const ops = value !== null && typeof value === 'object' ? value : { $eq: value };
    const has = Object.prototype.hasOwnProperty.call(metadata, key);
    const v = has ? metadata[key] : undefined;
    const scalar = v !== undefined && v !== null && typeof v !== 'object';
    const eq = (x) => scalar && v === x;
    const cmp = (x, f) => scalar && typeof v === typeof x && typeof v !== 'boolean' && f(v, x);
    return Object.entries(ops).every(([op, x]) => {
      switch (op) {
        case '$eq': return eq(x);
        case '$ne': return !eq(x);
        case '$in': return x.some(eq);
        case '$nin': return !x.some(eq);
        case '$gt': return cmp(x, (a, b) => a > b);
        case '$gte': return cmp(x, (a, b) => a >= b);
        case '$lt': return cmp(x, (a, b) => a < b);
        case '$lte': return cmp(x, (a, b) => a <= b);
        default: throw new Error(`reference: no ${op}`);
      }
    });
  });
}

function randomFilter(r) {
  const pick = [
    () => ({ tag: r() < 0.5 ? 'x' : 'y' }),
    () => ({ group: { $in: [Math.floor(r() * 5), Math.floor(r() * 5)] } }),
    () => ({ group: { $gte: Math.floor(r() * 5) } }),
    () => ({ group: { $ne: Math.floor(r() * 5) } }),
    () => ({ group: { $nin: [1, '2'] } }),
    () => ({ score: { $lt: r() * 10 } }),
    () => ({ $or: [{ tag: 'x' }, { group: { $lte: 1 } }] }),
    () => ({ tag: 'y', group: { $gt: 1 } }),
    () => ({}),
  ];
  return pick[Math.floor(r() * pick.length)]();
}

// The stored metadata JSON of a document added with these members, with or without its embedding.
const storedJson = (d, withEmbedding = true) => {
  const { embedding, ...rest } = d.metadata;
  return JSON.stringify(withEmbedding ? { embedding, ...rest } : rest);
};

function expectWalk(store, survivors, filter, withEmbedding, what) {
  const options = {};
  if (filter !== undefined) options.filter = filter;
  if (withEmbedding !== undefined) options.embedding = withEmbedding;
  const walked = [...store.documents(options)];
  const expected = survivors.filter((d) => filter === undefined || passes(d.metadata, filter));
  assert.deepEqual(
    walked.map((d) => [d.id, d.text, d.metadata_json]),
    expected.map((d) => [d.id, d.text, storedJson(d, withEmbedding !== false)]),
    `${what}: documents(${JSON.stringify(options)})`,
  );
  return walked;
}

function sameResults(a, b, what) {
  assert.deepEqual(a.map((x) => [x.id, x.metadata_json]), b.map((x) => [x.id, x.metadata_json]), what);
  a.forEach((x, i) => assert.ok(Math.abs(x.score - b[i].score) <= 1e-6, `${what}: score at ${i}`));
}

// Counts, walks and searches of the living store against the reference and a store rebuilt from the survivors.
function expectSets(living, survivors, r, options, what) {
  assert.equal(living.count(), survivors.length, `${what}: count()`);
  for (let i = 0; i < 4; i++) {
    const filter = randomFilter(r);
    const expected = survivors.filter((d) => passes(d.metadata, filter)).length;
    assert.equal(living.count(filter), expected, `${what}: count(${JSON.stringify(filter)})`);
    expectWalk(living, survivors, filter, r() < 0.5 ? false : undefined, what);
  }
  const all = expectWalk(living, survivors, undefined, true, what);
  // Each item as get() gives it, where the id is stored once.
  const seen = new Map();
  for (const d of survivors) seen.set(d.id, (seen.get(d.id) ?? 0) + 1);
  for (const item of all) if (seen.get(item.id) === 1) assert.deepEqual(item, living.get(item.id), `${what}: get(${item.id})`);

  const fresh = new VectorStore(DIM, options);
  for (const d of survivors) fresh.addDocument(d);
  fresh.finalize();
  assert.deepEqual([...living.documents()], [...fresh.documents()], `${what}: the rebuilt store's walk`);
  const q = new Float32Array(Array.from({ length: DIM }, () => r() * 2 - 1));
  const text = `${WORDS[Math.floor(r() * WORDS.length)]} ${WORDS[Math.floor(r() * WORDS.length)]}`;
  const filter = randomFilter(r);
  sameResults(living.searchVector(q, 7, { filter }), fresh.searchVector(q, 7, { filter }), `${what}: vector`);
  sameResults(living.searchBM25(text, 7, { filter }), fresh.searchBM25(text, 7, { filter }), `${what}: keyword`);
  sameResults(living.searchHybrid(q, text, 7, { filter }), fresh.searchHybrid(q, text, 7, { filter }), `${what}: hybrid`);
  assert.equal(living.count(filter), fresh.count(filter), `${what}: the rebuilt store's count`);
}

function runSequence(seed, options, steps) {
  const r = rng(seed);
  const living = new VectorStore(DIM, { log: false, ...options });
  let survivors = [];
  const someId = () => `d${Math.floor(r() * 150)}`;
  // Adds may repeat an id: every copy is stored, and walked.
  for (let i = 0; i < 120; i++) {
    const d = randomDoc(r, someId());
    living.addDocument(d);
    survivors.push(d);
  }
  assert.deepEqual([...living.documents()].map((d) => d.id), survivors.map((d) => d.id), 'an open store walks too');
  living.finalize();
  expectSets(living, survivors, r, options, 'finalized');
  let removedByFilter = 0;
  for (let step = 0; step < steps; step++) {
    const what = r();
    if (what < 0.45) {
      const d = randomDoc(r, someId());
      living.upsert(d);
      survivors = survivors.filter((s) => s.id !== d.id).concat([d]);
    } else if (what < 0.75) {
      const gone = someId();
      assert.equal(living.remove(gone), survivors.filter((s) => s.id === gone).length);
      survivors = survivors.filter((s) => s.id !== gone);
    } else {
      const filter = randomFilter(r);
      if (Object.keys(filter).length === 0) continue;
      const expected = survivors.filter((d) => passes(d.metadata, filter)).length;
      assert.equal(living.remove({ filter }), expected, `remove(${JSON.stringify(filter)})`);
      removedByFilter += expected;
      survivors = survivors.filter((d) => !passes(d.metadata, filter));
      assert.equal(living.count(filter), 0);
    }
    if (step % 40 === 39) expectSets(living, survivors, r, options, `step ${step}`);
    // Ids left after a delete by filter are found again, and upserted over.
    const id = someId();
    assert.equal(living.has(id), survivors.some((d) => d.id === id), `has(${id}) at step ${step}`);
  }
  expectSets(living, survivors, r, options, 'end');
  assert.ok(removedByFilter > 0);
}

test('count, documents() and remove({ filter }) answer as the reference and as a store rebuilt from the survivors', () => {
  runSequence(11, {}, 400);
  runSequence(12, { embeddingText: false }, 200);
  runSequence(13, { scan: 'int8', analyzer: { language: 'english' } }, 200);
});

test('remove({ filter }) on a store full of repeated ids keeps each id\'s other copies findable', () => {
  const store = new VectorStore(2, { log: false });
  const docs = [];
  for (let i = 0; i < 40; i++) docs.push(doc(`id${i % 4}`, `t${i}`, [1, i], { n: i }));
  for (const d of docs) store.addDocument(d);
  store.finalize();
  // The first copy of each id goes, and every copy of id3.
  assert.equal(store.remove({ filter: { $or: [{ n: { $lt: 4 } }, { n: { $in: [7, 11, 15] } }] } }), 7);
  assert.equal(store.get('id0').text, 't4');
  assert.equal(store.get('id3').text, 't19');
  assert.equal(store.remove('id1'), 9);
  assert.equal(store.count(), 24);
  assert.deepEqual(store.upsert(doc('id2', 'new', [0, 1])), { added: 1, replaced: 9 });
  assert.deepEqual([...store.documents()].map((d) => d.text), [
    't4', 't8', 't12', 't16', 't19', 't20', 't23', 't24', 't27', 't28', 't31', 't32', 't35', 't36', 't39', 'new',
  ]);
});

test('a change during a walk throws at the next step, sync and async, and a walk never crashes', async () => {
  const build = () => {
    const store = new VectorStore(2, { log: false });
    for (let i = 0; i < 200; i++) store.addDocument(doc(`d${i}`, `text ${i}`, [1, i % 7], { n: i }));
    store.finalize();
    return store;
  };
  const changes = [
    ['upsert', (s) => s.upsert(doc('new', 'n', [1, 1]))],
    ['upsert over', (s) => s.upsert(doc('d150', 'n', [1, 1]))],
    ['remove', (s) => s.remove('d199')],
    ['remove by filter', (s) => s.remove({ filter: { n: { $gte: 190 } } })],
    // A third of the documents: compaction renumbers the slots and moves their bytes.
    ['compaction', (s) => s.remove({ filter: { n: { $lt: 70 } } })],
    ['save', (s, dir) => s.save(`${dir}/a.snap`)],
  ];
  const dir = fixtureDir({});
  try {
    for (const [what, change] of changes) {
      const store = build();
      if (what === 'save') store.remove('d3'); // a save compacts first
      const walk = store.documents({ filter: { n: { $gte: 5 } } });
      assert.equal(walk.next().value.id, 'd5');
      change(store, dir);
      for (let i = 0; i < 2; i++) assert.throws(() => walk.next(), { code: 'HYBRIDSTORE_CHANGED', message: /changed during the walk/ }, what);
      const again = build();
      if (what === 'save') again.remove('d3');
      const later = again.documents()[Symbol.asyncIterator]();
      assert.equal((await later.next()).done, false);
      change(again, dir);
      await assert.rejects(later.next(), { code: 'HYBRIDSTORE_CHANGED' }, `${what}, async`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  // What changes nothing is not a change; an ended walk stays ended.
  const store = build();
  const walk = store.documents();
  walk.next();
  assert.equal(store.remove('absent'), 0);
  assert.equal(store.remove({ filter: { n: -1 } }), 0);
  store.upsert([]);
  store.searchVector([1, 0], 3, { filter: { n: { $gt: 3 } } });
  assert.equal(walk.next().value.id, 'd1');
  assert.deepEqual(walk.return(), { value: undefined, done: true });
  store.remove('d5');
  assert.deepEqual(walk.next(), { value: undefined, done: true });
  // for await takes the Promise form; breaking out ends the walk.
  let n = 0;
  for await (const d of store.documents({ embedding: false })) {
    assert.equal(d.metadata_json, `{"n":${n < 5 ? n : n + 1}}`);
    if (++n === 10) break;
  }
  assert.equal(n, 10);
  assert.equal(Object.prototype.toString.call(store.documents()), '[object DocumentIterator]');
});

test('a walk whose store compacted under it, with strings of the old bytes still held, reads nothing freed', () => {
  // Under the sanitizer build this is the check: every step after the compaction refuses, and the
  // items already made keep their own strings.
  const store = new VectorStore(8, { log: false, embeddingText: false });
  for (let i = 0; i < 2000; i++) store.addDocument(doc(`d${i}`, `text ${i} ${'x'.repeat(i % 50)}`, Array.from({ length: 8 }, (_, j) => i + j), { n: i }));
  store.finalize();
  const walks = [store.documents(), store.documents({ filter: { n: { $gt: 1500 } } }), store.documents({ embedding: false })];
  const first = walks.map((w) => w.next().value);
  store.remove({ filter: { n: { $lt: 1000 } } });
  for (const w of walks) assert.throws(() => w.next(), { code: 'HYBRIDSTORE_CHANGED' });
  assert.equal(first[0].metadata_json, JSON.stringify({ embedding: [0, 1, 2, 3, 4, 5, 6, 7], n: 0 }));
  assert.equal(first[1].id, 'd1501');
  assert.equal(store.count(), 1000);
  assert.equal(store.stats().removedDocuments, 0, 'compacted');
  assert.deepEqual([...store.documents({ filter: { n: { $lt: 1003 } } })].map((d) => d.id), ['d1000', 'd1001', 'd1002']);
});

test('count, documents and remove({ filter }) refuse bad arguments by name, and refuse while a load or save runs', async () => {
  const store = new VectorStore(3, { log: false });
  store.addDocument(doc('a', 'cat', [1, 0, 0], { tag: 'x' }));
  // An open store counts and walks everything, but filters need it finalized, as searches do.
  assert.equal(store.count(), 1);
  assert.equal([...store.documents()].length, 1);
  assert.throws(() => store.count({ tag: 'x' }), { code: 'HYBRIDSTORE_NOT_FINALIZED' });
  assert.throws(() => store.documents({ filter: { tag: 'x' } }), { code: 'HYBRIDSTORE_NOT_FINALIZED' });
  assert.throws(() => store.remove({ filter: { tag: 'x' } }), { code: 'HYBRIDSTORE_NOT_FINALIZED' });
  store.finalize();
  const cases = [
    [() => store.count(null), { code: 'ERR_INVALID_ARG_TYPE', message: /^count: filter must be an object$/ }],
    [() => store.count('x'), { code: 'ERR_INVALID_ARG_TYPE' }],
    [() => store.count(new Map()), { code: 'ERR_INVALID_ARG_TYPE', message: /count: filter must be a plain object/ }],
    [() => store.count({ tag: { $bogus: 1 } }), { code: 'HYBRIDSTORE_INVALID_FILTER' }],
    [() => store.documents(5), { code: 'ERR_INVALID_ARG_TYPE', message: /documents: options must be an object/ }],
    [() => store.documents({ k: 3 }), { code: 'HYBRIDSTORE_UNKNOWN_OPTION', message: /documents has no option "k"/ }],
    [() => store.documents({ embedding: 'no' }), { code: 'ERR_INVALID_ARG_TYPE', message: /options\.embedding/ }],
    [() => store.remove({}), { code: 'ERR_INVALID_ARG_TYPE', message: /remove: options\.filter must be a filter object/ }],
    [() => store.remove({ filter: 'x' }), { code: 'ERR_INVALID_ARG_TYPE', message: /options\.filter must be an object/ }],
    [() => store.remove({ ids: ['a'] }), { code: 'HYBRIDSTORE_UNKNOWN_OPTION', message: /remove has no option "ids"/ }],
    [() => store.remove({ filter: { $nor: [] } }), { code: 'HYBRIDSTORE_INVALID_FILTER' }],
  ];
  for (const [call, error] of cases) assert.throws(call, error, call.toString());
  assert.equal(store.count(undefined), 1);
  assert.equal(store.count({}), 1);

  const dir = fixtureDir({ 'a.json': [doc('b', 'dog', [0, 1, 0], { tag: 'x' })] });
  try {
    const loading = new VectorStore(3, { log: false });
    loading.addDocument(doc('a', 'cat', [1, 0, 0], { tag: 'x' }));
    const walk = loading.documents();
    const load = loading.loadDirAsync(dir);
    for (const call of [() => loading.count(), () => loading.count({ tag: 'x' }), () => loading.documents(), () => walk.next(),
      () => loading.remove({ filter: { tag: 'x' } })]) {
      assert.throws(call, { code: 'HYBRIDSTORE_BUSY', message: /A load is in progress/ }, call.toString());
    }
    await load;
    assert.throws(() => walk.next(), { code: 'HYBRIDSTORE_CHANGED' });
    assert.equal(loading.count({ tag: 'x' }), 2);
    store.upsert(doc('b', 'dog', [0, 1, 0], { tag: 'x' }));
    const busy = store.documents();
    busy.next();
    // Reads go on during a save; a delete waits for its end.
    const saving = store.saveAsync(`${dir}/s.snap`);
    assert.equal(store.count({ tag: 'x' }), 2);
    assert.equal([...store.documents()].length, 2);
    assert.equal(busy.next().value.id, 'b');
    assert.throws(() => store.remove({ filter: { tag: 'x' } }), { code: 'HYBRIDSTORE_BUSY', message: /A save is in progress/ });
    await saving;
    assert.equal(store.remove({ filter: { tag: 'x' } }), 2);
    assert.equal(store.size(), 0);
    assert.deepEqual([...store.documents()], []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('results carry metadata, parsed when first read and kept, in every search form', async () => {
  const store = new VectorStore(2, { log: false });
  store.addDocument(doc('a', 'river stone', [1, 0], { tag: 'x', loc: { lines: { from: 2 } }, list: [1, 'é'] }));
  store.addDocument(doc('b', 'river', [0, 1], { tag: 'y' }));
  store.finalize();
  const parse = JSON.parse;
  let parsed = 0;
  JSON.parse = (...a) => (parsed++, parse(...a));
  let lists;
  try {
    lists = [
      store.searchVector([1, 0], 2),
      store.searchBM25('river', 2, { terms: true }),
      store.searchHybrid([1, 0], 'river', 2),
      store.search([1, 0], 2, 'river', { embedding: false }),
      store.searchVectorBatch([[1, 0]], 2)[0],
      await store.searchVectorAsync([1, 0], 2),
      await store.searchHybridAsync([1, 0], 'river', 2, { filter: { tag: 'x' } }),
    ];
    assert.equal(parsed, 0, 'no search parses what it was not asked for');
    for (const list of lists) {
      for (const r of list) {
        assert.deepEqual(Object.keys(r).filter((k) => k !== 'terms'), ['score', 'id', 'text', 'metadata_json']);
        const before = parsed;
        const m = r.metadata;
        assert.deepEqual(m, parse(r.metadata_json));
        assert.equal(r.metadata, m, 'kept: the same object on the next read');
        assert.equal(parsed, before + 1);
        assert.deepEqual(Object.keys(r).filter((k) => k !== 'terms'), ['score', 'id', 'text', 'metadata_json']);
      }
    }
  } finally {
    JSON.parse = parse;
  }
  assert.deepEqual(lists[0][0].metadata, { embedding: [1, 0], tag: 'x', loc: { lines: { from: 2 } }, list: [1, 'é'] });
  assert.deepEqual(lists[3][0].metadata, { tag: 'x', loc: { lines: { from: 2 } }, list: [1, 'é'] });
  // It may be set, as any property of a plain result could.
  const r = store.searchVector([0, 1], 1)[0];
  r.metadata = { mine: true };
  assert.deepEqual(r.metadata, { mine: true });
  assert.equal(JSON.stringify(store.searchVector([0, 1], 1)[0]).includes('"metadata"'), false);
});
