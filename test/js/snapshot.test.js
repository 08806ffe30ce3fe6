'use strict';
// save / VectorStore.open and their Promise forms: an opened store answers as
// the saved one did and lives on; bad files are refused by name.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { VectorStore, doc, rng, tmpDir } = require('./helpers');

const WORDS = ['river', 'stone', 'Cat', 'dog', 'light', 'dark', 'the', 'a', 'run'];

function sample(n, dim, seed, options = {}) {
  const r = rng(seed);
  const store = new VectorStore(dim, { capacity: 5000, ...options });
  for (let i = 0; i < n; i++) {
    const text = Array.from({ length: Math.floor(r() * 7) }, () => WORDS[Math.floor(r() * WORDS.length)]).join(' ');
    store.addDocument(doc(`d${i % (n - 5)}`, text, Array.from({ length: dim }, () => r() * 2 - 1), { g: i % 4 }));
  }
  store.finalize();
  store.setBM25Parameters(1.4, 0.6, 0.5);
  return store;
}

// Every kind of search, as plain data.
function answers(store, dim) {
  const r = rng(99);
  const out = [];
  for (let i = 0; i < 4; i++) {
    const q = new Float32Array(Array.from({ length: dim }, () => r() * 2 - 1));
    const text = `${WORDS[i]} ${WORDS[i + 3]}`;
    out.push(store.searchVector(q, 7), store.search(q, 5, text), store.searchBM25(text),
      store.searchHybrid(q, text, 6, 0.3, 0.7), store.searchVector(q, 4, { filter: { g: { $in: [1, 3] } } }),
      store.searchVectorBatch([q, q.map((x) => -x)], 3), store.searchBM25(text, 5, { embedding: false }));
  }
  return JSON.stringify([store.size(), out]);
}

function withDir(body) {
  const dir = tmpDir('hybridstore-snapshot-');
  return Promise.resolve()
    .then(() => body(dir))
    .finally(() => fs.rmSync(dir, { recursive: true, force: true }));
}

test('an opened store answers every search as the saved one, and lives on', () => withDir((dir) => {
  const store = sample(300, 6, 1);
  store.remove(['d3', 'd4']);
  store.upsert(doc('new', 'river dog', [1, 2, 3, 4, 5, 6], { g: 1 }));
  const file = path.join(dir, 'store.snap');
  store.save(file);
  assert.deepEqual(fs.readdirSync(dir), ['store.snap']);
  const opened = VectorStore.open(file, { threads: 2 });
  assert.equal(opened.isFinalized(), true);
  assert.equal(answers(opened, 6), answers(store, 6));
  assert.deepEqual(opened.get('new'), store.get('new'));
  // With the constructor's options, the int8 scan among them.
  const int8 = VectorStore.open(file, { scan: 'int8', log: false });
  assert.equal(int8.scanStats().scan, 'int8');
  assert.equal(answers(int8, 6), answers(store, 6));
  assert.throws(() => VectorStore.open(file, { nope: 1 }), /option/);
  // Both take the same changes and still agree.
  for (const s of [store, opened]) {
    s.upsert(doc('d7', 'stone', [6, 5, 4, 3, 2, 1], { g: 2 }));
    assert.equal(s.remove('d2'), 2);
  }
  assert.equal(answers(opened, 6), answers(store, 6));
  // A capacity of its own, but not below what the file holds.
  assert.throws(() => VectorStore.open(file, { capacity: 10 }),
    { message: `Cannot open snapshot '${file}': it holds 297 documents, more than the capacity of 10` });
  assert.throws(() => VectorStore.open(file, { capacity: 'big' }), TypeError);
  assert.throws(() => VectorStore.open(42), TypeError);
}));

test('saveAsync and openAsync settle with the same store; a save blocks changes until it is done', () => withDir(async (dir) => {
  const store = sample(2000, 16, 2);
  const file = path.join(dir, 'a.snap');
  const saving = store.saveAsync(file);
  const refused = [
    () => store.upsert(doc('x', 'x', new Array(16).fill(1))),
    () => store.remove('d1'),
    () => store.addDocument(doc('x', 'x', new Array(16).fill(1))),
    () => store.save(path.join(dir, 'b.snap')),
    () => store.finalize(),
    () => store.setBM25Parameters(1, 0.5),
  ];
  for (const f of refused) assert.throws(f, /A save is in progress on this store/);
  assert.equal(store.size(), 2000);
  await assert.rejects(store.saveAsync(path.join(dir, 'c.snap')), /A save is in progress on this store/);
  // Reading goes on meanwhile.
  assert.equal(store.has('d1'), true);
  assert.equal(store.searchBM25('river').length > 0, true);
  assert.equal(await saving, undefined);
  assert.equal(store.remove('d1'), 2);
  const opened = await VectorStore.openAsync(file);
  store.upsert(doc('d1', 'back', new Array(16).fill(1)));
  opened.upsert(doc('d1', 'back', new Array(16).fill(1)));
  assert.equal(answers(opened, 16), answers(store, 16));
  await assert.rejects(VectorStore.openAsync(path.join(dir, 'none')), /Cannot open snapshot '.*none': cannot open it: No such file or directory/);
  await assert.rejects(VectorStore.openAsync(5), TypeError);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['a.snap']);
}));

