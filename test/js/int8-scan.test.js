'use strict';
// The int8 scan ({ scan: 'int8' }) against the float32 scan on the same documents: every search,
// batch and filter answers the same ids in the same order with the same scores.
const test = require('node:test');
const assert = require('node:assert/strict');
const { VectorStore, doc, fixtureDir, rng } = require('./helpers');

const DIM = 48;

function gaussian(r) {
  return Math.sqrt(-2 * Math.log(1 - r())) * Math.cos(2 * Math.PI * r());
}

// Documents of one kind: spread out, clustered around a few topics, runs of copies, or one
// direction nudged in its last bits (scores that tie or differ by an ulp).
function documents(kind, n, seed) {
  const r = rng(seed);
  const centres = Array.from({ length: 6 }, () => Array.from({ length: DIM }, () => gaussian(r)));
  const base = Array.from({ length: DIM }, () => gaussian(r));
  const out = [];
  for (let i = 0; i < n; i++) {
    const topic = Math.floor(r() * 6);
    let e = Array.from({ length: DIM }, () => gaussian(r));
    if (kind === 'clustered') e = centres[topic].map((x, j) => x + 0.05 * e[j]);
    if (kind === 'duplicated' && i % 5 !== 0) e = out[i - (i % 5)].metadata.embedding;
    if (kind === 'near ties') {
      e = base.map((x) => Math.fround(x));
      const j = Math.floor(r() * DIM);
      e[j] = e[j] * (1 + (r() < 0.5 ? -1 : 1) * 2 ** -23);
    }
    out.push(doc(`${kind}-${i}`, i % 3 ? 'river stone' : 'stone data', e, { topic }));
  }
  return out;
}

function pair(docs, options = {}) {
  const plain = new VectorStore(DIM, options);
  const int8 = new VectorStore(DIM, { ...options, scan: 'int8' });
  for (const d of docs) {
    plain.addDocument(d);
    int8.addDocument(d);
  }
  plain.finalize();
  int8.finalize();
  return { plain, int8 };
}

const answer = (hits) => hits.map((h) => [h.id, h.score]);

for (const kind of ['random', 'clustered', 'duplicated', 'near ties']) {
  test(`${kind} documents: the int8 scan answers as the float32 scan`, () => {
    const docs = documents(kind, 2500, 7);
    const { plain, int8 } = pair(docs, { threads: 4 });
    const r = rng(99);
    const queries = [];
    for (let q = 0; q < 16; q++) {
      let v = Array.from({ length: DIM }, () => gaussian(r));
      if (q % 2 === 1) v = docs[Math.floor(r() * docs.length)].metadata.embedding;
      queries.push(Float32Array.from(v));
    }
    for (const q of queries) {
      for (const k of [1, 10, 200]) {
        assert.deepEqual(answer(int8.searchVector(q, k)), answer(plain.searchVector(q, k)), `k ${k}`);
        assert.deepEqual(answer(int8.searchVector(q, k, false)), answer(plain.searchVector(q, k, false)));
        const filter = { filter: { topic: { $in: [1, 4] } } };
        assert.deepEqual(answer(int8.searchVector(q, k, filter)), answer(plain.searchVector(q, k, filter)));
        assert.deepEqual(answer(int8.search(q, k)), answer(plain.search(q, k)));
        assert.deepEqual(answer(int8.searchHybrid(q, 'stone data', k)), answer(plain.searchHybrid(q, 'stone data', k)));
      }
    }
    for (const options of [undefined, { filter: { topic: 2 } }, { normalize: false }]) {
      for (const batch of [queries.slice(0, 3), queries]) {
        const got = int8.searchVectorBatch(batch, 10, options).map(answer);
        assert.deepEqual(got, plain.searchVectorBatch(batch, 10, options).map(answer));
      }
    }
    const stats = int8.scanStats();
    assert.equal(stats.scan, 'int8');
    assert.ok(stats.rescored > 0 && stats.rescored <= stats.rows, JSON.stringify(stats));
    assert.deepEqual(plain.scanStats(), { scan: 'float32', rows: 0, rescored: 0 });
  });
}

test('a loaded int8 store answers as a loaded float32 store', () => {
  const docs = documents('clustered', 3000, 3);
  const dir = fixtureDir({ 'a.json': docs.slice(0, 1700), 'b.json': docs.slice(1700) });
  try {
    // One thread each, so that both stores give the documents the same slots (ties go to the lower).
    const plain = new VectorStore(DIM, { threads: 1 });
    const int8 = new VectorStore(DIM, { scan: 'int8', threads: 1 });
    plain.loadDir(dir);
    int8.loadDir(dir);
    const q = Float32Array.from(docs[17].metadata.embedding);
    assert.deepEqual(answer(int8.searchVector(q, 25)), answer(plain.searchVector(q, 25)));
    // Most rows are ruled out by their codes.
    assert.ok(int8.scanStats().rescored < 1500, JSON.stringify(int8.scanStats()));
  } finally {
    require('fs').rmSync(dir, { recursive: true });
  }
});

test('scan is float32 or int8', () => {
  assert.equal(new VectorStore(4, { scan: 'float32' }).scanStats().scan, 'float32');
  for (const [scan, got] of [['int4', "'int4'"], [8, 'the number 8'], [null, 'null']]) {
    assert.throws(() => new VectorStore(4, { scan }), {
      name: 'TypeError',
      message: `options.scan must be 'float32' or 'int8', got ${got}`,
    });
  }
});
