'use strict';
// Every kind of store saves and opens: without its embedding text (the rows'
// original values exactly), with the int8 scan (its copy read, not rebuilt),
// with an analyzer, any capacity and threads. The opened store answers every
// search, get and walk as the saved one did, byte for byte, and lives on alike.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { VectorStore, doc, rng, tmpDir } = require('./helpers');

const WORDS = ['river', 'stone', 'Cat', 'dogs', 'light', 'dark', 'the', 'running', 'é', 'naïve'];
const DIM = 7;

function withDir(body) {
  const dir = tmpDir('hybridstore-modes-');
  return Promise.resolve()
    .then(() => body(dir))
    .finally(() => fs.rmSync(dir, { recursive: true, force: true }));
}

// Values that test the recovery of original rows: zeros, values that scale
// into subnormals (rows kept whole), large ones, long decimals.
function vector(r) {
  const kind = r();
  return Array.from({ length: DIM }, (_, j) => {
    if (kind < 0.05) return 0;
    if (kind < 0.12) return j === 0 ? 1000 + r() : (r() * 2 - 1) * 1e-43;
    if (kind < 0.2) return (r() * 2 - 1) * 1e6;
    return r() * 2 - 1;
  });
}

function document(r, id) {
  const text = Array.from({ length: Math.floor(r() * 6) }, () => WORDS[Math.floor(r() * WORDS.length)]).join(' ');
  const g = Math.floor(r() * 4);
  // The embedding first, last or between other members, as JSON.stringify writes them.
  const extra = r() < 0.5 ? { g, tag: 'a"\u2028é', nested: { a: [1, 2.5] } } : { g };
  const d = doc(id, text, vector(r), extra);
  if (r() < 0.3) d.metadata = { g, ...d.metadata };
  return d;
}

// A seeded stream of changes: upserts one by one and in batches (ids
// repeated), removals by id and by filter.
function change(store, r, step) {
  const id = () => `d${Math.floor(r() * 60)}`;
  const p = r();
  if (p < 0.45) store.upsert(document(r, id()));
  else if (p < 0.6) store.upsert([document(r, id()), document(r, id()), document(r, `n${step}`)]);
  else if (p < 0.85) store.remove(id());
  else if (p < 0.9) store.remove({ filter: { g: Math.floor(r() * 4) } });
  else store.remove([id(), id()]);
}

function living(seed, options) {
  const r = rng(seed);
  const store = new VectorStore(DIM, { log: false, ...options });
  for (let i = 0; i < 80; i++) store.addDocument(document(r, `d${i % 55}`));
  store.finalize();
  for (let step = 0; step < 60; step++) change(store, r, step);
  store.setBM25Parameters(1.3, 0.55, 0.4);
  return store;
}

// Everything a caller can read, as text to compare byte for byte.
function everything(store) {
  const r = rng(5);
  const out = [store.size(), store.stats().documents];
  for (let i = 0; i < 3; i++) {
    const q = new Float32Array(vector(r));
    if (q.every((x) => x === 0)) q[0] = 1;
    const text = `${WORDS[i]} ${WORDS[i + 4]} ${WORDS[i + 7]}`;
    out.push(store.searchVector(q, 12), store.searchVector(q, 6, { embedding: false }),
      store.searchVector(q, 5, { filter: { g: { $in: [0, 2] } } }), store.searchVector(q, 5, false),
      store.searchBM25(text), store.searchBM25(text, 4, { embedding: false, terms: true }),
      store.searchHybrid(q, text, 9, 0.3, 0.7), store.searchHybrid(q, text, 5, { fusion: { method: 'linear', normalize: 'zscore' }, explain: true, embedding: false }),
      store.search(q, 6, text), store.searchVectorBatch([q, q.map((x) => -x)], 4),
      store.searchVectorBatch([q], 3, { embedding: false }));
  }
  for (let i = 0; i < 60; i++) out.push(store.get(`d${i}`));
  out.push([...store.documents()], [...store.documents({ embedding: false })],
    [...store.documents({ filter: { g: 1 } })]);
  return JSON.stringify(out);
}

const COMBINATIONS = [];
for (const embeddingText of [true, false]) {
  for (const scan of ['float32', 'int8']) {
    for (const analyzer of [undefined, 'english']) {
      const i = COMBINATIONS.length;
      COMBINATIONS.push({
        embeddingText, scan, ...(analyzer ? { analyzer } : {}),
        capacity: i % 2 ? 400 : 5000, threads: 1 + (i % 3),
      });
    }
  }
}