test('a change whose arguments start a save or a load throws, and the save holds the store as it was', () =>
  withDir(async (dir) => {
    const dim = 8;
    const vec = (i) => Array.from({ length: dim }, (_, j) => Math.sin(i * 3 + j));
    const file = path.join(dir, 's.snap');
    const getter = (array, index, value, start) =>
      Object.defineProperty(array, index, { get: () => (start(), value), enumerable: true });
    // Each change calls start() while it reads its arguments; many documents go, so that it would compact.
    const many = Array.from({ length: 400 }, (_, i) => `d${i}`);
    const cases = [
      ['upsert: a getter of a document', (s, start) =>
        s.upsert([...many.map((id) => doc(id, 'new', vec(1))),
          { id: 'x', get text() { return start(), 'new'; }, metadata: { embedding: vec(2) } }])],
      ['upsert: an element getter of the batch', (s, start) =>
        s.upsert(getter(many.map((id) => doc(id, 'new', vec(1))), 399, doc('d399', 'new', vec(3)), start))],
      ['upsert: toJSON in the metadata', (s, start) =>
        s.upsert(doc('d5', 'new', vec(4), { when: { toJSON: () => (start(), 'now') } }))],
      ['remove: an element getter of the ids', (s, start) => s.remove(getter([...many], 399, 'd399', start))],
    ];
    const starts = [
      ['saveAsync', (s) => s.saveAsync(file), /A save is in progress on this store/],
      ['loadDirAsync', (s) => s.loadDirAsync(dir), /A load is in progress on this store/],
    ];
    for (const [name, change] of cases) {
      for (const [how, begin, busy] of starts) {
        const store = sample(2000, dim, 4);
        store.save(file);
        const before = answers(store, dim);
        let started = null;
        assert.throws(() => change(store, () => (started ??= begin(store))), busy,
          `${name}, ${how}`);
        assert.ok(started, `${name}, ${how}`);
        await started;
        assert.equal(answers(store, dim), before, `${name}, ${how}`);
        assert.equal(answers(VectorStore.open(file), dim), before, `${name}, ${how}`);
        assert.deepEqual(fs.readdirSync(dir), ['s.snap']);
      }
    }
    // Settling the Promise searches in flight looks up `then` on their results: a save started there
    // is refused in the same way.
    for (const change of [(s) => s.upsert(doc('d1', 'new', vec(1))), (s) => s.remove('d1'),
      (s) => s.setBM25Parameters(1, 0.5)]) {
      const store = sample(2000, dim, 4);
      store.save(file);
      const before = answers(store, dim);
      let started = null;
      const searching = store.searchBM25Async('river', 5);
      Object.defineProperty(Array.prototype, 'then', { configurable: true, get: () => void (started ??= store.saveAsync(file)) });
      try {
        assert.throws(() => change(store), /A save is in progress on this store/, change.toString());
      } finally {
        delete Array.prototype.then;
      }
      assert.ok(started, change.toString());
      await started;
      await searching;
      assert.equal(answers(store, dim), before, change.toString());
      assert.equal(answers(VectorStore.open(file), dim), before, change.toString());
    }
    // A Promise search started there answers on the store as it was before the change.
    const store = sample(2000, dim, 4);
    const expected = store.searchBM25('river', 20).map((h) => [h.id, h.text]);
    let pending;
    store.remove(getter([...many], 399, 'd399', () => (pending ??= store.searchBM25Async('river', 20))));
    assert.deepEqual((await pending).map((h) => [h.id, h.text]), expected);
  }));

