'use strict';
// The constructor's options (capacity, threads) and values at the edge of the float range.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { VectorStore, runChild, doc, fixtureDir, SANITIZED } = require('./helpers');

test('capacity is the constructor option, for addDocument and for loads', () => {
  const store = new VectorStore(2, { capacity: 3 });
  for (let i = 0; i < 3; i++) store.addDocument(doc(`d${i}`, 'river stone', [1, i]));
  assert.throws(() => store.addDocument(doc('over', 'new word', [1, 0])), {
    message: 'Document add error: Store capacity exceeded',
  });
  assert.equal(store.size(), 3);
  store.finalize();
  assert.equal(store.searchVector(new Float32Array([1, 0]), 10).length, 3);
  assert.deepEqual(store.searchBM25('new'), []);

  const docs = Array.from({ length: 25 }, (_, i) => doc(`f${i}`, 'text', [1, 0]));
  const dir = fixtureDir({ 'a.json': docs.slice(0, 12), 'b.json': docs.slice(12) });
  const r = runChild(`
    const s = new VectorStore(2, { capacity: 20, threads: 2 });
    s.loadDir(${JSON.stringify(dir)});
    console.log(JSON.stringify({ size: s.size(), finalized: s.isFinalized() }));
  `);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { size: 20, finalized: true });
  const refused = r.stderr.split('\n').filter((line) => line.includes('Store capacity exceeded'));
  assert.equal(refused.length, 5, r.stderr);
  require('fs').rmSync(dir, { recursive: true });
});

test('results do not depend on the number of threads', () => {
  const results = [1, 2, 7].map((threads) => {
    const store = new VectorStore(4, { threads });
    for (let i = 0; i < 3000; i++) {
      store.addDocument(doc(`d${i}`, i % 3 ? 'the river and the stone' : 'data of the river', [Math.sin(i), Math.cos(i), i % 7, 1]));
    }
    store.finalize();
    const q = new Float32Array([0.3, 0.2, 0.9, 0.1]);
    return JSON.stringify([store.searchVector(q, 20), store.searchBM25('the data of', 20), store.searchHybrid(q, 'river and stone', 20)]);
  });
  assert.equal(results[1], results[0]);
  assert.equal(results[2], results[0]);
});

test('an embedding value beyond the float range refuses the document', () => {
  const store = new VectorStore(2);
  const r = runChild(`
    const s = new VectorStore(2);
    try { s.addDocument({ id: 'a', text: 't', metadata: { embedding: [1, 1e39] } }); } catch (e) { console.log(e.message); }
    console.log(s.size());
  `);
  assert.equal(r.status, 0, r.stderr);
  // addDocument names the value itself (a RangeError), before the document is composed.
  assert.equal(r.stdout, "Document add error: 'metadata.embedding[1]' is not finite as a float32: 1e+39\n0\n");
  assert.equal(r.stderr, '');
  // Loaded, it is one refused document among good ones, which all rank as they should.
  const dir = fixtureDir({
    'x.json': '[{"id":"bad","text":"t","metadata":{"embedding":[1e39,0]}},' +
      '{"id":"good","text":"t","metadata":{"embedding":[1,0]}},{"id":"other","text":"t","metadata":{"embedding":[0,1]}}]',
  });
  const l = runChild(`
    const s = new VectorStore(2, { threads: 4 });
    s.loadDirMMap(${JSON.stringify(dir)});
    console.log(JSON.stringify(s.searchVector(new Float32Array([1, 0]), 1).map((h) => h.id)));
  `);
  assert.equal(l.status, 0, l.stderr);
  assert.equal(l.stdout, '["good"]\n');
  assert.match(l.stderr, /^Error adding document from .*x\.json \[0\]: Embedding value 0 is outside the range of a 32-bit float$/m);
  require('fs').rmSync(dir, { recursive: true });
  assert.equal(store.size(), 0);
});

test('huge components are scaled without overflow, in documents and queries', () => {
  const store = new VectorStore(2);
  store.addDocument(doc('x', 't', [1e20, 0]));
  store.addDocument(doc('y', 't', [0, 3]));
  store.finalize();
  assert.deepEqual(store.searchVector(new Float32Array([1, 0]), 1).map((h) => [h.id, h.score]), [['x', 1]]);
  assert.deepEqual(store.searchVector(new Float32Array([0, 1e20]), 1).map((h) => [h.id, h.score]), [['y', 1]]);
});

// Resident memory of empty stores: a store maps nothing until documents come.
test('empty stores cost almost no memory', { skip: SANITIZED && 'sanitizer allocators hold memory of their own' }, () => {
  const r = runChild(`
    global.gc();
    const before = process.memoryUsage().rss;
    const one = new VectorStore(384);
    const afterOne = process.memoryUsage().rss;
    const kept = [one];
    for (let i = 0; i < 50; i++) kept.push(new VectorStore(384));
    const after = process.memoryUsage().rss;
    console.log(JSON.stringify({ one: afterOne - before, all: after - before, n: kept.length }));
  `, { nodeArgs: ['--expose-gc'] });
  assert.equal(r.status, 0, r.stderr);
  const { one, all, n } = JSON.parse(r.stdout);
  const MiB = 2 ** 20;
  assert.equal(n, 51);
  assert.ok(one <= 8 * MiB, `one empty store: ${(one / MiB).toFixed(1)} MiB`);
  assert.ok(all <= 100 * MiB, `51 empty stores: ${(all / MiB).toFixed(1)} MiB`);
});