test('a store in every combination of options saves and opens to answer every search as it did', () =>
  withDir(async (dir) => {
    for (const [i, options] of COMBINATIONS.entries()) {
      const label = JSON.stringify(options);
      const store = living(100 + i, options);
      const expected = everything(store);
      const file = path.join(dir, `s${i}.snap`);
      if (i % 2) await store.saveAsync(file);
      else store.save(file);
      // Only a store that needs no more than format 2 holds is written in it.
      const version = fs.readFileSync(file).readUInt32LE(8);
      assert.equal(version, options.embeddingText && options.scan === 'float32' ? 2 : 3, label);
      const opened = i % 3 ? await VectorStore.openAsync(file, { scan: options.scan, threads: 2 })
        : VectorStore.open(file, { scan: options.scan });
      assert.equal(opened.scanStats().scan, options.scan, label);
      assert.equal(opened.stats().bytes.embeddings, store.stats().bytes.embeddings, label);
      assert.equal(everything(opened), expected, label);
      assert.equal(opened.stats().terms, store.stats().terms, label);
      // The other scan, and the saved options repeated, answer alike.
      const other = options.scan === 'int8' ? 'float32' : 'int8';
      assert.equal(everything(VectorStore.open(file, { scan: other })), expected, label);
      const repeated = { scan: options.scan, embeddingText: options.embeddingText, capacity: options.capacity };
      if (options.analyzer) repeated.analyzer = options.analyzer;
      assert.equal(everything(VectorStore.open(file, repeated)), expected, label);
      // Mapped, its document bytes read in place (the rows fit no whole chunk), alike.
      assert.equal(everything(VectorStore.open(file, { ...repeated, map: true })), expected, label);
      // Both live on alike, through compaction and another round trip.
      const r1 = rng(7 + i), r2 = rng(7 + i);
      for (let step = 0; step < 40; step++) {
        change(store, r1, 1000 + step);
        change(opened, r2, 1000 + step);
      }
      assert.equal(everything(opened), everything(store), label);
      opened.save(file);
      assert.equal(everything(await VectorStore.openAsync(file, { scan: options.scan })), everything(store), label);
    }
    assert.deepEqual(fs.readdirSync(dir).sort(), COMBINATIONS.map((_, i) => `s${i}.snap`).sort());
  }));

test('a store without its embedding text gives back each original value exactly', () => withDir((dir) => {
  // Values a scaled row cannot lead back to by one float's step, and some it can.
  const rows = [[1e-45, 3e-38, -2e-45, 0, 0, 0, 7e-45], [0.1, 0.2, 0.3, 1e30, -1e-30, 5, 6],
    [0, 0, 0, 0, 0, 0, 0], [1e-39, 0, 0, 0, 0, 0, 0], [16777217, 1, 2, 3, 4, 5, 6.000001]];
  for (const scan of ['float32', 'int8']) {
    const store = new VectorStore(DIM, { embeddingText: false, scan });
    rows.forEach((v, i) => store.addDocument(doc(`r${i}`, 'river', v, { i })));
    store.finalize();
    store.upsert(doc('late', 'stone', [2e-44, 3e-38, 0, 0, 0, 0, 1e-45]));
    const file = path.join(dir, `${scan}.snap`);
    store.save(file);
    const opened = VectorStore.open(file, { scan });
    for (const [i, v] of rows.entries()) {
      const back = JSON.parse(opened.get(`r${i}`).metadata_json).embedding;
      assert.deepEqual(new Float32Array(back), new Float32Array(v), `row ${i}`);
      assert.equal(opened.get(`r${i}`).metadata_json, store.get(`r${i}`).metadata_json);
    }
    assert.deepEqual(new Float32Array(JSON.parse(opened.get('late').metadata_json).embedding),
      new Float32Array([2e-44, 3e-38, 0, 0, 0, 0, 1e-45]));
    assert.equal(everything(opened), everything(store));
  }
}));

test('open takes embeddingText only as the snapshot was saved', () => withDir(async (dir) => {
  const lean = path.join(dir, 'lean.snap'), kept = path.join(dir, 'kept.snap');
  living(1, { embeddingText: false }).save(lean);
  living(2, {}).save(kept);
  assert.equal(VectorStore.open(lean).get('d1') !== undefined, true);
  assert.equal(everything(VectorStore.open(lean, { embeddingText: false })), everything(VectorStore.open(lean)));
  const refusal = (file, saved) => (e) => e instanceof Error && e.code === 'HYBRIDSTORE_OPEN_FAILED' &&
    e.message === `Cannot open snapshot '${file}': its store was saved with embeddingText: ${saved}, ` +
      'not the option given; leave the option out to use the saved one';
  assert.throws(() => VectorStore.open(lean, { embeddingText: true }), refusal(lean, false));
  assert.throws(() => VectorStore.open(kept, { embeddingText: false }), refusal(kept, true));
  await assert.rejects(VectorStore.openAsync(kept, { embeddingText: false }), refusal(kept, true));
  assert.throws(() => VectorStore.open(kept, { embeddingText: 'no' }), TypeError);
}));

