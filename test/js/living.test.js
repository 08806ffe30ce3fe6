'use strict';
// upsert, remove, get and has on open and finalized stores, and the rule that
// ties them together: a living store answers every search as a store rebuilt
// from its surviving documents in stored order does.
const test = require('node:test');
const assert = require('node:assert/strict');
const { VectorStore, doc, rng, fixtureDir, runChild } = require('./helpers');
const fs = require('fs');

// Inflected forms and stop words too, which an analyzer folds or drops.
const WORDS = ['river', 'stone', 'Cat', 'dog', 'light', 'dark', 'the', 'a', 'run', 'fast', 'slow', 'blue', 'rivers',
  'running', 'cats'];
const DIM = 5;

function randomDoc(r, id) {
  // Quarters: loaded from JSON or added, their metadata text is the same.
  const embedding = Array.from({ length: DIM }, () => Math.round((r() * 2 - 1) * 4) / 4 + 0);
  const text = Array.from({ length: Math.floor(r() * 8) }, () => WORDS[Math.floor(r() * WORDS.length)]).join(' ');
  return doc(id, text, embedding, { group: Math.floor(r() * 4), tag: r() < 0.5 ? 'x' : 'y' });
}

function rebuilt(survivors, options) {
  const store = new VectorStore(DIM, options);
  for (const d of survivors) store.addDocument(d);
  store.finalize();
  return store;
}

function sameResults(a, b, what) {
  assert.equal(a.length, b.length, `${what}: count`);
  for (let i = 0; i < a.length; i++) {
    assert.equal(a[i].id, b[i].id, `${what}: id at ${i}`);
    assert.equal(a[i].text, b[i].text, `${what}: text at ${i}`);
    assert.equal(a[i].metadata_json, b[i].metadata_json, `${what}: metadata at ${i}`);
    assert.ok(Math.abs(a[i].score - b[i].score) <= 1e-6, `${what}: score at ${i}: ${a[i].score} vs ${b[i].score}`);
  }
}

function expectEquivalent(living, survivors, r, options = {}) {
  const fresh = rebuilt(survivors, options);
  assert.equal(living.size(), fresh.size());
  const filter = { group: { $in: [1, 2] }, tag: 'x' };
  for (let round = 0; round < 2; round++) {
    const q = new Float32Array(Array.from({ length: DIM }, () => r() * 2 - 1));
    const text = `${WORDS[Math.floor(r() * WORDS.length)]} ${WORDS[Math.floor(r() * WORDS.length)]}`;
    const k = Math.floor(r() * 12);
    const both = (f) => sameResults(f(living), f(fresh), f.toString());
    both((s) => s.searchVector(q, k));
    both((s) => s.searchVector(q, k, { filter }));
    both((s) => s.search(q, k, text));
    both((s) => s.searchBM25(text));
    both((s) => s.searchBM25(text, k, { filter }));
    both((s) => s.searchHybrid(q, text, k, 0.3, 0.7));
    both((s) => s.searchHybrid(q, text, k, { filter, candidates: k + 4 }));
    both((s) => s.searchVector(q, k, { embedding: false }));
    // A k far below the matches: the pruned keyword walk.
    const top = 1 + Math.floor(r() * 4);
    both((s) => s.searchBM25(text, top));
    both((s) => s.searchBM25(text, top, { filter, embedding: false }));
    both((s) => s.searchHybrid(q, text, top, 0.5, 0.5));
    const a = living.searchVectorBatch([q, q.map((x) => -x)], k);
    const b = fresh.searchVectorBatch([q, q.map((x) => -x)], k);
    a.forEach((list, i) => sameResults(list, b[i], 'batch'));
    const fa = living.searchVectorBatch([q], k, { filter });
    const fb = fresh.searchVectorBatch([q], k, { filter });
    sameResults(fa[0], fb[0], 'filtered batch');
  }
}