test('bad files and bad places are refused with the file named', () => withDir(async (dir) => {
  const open = new VectorStore(2);
  open.addDocument(doc('a', 'x', [1, 0]));
  assert.throws(() => open.save(path.join(dir, 'o.snap')), /Cannot save snapshot '.*o\.snap': the store is not finalized/);
  const store = sample(20, 2, 3);
  const missing = path.join(dir, 'no', 'such', 'dir', 's.snap');
  assert.throws(() => store.save(missing), { message: new RegExp(`^Cannot save snapshot '${missing}': cannot create the temporary file`) });
  await assert.rejects(store.saveAsync(missing), /^Error: Cannot save snapshot/);
  const foreign = path.join(dir, 'data.json');
  fs.writeFileSync(foreign, '[{"id":"a"}]');
  assert.throws(() => VectorStore.open(foreign), { message: `Cannot open snapshot '${foreign}': it is not a hybridstore snapshot` });
  assert.throws(() => VectorStore.open(dir), /it is not a regular file/);
  const file = path.join(dir, 's.snap');
  store.save(file);
  const bytes = fs.readFileSync(file);
  fs.writeFileSync(file, bytes.subarray(0, bytes.length - 10));
  assert.throws(() => VectorStore.open(file), /the file is truncated/);
  const flipped = Buffer.from(bytes);
  flipped[bytes.length - 20] ^= 4;
  fs.writeFileSync(file, flipped);
  assert.throws(() => VectorStore.open(file), /the file is damaged \(the checksum of its .* does not match\)/);
}));

test('a file another process keeps rewriting gives an error or one of the stores it held, never a crash', () => withDir(async (dir) => {
  const a = sample(400, 8, 4);
  const b = sample(300, 8, 5);
  const fileA = path.join(dir, 'a.snap');
  const fileB = path.join(dir, 'b.snap');
  a.save(fileA);
  b.save(fileB);
  const expected = new Set([answers(a, 8), answers(b, 8)]);
  const target = path.join(dir, 'live.snap');
  fs.copyFileSync(fileA, target);
  // Rewrites the file in place, whole, cut short and with garbage, as fast as it can.
  const writer = spawn(process.execPath, ['-e', `
const fs = require('fs');
const [a, b] = [fs.readFileSync(${JSON.stringify(fileA)}), fs.readFileSync(${JSON.stringify(fileB)})];
for (let i = 0; ; i++) {
  const src = i % 2 ? a : b;
  const fd = fs.openSync(${JSON.stringify(target)}, 'r+');
  if (i % 3 === 0) fs.ftruncateSync(fd, Math.floor(src.length / 2));
  fs.writeSync(fd, src, 0, src.length, 0);
  fs.ftruncateSync(fd, src.length);
  if (i % 5 === 0) fs.writeSync(fd, Buffer.from('garbage'), 0, 7, i % src.length);
  fs.closeSync(fd);
}`], { stdio: 'ignore' });
  try {
    let opened = 0;
    let refused = 0;
    for (let i = 0; i < 300; i++) {
      let store;
      try {
        store = VectorStore.open(target);
      } catch (e) {
        assert.match(e.message, new RegExp(`^Cannot open snapshot '${target}': `));
        refused++;
        continue;
      }
      assert.ok(expected.has(answers(store, 8)), 'an opened store equals one of the saved ones');
      opened++;
    }
    assert.equal(opened + refused, 300);
  } finally {
    writer.kill();
  }
}));

test('an analysed store reopens with its analyzer and answers as before; open refuses another one', () =>
  withDir((dir) => {
    const store = sample(300, 4, 5, { analyzer: 'english' });
    store.remove('d7');
    store.upsert(doc('new', 'the rivers running', [1, 2, 3, 4], { g: 2 }));
    const file = path.join(dir, 'analysed.snap');
    store.save(file);
    const opened = VectorStore.open(file);
    assert.equal(answers(opened, 4), answers(store, 4));
    assert.deepEqual(opened.searchBM25('river run', 3), store.searchBM25('river run', 3));
    assert.equal(opened.searchBM25('river run')[0].id, store.searchBM25('river run')[0].id);
    // The same analyzer again is fine; another, or none where one was saved, is not.
    assert.equal(answers(VectorStore.open(file, { analyzer: 'english' }), 4), answers(store, 4));
    assert.throws(() => VectorStore.open(file, { analyzer: 'german' }), (e) =>
      e instanceof Error && e.message.includes(file) && e.message.includes("saved with the analyzer 'english'"));
    assert.throws(() => VectorStore.open(file, { embeddingText: false }), /saved with embeddingText: true, not the option given/);
    const plain = sample(50, 4, 6);
    plain.save(file);
    assert.throws(() => VectorStore.open(file, { analyzer: 'english' }), /saved with the default rules/);
  }));