// The store test/js/fixtures/format2.snap holds, as the format 2 code wrote it
// (before format 3): documents added, finalized, an upsert, a removal, BM25 parameters.
function fixtureStore() {
  const store = new VectorStore(3, { capacity: 50, analyzer: 'english' });
  const docs = [
    ['a', 'Rivers run through stone', [1, 2, 3], { g: 1, tag: 'é"x' }],
    ['b', 'the dark light', [0, 1, 0], { g: 2, tags: [1, 2] }],
    ['c', 'running dogs', [0.5, -0.25, 1e-3], {}],
    ['zero', 'stone', [0, 0, 0], { g: 1 }],
    ['a', 'a second a', [3, 2, 1], { g: 3 }],
  ];
  for (const [id, text, embedding, extra] of docs) store.addDocument({ id, text, metadata: { ...extra, embedding } });
  store.finalize();
  store.upsert({ id: 'late', text: 'dogs in the river', metadata: { embedding: [-1, 2, 0.125], g: 2 } });
  store.remove('b');
  store.setBM25Parameters(1.1, 0.6, 0.3);
  return store;
}

test('a format 2 file opens as it did, and a store that needs no more is still written in format 2', () =>
  withDir(async (dir) => {
    const fixture = path.join(__dirname, 'fixtures', 'format2.snap');
    const old = fs.readFileSync(fixture);
    assert.equal(old.readUInt32LE(8), 2);
    const store = fixtureStore();
    const query = (s) => JSON.stringify([s.size(), s.searchVector([1, 0, 0], 5), s.searchBM25('river dogs'),
      s.searchHybrid([0, 1, 1], 'stone', 4), s.get('a'), s.get('b'), [...s.documents({ embedding: false })],
      s.searchVector([1, 1, 1], 3, { filter: { g: 2 } })]);
    for (const options of [{}, { scan: 'int8' }, { capacity: 10, threads: 1 }, { map: true, verify: true }]) {
      assert.equal(query(VectorStore.open(fixture, options)), query(store));
      assert.equal(query(await VectorStore.openAsync(fixture, options)), query(store));
    }
    // Written today: format 2 again, its header and section lengths those of the old file.
    const file = path.join(dir, 'again.snap');
    store.save(file);
    const now = fs.readFileSync(file);
    assert.equal(now.length, old.length);
    assert.deepEqual(now.subarray(0, 124), old.subarray(0, 124));
    for (let i = 0; i < 8; i++) {
      const e = 128 + 32 * i;
      assert.deepEqual(now.subarray(e, e + 24), old.subarray(e, e + 24), `section ${i + 1}`);
    }
  }));

test('a durable store in every mode replays and checkpoints to the store its changes made', () => withDir((dir) => {
  for (const [i, options] of COMBINATIONS.entries()) {
    const label = JSON.stringify(options);
    const file = path.join(dir, `durable${i}.snap`);
    const { capacity, ...made } = options;
    const reference = new VectorStore(DIM, { log: false, ...options });
    reference.finalize();
    let durable = VectorStore.open(file, { journal: true, dimension: DIM, log: false, ...options });
    const r1 = rng(300 + i), r2 = rng(300 + i);
    for (let step = 0; step < 80; step++) {
      change(reference, r1, step);
      change(durable, r2, step);
      if (step === 30) durable.checkpoint();
      // Reopened from its snapshot and journal (replayed), as after a crash.
      if (step === 50 || step === 79) {
        durable.close();
        durable = VectorStore.open(file, { journal: true, log: false, ...made, scan: options.scan });
        assert.equal(everything(durable), everything(reference), `${label} at ${step}`);
      }
    }
    durable.checkpoint();
    durable.close();
    assert.equal(fs.readFileSync(file).readUInt32LE(8), options.embeddingText && options.scan === 'float32' ? 2 : 3);
    assert.equal(everything(VectorStore.open(file, { scan: options.scan })), everything(reference), label);
  }
}));