// A seeded random sequence on a store made with `options`, checked against a
// store rebuilt from the survivors with the same options.
function runSequence(seed, options, { ids = 120, adds = 80, steps = 2000 } = {}) {
  const r = rng(seed);
  const living = new VectorStore(DIM, options);
  let survivors = [];
  const someId = () => `d${Math.floor(r() * ids)}`;
  for (let i = 0; i < adds; i++) {
    const d = randomDoc(r, someId());
    living.addDocument(d);
    survivors.push(d);
  }
  // Upserts and removes on the open store, then a load, which finalizes.
  for (let i = 0; i < 30; i++) {
    const d = randomDoc(r, someId());
    living.upsert(d);
    survivors = survivors.filter((s) => s.id !== d.id).concat([d]);
    const gone = someId();
    living.remove(gone);
    survivors = survivors.filter((s) => s.id !== gone);
  }
  const loaded = Array.from({ length: 30 }, () => randomDoc(r, someId()));
  const dir = fixtureDir({ 'a.json': loaded });
  try {
    living.loadDir(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  survivors.push(...loaded);
  assert.ok(living.isFinalized());
  expectEquivalent(living, survivors, r, options);

  for (let step = 0; step < steps; step++) {
    const what = r();
    if (what < 0.45) {
      const d = randomDoc(r, someId());
      const before = survivors.filter((s) => s.id === d.id).length;
      assert.deepEqual(living.upsert(d), { added: 1, replaced: before });
      survivors = survivors.filter((s) => s.id !== d.id).concat([d]);
    } else if (what < 0.55) {
      // Ids may repeat within the batch: each id is stored once, its last document.
      const batch = Array.from({ length: 3 }, () => randomDoc(r, someId()));
      const ids = new Set(batch.map((d) => d.id));
      const replaced = survivors.filter((s) => ids.has(s.id)).length;
      assert.deepEqual(living.upsert(batch), { added: ids.size, replaced });
      for (const d of batch) survivors = survivors.filter((s) => s.id !== d.id).concat([d]);
    } else {
      const ids = r() < 0.8 ? someId() : [someId(), someId()];
      const list = [].concat(ids);
      const expected = survivors.filter((s) => list.includes(s.id)).length;
      assert.equal(living.remove(ids), expected);
      survivors = survivors.filter((s) => !list.includes(s.id));
    }
    if (step % 250 === 249 || step === steps - 1) expectEquivalent(living, survivors, r, options);
  }
  expectEquivalent(living, survivors, r, options);
}

test('a seeded random sequence of adds, loads, upserts and removes answers as the rebuilt store', () => {
  runSequence(7, {});
});

for (const [name, options] of [
  ['an analyzer', { analyzer: 'english' }],
  ['embeddingText: false', { embeddingText: false }],
  ['the int8 scan', { scan: 'int8' }],
]) {
  test(`the random sequence with ${name} answers as the rebuilt store`, () => runSequence(8, options));
}

test('with lists long enough to prune keyword searches, the random sequence answers as the rebuilt store', () => {
  runSequence(9, {}, { ids: 2000, adds: 1500, steps: 1000 });
  runSequence(10, { analyzer: 'english', embeddingText: false, scan: 'int8' }, { ids: 2000, adds: 1500, steps: 1000 });
});

test('get returns the first stored document with an id, has tells whether there is one', () => {
  const store = new VectorStore(2);
  store.addDocument(doc('a', 'first', [1, 0], { n: 1 }));
  store.addDocument(doc('a', 'second', [0, 1]));
  store.addDocument(doc('b', 'other', [1, 1]));
  store.finalize();
  assert.deepEqual(store.get('a'), { id: 'a', text: 'first', metadata_json: '{"embedding":[1,0],"n":1}' });
  assert.equal(store.get('zzz'), null);
  assert.equal(store.has('b'), true);
  assert.equal(store.has('zzz'), false);
  // Every stored document with the id is replaced.
  assert.deepEqual(store.upsert(doc('a', 'third', [3, 4])), { added: 1, replaced: 2 });
  assert.equal(store.get('a').text, 'third');
  assert.equal(store.size(), 2);
  // Scaled to unit length as finalize scales it.
  const [hit] = store.searchVector(new Float32Array([1, 0]), 1, { filter: {} });
  assert.equal(hit.id, 'b');
  const scores = store.searchVector(new Float32Array([1, 0]), 2).map((h) => [h.id, h.score]);
  assert.ok(Math.abs(scores.find(([id]) => id === 'a')[1] - 0.6) < 1e-6);
  assert.equal(store.remove(['a', 'b', 'a']), 2);
  assert.equal(store.size(), 0);
  assert.deepEqual(store.searchBM25('third'), []);
  assert.throws(() => store.get(5), { name: 'TypeError', message: /id must be a string, got the number 5/ });
  assert.throws(() => store.has(), TypeError);
});

test('upsert takes addDocument\'s rules; a bad document in a batch adds none and names its index', () => {
  const store = new VectorStore(2);
  store.addDocument(doc('a', 'kept', [1, 0]));
  store.finalize();
  const cases = [
    [{ id: 1, text: 't', metadata: { embedding: [1, 0] } }, TypeError, /property 'id' must be a string/],
    [{ id: 'x', metadata: { embedding: [1, 0] } }, TypeError, /missing string property 'text'/],
    [{ id: 'x', text: 't', metadata: { embedding: [1, 'no'] } }, TypeError, /'metadata.embedding\[1\]' must be a number/],
    [{ id: 'x', text: 't', metadata: { embedding: [1, Infinity] } }, RangeError, /not finite/],
    [doc('x', 't', [1, 0, 0]), Error, /Embedding dimension mismatch: expected 2, got 3/],
  ];
  for (const [bad, type, message] of cases) {
    assert.throws(() => store.upsert(bad), (e) => e instanceof type && /^Document add error: /.test(e.message) &&
      message.test(e.message));
    assert.throws(() => store.upsert([doc('a', 'new', [0, 1]), doc('y', 'y', [1, 1]), bad]),
      (e) => e instanceof type && e.message.startsWith('Document add error: documents[2]: ') && message.test(e.message));
  }
  assert.equal(store.size(), 1);
  assert.equal(store.get('a').text, 'kept');
  assert.equal(store.has('y'), false);
  assert.deepEqual(store.upsert([]), { added: 0, replaced: 0 });
  assert.throws(() => store.upsert(), TypeError);
  assert.throws(() => store.remove(5), { name: 'TypeError', message: /remove: id must be a string or an array of strings/ });
  assert.throws(() => store.remove(['a', 5]), { name: 'TypeError', message: /remove: ids\[1\] must be a string/ });
  assert.equal(store.size(), 1);
  // addDocument still refuses a finalized store.
  assert.throws(() => store.addDocument(doc('z', 'z', [1, 0])), /Store already finalized/);
});

test('a full store takes replacements but no new documents', () => {
  const store = new VectorStore(1, { capacity: 2 });
  store.addDocument(doc('a', 'x', [1]));
  store.addDocument(doc('b', 'x', [1]));
  store.finalize();
  for (let i = 0; i < 5; i++) assert.deepEqual(store.upsert(doc('a', `v${i}`, [1])), { added: 1, replaced: 1 });
  assert.throws(() => store.upsert(doc('c', 'x', [1])), /Store capacity exceeded/);
  assert.throws(() => store.upsert([doc('a', 'y', [1]), doc('c', 'x', [1])]), /Store capacity exceeded/);
  assert.equal(store.get('a').text, 'v4');
  assert.equal(store.has('c'), false);
});

test('a batch that repeats an id stores it once, counts it once and is checked on what it leaves', () => {
  // [stored before, batch ids, what the upsert answers (or the Error), ids stored after in order]
  const cases = [
    [['s'], ['x', 'x'], { added: 1, replaced: 0 }, ['s', 'x']],
    [['s'], ['s', 's'], { added: 1, replaced: 1 }, ['s']],
    [['s', 't'], ['s', 'x', 's', 't'], { added: 3, replaced: 2 }, ['x', 's', 't']],
    [['s', 's'], ['s', 's', 's'], { added: 1, replaced: 2 }, ['s']],
  ];
  for (const [before, batch, expected, after] of cases) {
    const store = new VectorStore(1, { capacity: 3 });
    for (const id of before) store.addDocument(doc(id, 'old', [1]));
    store.finalize();
    const docs = batch.map((id, i) => doc(id, `v${i}`, [1]));
    assert.deepEqual(store.upsert(docs), expected, JSON.stringify(batch));
    assert.deepEqual(store.searchVector(new Float32Array([1]), 5).map((h) => h.id), after);
    // The last document of an id is the one stored.
    for (const id of new Set(batch)) assert.equal(store.get(id).text, `v${batch.lastIndexOf(id)}`);
  }
  // 99 of 100: [x, x] leaves 100, as two single upserts of x do.
  const store = new VectorStore(1, { capacity: 100 });
  for (let i = 0; i < 99; i++) store.addDocument(doc(`d${i}`, 't', [1]));
  store.finalize();
  assert.deepEqual(store.upsert([doc('x', 'a', [1]), doc('x', 'b', [1])]), { added: 1, replaced: 0 });
  assert.equal(store.size(), 100);
  assert.deepEqual(store.upsert([doc('x', 'c', [1]), doc('d0', 'd', [1]), doc('x', 'e', [1])]), { added: 2, replaced: 2 });
  assert.throws(() => store.upsert([doc('y', 'f', [1]), doc('y', 'g', [1])]), /Store capacity exceeded/);
  assert.equal(store.size(), 100);
  assert.equal(store.get('x').text, 'e');
});

// In a child process, as a batch that writes into freed memory may crash it; under the sanitizers, any
// read or write of memory the store gave back is reported there.
test('batches that cross capacity and compaction at every position complete or are refused whole', () => {
  const body = () => {
    const assert = require('node:assert/strict');
    const C = 12;
    const vec = (i) => [Math.cos(i), Math.sin(i)];
    // Texts of many lengths, so that documents take arena room of their own and room taken ahead.
    const make = (id, v) => ({ id, text: `word ${id} ${'x'.repeat((v * 37) % 300)}`, metadata: { embedding: vec(v), v } });
    // Every batch of up to four elements, each a stored id ('r'), a new one ('n') or the last id again
    // ('s'), and longer ones.
    let kinds = [''];
    const batches = [];
    for (let length = 1; length <= 4; length++) {
      kinds = kinds.flatMap((k) => ['r', 'n', 's'].map((c) => k + c));
      batches.push(...kinds);
    }
    batches.push('rrrrrrrr', 'rnrnrnrn', 'rsrsrsrs', 'rrrrrrrrrrrr', 'srrrrrrrrrrrn', 'nnnnnnnnnnnnn');
    const same = (a, b, what) => {
      assert.equal(a.length, b.length, what);
      a.forEach((h, i) => {
        assert.deepEqual([h.id, h.text, h.metadata_json], [b[i].id, b[i].text, b[i].metadata_json], what);
        assert.ok(Math.abs(h.score - b[i].score) < 1e-6, what);
      });
    };
    let checked = 0;
    const setups = [{}, { scan: 'int8' }, { embeddingText: false, analyzer: 'english' }].flatMap((options) =>
      ['full', 'full with removed', 'one free'].map((fill) => [options, fill]));
    for (const [options, fill] of setups) {
      for (const mode of ['open', 'finalized', 'finalized, results held']) {
        for (const kinds of batches) {
          const what = `${JSON.stringify(options)}, ${fill}, ${mode}, batch ${kinds}`;
          const store = new VectorStore(2, { ...options, capacity: C });
          let model = [];
          for (let i = 0; i < (fill === 'one free' ? C - 1 : C); i++) {
            model.push(make(`d${i}`, i));
            store.addDocument(model[i]);
          }
          if (fill === 'full with removed') {
            assert.equal(store.remove('d3'), 1);
            model = model.filter((d) => d.id !== 'd3');
          }
          if (mode !== 'open') store.finalize();
          const held = mode.includes('held') ? store.searchBM25('word', C) : [];
          const copies = held.map((h) => [h.id, h.text, h.metadata_json].map((s) => Buffer.from(s).toString()));
          let stored = 0;
          let fresh = 0;
          const batch = [];
          for (const [i, k] of [...kinds].entries()) {
            let id;
            if (k === 's' && batch.length) id = batch[batch.length - 1].id;
            else if (k === 'n') id = `n${fresh++}`;
            else id = model[stored++ % model.length].id;
            batch.push(make(id, 100 + i));
          }
          const ids = new Set(batch.map((d) => d.id));
          const replaced = model.filter((d) => ids.has(d.id)).length;
          const leaves = model.length - replaced + ids.size;
          if (leaves > C) {
            assert.throws(() => store.upsert(batch), /Store capacity exceeded/, what);
          } else {
            assert.deepEqual(store.upsert(batch), { added: ids.size, replaced }, what);
            for (const d of batch) model = model.filter((m) => m.id !== d.id).concat([d]);
          }
          assert.equal(store.size(), model.length, what);
          for (const d of model) {
            const got = store.get(d.id);
            assert.deepEqual([got.id, got.text, JSON.parse(got.metadata_json).v], [d.id, d.text, d.metadata.v], what);
          }
          store.finalize();
          const rebuilt = new VectorStore(2, { ...options, capacity: C });
          for (const d of model) rebuilt.addDocument(d);
          rebuilt.finalize();
          for (const v of [0, 5, 103]) {
            const q = new Float32Array(vec(v));
            same(store.searchVector(q, C), rebuilt.searchVector(q, C), what);
            same(store.searchHybrid(q, `word d1 n0 x`, C, 0.5, 0.5), rebuilt.searchHybrid(q, `word d1 n0 x`, C, 0.5, 0.5), what);
          }
          same(store.searchBM25('word', C), rebuilt.searchBM25('word', C), what);
          held.forEach((h, i) => assert.deepEqual([h.id, h.text, h.metadata_json], copies[i], what));
          checked++;
        }
      }
    }
    console.log(JSON.stringify({ checked }));
  };
  const r = runChild(`(${body})();`);
  assert.equal(r.signal, null, r.stderr.slice(-3000));
  assert.equal(r.status, 0, r.stderr.slice(-3000));
  assert.deepEqual(JSON.parse(r.stdout), { checked: 3 * 3 * 3 * 126 });
});

test('result strings stay whole after the documents they came from are removed and memory is compacted', () => {
  const store = new VectorStore(2);
  const docs = Array.from({ length: 300 }, (_, i) => doc(`id${i}`, `text number ${i} `.repeat(5), [1, i / 300]));
  for (const d of docs) store.addDocument(d);
  store.finalize();
  const held = store.searchBM25('number', 300);
  const copies = held.map((h) => [h.id, h.text, h.metadata_json]);
  // Removing most documents compacts the store several times over.
  for (let i = 0; i < 290; i++) store.remove(`id${i}`);
  for (let i = 0; i < 200; i++) store.upsert(doc(`new${i}`, `fresh ${i}`, [0, 1]));
  if (global.gc) global.gc();
  held.forEach((h, i) => assert.deepEqual([h.id, h.text, h.metadata_json], copies[i]));
  assert.equal(store.searchBM25('number').length, 10);
  assert.equal(store.searchBM25('fresh').length, 200);
});

test('the LangChain-style flow: add, search, add again, remove, search', () => {
  const store = new VectorStore(3);
  store.upsert([doc('1', 'cats purr', [1, 0, 0]), doc('2', 'dogs bark', [0, 1, 0])]);
  store.finalize();
  assert.deepEqual(store.search(new Float32Array([1, 0, 0]), 1).map((h) => h.id), ['1']);
  store.upsert(doc('3', 'cats sleep', [0.9, 0.1, 0]));
  assert.deepEqual(store.searchBM25('cats').map((h) => h.id).sort(), ['1', '3']);
  assert.equal(store.remove('1'), 1);
  assert.deepEqual(store.search(new Float32Array([1, 0, 0]), 1).map((h) => h.id), ['3']);
});

test('while a load runs, upsert, remove, get and has throw; afterwards they work', async () => {
  const dir = fixtureDir(Object.fromEntries(Array.from({ length: 20 }, (_, f) =>
    [`f${f}.json`, Array.from({ length: 50 }, (_, i) => doc(`f${f}-${i}`, 'loaded text', [1, 0]))])));
  try {
    const store = new VectorStore(2);
    const loading = store.loadDirAsync(dir);
    for (const f of [() => store.upsert(doc('x', 'x', [1, 0])), () => store.remove('x'), () => store.get('x'),
      () => store.has('x')]) {
      assert.throws(f, /A load is in progress on this store/);
    }
    assert.equal((await loading).documents, 1000);
    assert.deepEqual(store.upsert(doc('f0-0', 'again', [0, 1])), { added: 1, replaced: 1 });
    assert.equal(store.remove('f1-1'), 1);
    assert.equal(store.get('f0-0').text, 'again');
    assert.equal(store.size(), 999);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a large batch, its documents copied and indexed on the store\'s threads, stores what one thread stores', () => {
  // Past a few MiB of bytes and rows a batch is copied and indexed on several threads: every mode, replacements,
  // an analyzer, ids repeated inside the batch, and a batch at the capacity that compacts first.
  const dim = 256;
  for (const options of [{}, { embeddingText: false }, { scan: 'int8' }, { analyzer: 'english' }, { capacity: 4500 }]) {
    const r = rng(31);
    const vector = () => Array.from({ length: dim }, () => r() * 2 - 1);
    const first = Array.from({ length: 3000 }, (_, i) => doc(`d${i}`, `${WORDS[i % WORDS.length]} item ${i}`, vector(), { g: i % 3 }));
    const second = Array.from({ length: 3000 }, (_, i) => doc(`d${(i * 7) % 3400}`, `${WORDS[(i * 3) % WORDS.length]} again ${i}`, vector(), { g: i % 5 }));
    const stores = [1, 6].map((threads) => {
      const s = new VectorStore(dim, { log: false, threads, ...options });
      s.finalize();
      assert.deepEqual(s.upsert(first), { added: 3000, replaced: 0 });
      s.remove(['d5', 'd6']);
      s.upsert(second);
      return s;
    });
    const q = new Float32Array(vector());
    const answers = (s) => JSON.stringify([s.size(), s.searchVector(q, 20), s.searchBM25('river again', 20),
      s.searchHybrid(q, 'stone item', 10), [...s.documents()]]);
    assert.equal(answers(stores[1]), answers(stores[0]), JSON.stringify(options));
  }
});
