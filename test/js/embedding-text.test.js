'use strict';
// Stores that keep the embedding once ({ embeddingText: false }) against ones
// that keep its text, and results without the embedding ({ embedding: false }).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { VectorStore, fixtureDir, rng } = require('./helpers');

const DIM = 8;

// A shortest decimal whose float32 is x (of two, either may be written).
function shortest(x) {
  for (let digits = 1; digits <= 9; digits++) {
    const t = Number(x.toPrecision(digits));
    if (Math.fround(t) === x) return t;
  }
  return x;
}

// Files as exporters write them: full-precision values, the embedding at
// different places among other members, some non-ASCII text.
function corpus() {
  const r = rng(5);
  const docs = [];
  for (let i = 0; i < 300; i++) {
    const embedding = Array.from({ length: DIM }, () => (r() - 0.5) * (i % 5 === 0 ? 1e6 : 1));
    const before = i % 3 === 0 ? { title: `Tïtle ${i}` } : {};
    const after = i % 2 === 0 ? { tags: ['a', 'b'], n: i } : {};
    docs.push({ id: `d${i}`, text: `river stone ${i % 7 ? 'data' : 'the'} ${i}`, metadata: { ...before, embedding, ...after } });
  }
  return docs;
}

function stores(dir) {
  // One thread each, so that both give the files the same slots.
  const kept = new VectorStore(DIM, { threads: 1 });
  const floats = new VectorStore(DIM, { embeddingText: false, threads: 1 });
  kept.loadDir(dir);
  floats.loadDir(dir);
  return { kept, floats };
}

const searches = (q) => [
  (s, o) => s.searchVector(q, 20, o),
  (s, o) => s.searchBM25('river data', 20, o),
  (s, o) => s.searchBM25('stone', o),
  (s, o) => s.searchHybrid(q, 'the stone', 20, 0.5, 0.5, o),
  (s, o) => s.search(q, 20, 'data', o),
  (s, o) => s.searchVectorBatch([q, q.map((x) => -x)], 5, o).flat(),
];

test('without the text, metadata_json parses to the document metadata with float32 values', () => {
  const docs = corpus();
  const dir = fixtureDir({ 'a.json': docs.slice(0, 150), 'b.json': docs.slice(150) });
  try {
    const { kept, floats } = stores(dir);
    const byId = new Map(docs.map((d) => [d.id, d.metadata]));
    const q = new Float32Array(DIM).fill(0.3);
    for (const search of searches(q)) {
      const a = search(kept);
      const b = search(floats);
      assert.deepEqual(b.map((h) => [h.id, h.score, h.text]), a.map((h) => [h.id, h.score, h.text]));
      for (const h of b) {
        const want = byId.get(h.id);
        const got = JSON.parse(h.metadata_json);
        assert.deepEqual(Object.keys(got), Object.keys(want));
        assert.deepEqual({ ...got, embedding: null }, { ...want, embedding: null });
        // The shortest text that reads back to each float32 value.
        assert.deepEqual(got.embedding.map(Math.fround), want.embedding.map(Math.fround));
        const shortestText = JSON.stringify(Array.from(new Float32Array(want.embedding), shortest));
        assert.equal(JSON.stringify(got.embedding).length, shortestText.length);
        // The text mode gives the file's bytes.
        assert.equal(a.find((x) => x.id === h.id).metadata_json, JSON.stringify(want));
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true });
  }
});

test('embedding: false leaves the member out in either mode, on every search', () => {
  const docs = corpus();
  const dir = fixtureDir({ 'a.json': docs });
  try {
    const { kept, floats } = stores(dir);
    const byId = new Map(docs.map((d) => [d.id, d.metadata]));
    const q = new Float32Array(DIM).fill(-0.2);
    for (const search of searches(q)) {
      for (const store of [kept, floats]) {
        const hits = search(store, { embedding: false });
        assert.ok(hits.length > 0);
        for (const h of hits) {
          const { embedding, ...rest } = byId.get(h.id);
          assert.equal(h.metadata_json, JSON.stringify(rest));
        }
        assert.deepEqual(hits.map((h) => h.id), search(store, { embedding: true }).map((h) => h.id));
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true });
  }
});

test('Promise searches take the option too', async () => {
  const docs = corpus();
  const dir = fixtureDir({ 'a.json': docs });
  try {
    const { kept, floats } = stores(dir);
    const q = new Float32Array(DIM).fill(0.1);
    for (const store of [kept, floats]) {
      for (const embedding of [true, false]) {
        const o = { embedding };
        assert.deepEqual(await store.searchBM25Async('river data', 7, o), store.searchBM25('river data', 7, o));
        assert.deepEqual(await store.searchVectorAsync(q, 7, o), store.searchVector(q, 7, o));
        assert.deepEqual(await store.searchVectorBatchAsync([q], 3, o), store.searchVectorBatch([q], 3, o));
        assert.deepEqual(await store.searchHybridAsync(q, 'stone', 7, o), store.searchHybrid(q, 'stone', 7, o));
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true });
  }
});

test('addDocument and filters work alike in both modes; the options are checked', () => {
  const results = [true, false].map((embeddingText) => {
    const s = new VectorStore(2, { embeddingText });
    s.addDocument({ id: 'a', text: 'x', metadata: { embedding: [0.1, 3], k: 'y' } });
    s.addDocument({ id: 'b', text: 'x', metadata: { k: 'z', embedding: new Float32Array([1e-3, 2]) } });
    s.finalize();
    return s.searchVector([1, 1], 2, { filter: { k: 'z' } }).concat(s.searchBM25('x', { embedding: false }));
  });
  assert.deepEqual(results[1], results[0]);
  assert.equal(results[0][0].metadata_json, '{"embedding":[0.001,2],"k":"z"}');
  assert.throws(() => new VectorStore(2, { embeddingText: 'no' }), {
    name: 'TypeError',
    message: 'options.embeddingText must be a boolean, got a string',
  });
  const s = new VectorStore(2);
  assert.throws(() => s.searchBM25('x', { embedding: 1 }), { name: 'TypeError', message: 'options.embedding must be a boolean' });
});

test('get returns the metadata_json a search result carries, in every mode, open, finalized, living and int8', () => {
  const docs = corpus().slice(0, 60);
  for (const options of [{}, { embeddingText: false }, { embeddingText: false, scan: 'int8' }, { scan: 'int8' }]) {
    const what = JSON.stringify(options);
    const store = new VectorStore(DIM, { ...options, threads: 1 });
    for (const d of docs.slice(0, 40)) store.addDocument(d);
    // Before finalize the stored values are the given ones, as a result would write them.
    const given = JSON.parse(store.get('d3').metadata_json);
    assert.deepEqual(given.embedding.map(Math.fround), docs[3].metadata.embedding.map(Math.fround), what);
    store.finalize();
    // Upserts into the finalized store, then enough removals to compact it.
    store.upsert(docs.slice(40));
    for (let i = 0; i < 20; i++) store.remove(`d${i}`);
    const results = store.searchVector(docs[0].metadata.embedding, 100);
    assert.equal(results.length, 40, what);
    for (const r of results) assert.equal(store.get(r.id).metadata_json, r.metadata_json, `${what} ${r.id}`);
    assert.equal(store.get('d3'), null, what);
  }
});
