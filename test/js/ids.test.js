'use strict';
// Ids are JavaScript strings, compared as such: two ids are the same id only
// when they are the same string, lone surrogates and U+FFFD included, on every
// way in (addDocument, upsert, loaded files as JSON.parse reads them) and out
// (get, has, remove, results, snapshots).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { VectorStore, doc, rng, fixtureDir, tmpDir } = require('./helpers');

// Pieces that UTF-8 alone cannot tell apart: lone surrogates of either half,
// the replacement character, a pair, and a pair written the wrong way round.
const PIECES = ['\uD83D', '\uDE00', '\uFFFD', '\uD83D\uDE00', '\uDE00\uD83D', '\uDBFF', '\uDC00', 'a', 'é', ''];
const ID_COUNT = 60;

function someIds(seed) {
  const r = rng(seed);
  const ids = new Set();
  while (ids.size < ID_COUNT) {
    const parts = Array.from({ length: 1 + Math.floor(r() * 3) }, () => PIECES[Math.floor(r() * PIECES.length)]);
    ids.add(`k${parts.join('')}`);
  }
  return [...ids];
}

const sortedIds = (list) => list.map((x) => x).sort();
const everything = (store) => store.searchVector(new Float32Array([1, 1]), 10 * ID_COUNT).map((h) => h.id);

// Every id the model holds is found as itself, with its own text; no other is.
function expectIds(store, model, strangers, what) {
  assert.equal(store.size(), model.size, `${what}: size`);
  assert.deepEqual(sortedIds(everything(store)), sortedIds([...model.keys()]), `${what}: result ids`);
  for (const [id, text] of model) {
    assert.equal(store.has(id), true, `${what}: has ${JSON.stringify(id)}`);
    const got = store.get(id);
    assert.equal(got.id, id, `${what}: get(${JSON.stringify(id)}).id`);
    assert.equal(got.text, text, `${what}: get(${JSON.stringify(id)}).text`);
  }
  for (const id of strangers) {
    if (model.has(id)) continue;
    assert.equal(store.has(id), false, `${what}: has ${JSON.stringify(id)}, never stored`);
    assert.equal(store.get(id), null, `${what}: get ${JSON.stringify(id)}, never stored`);
  }
}

test('a seeded sequence of upserts and removes over confusable ids answers as a Map of them does', async () => {
  for (const seed of [1, 2, 3]) {
    const r = rng(seed * 101);
    const ids = someIds(seed);
    const strangers = someIds(seed + 1000);
    const pick = () => ids[Math.floor(r() * ids.length)];
    const store = new VectorStore(2, { capacity: 1000 });
    const model = new Map();
    // Half added before finalize, the rest as the sequence goes.
    for (const id of ids.slice(0, ID_COUNT / 2)) {
      store.addDocument(doc(id, `first ${model.size}`, [1, r()]));
      model.set(id, `first ${model.size}`);
    }
    store.finalize();
    for (let step = 0; step < 400; step++) {
      const id = pick();
      if (r() < 0.6) {
        const text = `text ${step}`;
        assert.deepEqual(store.upsert(doc(id, text, [r(), 1])), { added: 1, replaced: model.has(id) ? 1 : 0 },
          `upsert ${JSON.stringify(id)}`);
        model.set(id, text);
      } else {
        assert.equal(store.remove(id), model.has(id) ? 1 : 0, `remove ${JSON.stringify(id)}`);
        model.delete(id);
      }
      if (step % 100 === 99) expectIds(store, model, strangers, `seed ${seed} step ${step}`);
    }
    const async = (await store.searchBM25Async('text first', 10 * ID_COUNT)).map((h) => h.id);
    assert.deepEqual(sortedIds(async), sortedIds([...model.keys()]), 'Promise search ids');

    // A snapshot keeps every id as it was.
    const dir = tmpDir('hybridstore-ids-');
    try {
      const file = path.join(dir, 's.snap');
      store.save(file);
      expectIds(VectorStore.open(file), model, strangers, `seed ${seed} reopened`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});

test('a loaded file\'s ids are what JSON.parse reads, escapes of lone surrogates included', () => {
  const ids = someIds(7);
  const documents = ids.map((id, i) => doc(id, `words ${i}`, [1, i]));
  // JSON.stringify writes a lone surrogate as its \u escape; the rest as they are, or escaped by hand.
  const escapedAll = (s) => JSON.stringify(s).replace(/[^\x20-\x7e]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  const lines = documents.map((d) => `{"id":${escapedAll(d.id)},"text":${JSON.stringify(d.text)},"metadata":${JSON.stringify(d.metadata)}}`);
  const half = ID_COUNT / 2;
  const dir = fixtureDir({
    'a.json': JSON.stringify(documents.slice(0, half)),
    'b.jsonl': lines.slice(half).join('\n'),
  });
  for (const line of lines) assert.ok(typeof JSON.parse(line).id === 'string');
  const store = new VectorStore(2);
  const report = store.loadDir(dir);
  assert.deepEqual(report.errors, []);
  store.finalize();
  const model = new Map(documents.map((d) => [d.id, d.text]));
  expectIds(store, model, someIds(8), 'loaded');
  // The same documents from JavaScript make the same store.
  const added = new VectorStore(2);
  for (const d of documents) added.addDocument(d);
  added.finalize();
  assert.deepEqual(everything(added).sort(), everything(store).sort());
  assert.deepEqual(store.upsert(documents[3]), { added: 1, replaced: 1 });
  assert.equal(store.remove(documents.map((d) => d.id)), ID_COUNT);
  assert.equal(store.size(), 0);
});
