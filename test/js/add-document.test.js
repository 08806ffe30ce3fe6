'use strict';
// addDocument: what a document from JavaScript is stored as, each way it is refused, and setBM25Parameters, size and isFinalized.
const test = require('node:test');
const assert = require('node:assert/strict');
const { VectorStore, runChild, doc, f32 } = require('./helpers');


function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return e;
  }
  assert.fail('expected an exception');
}

function onlyDocument(dimension, document) {
  const store = new VectorStore(dimension);
  store.addDocument(document);
  store.finalize();
  const [r] = store.searchVector(new Float32Array(dimension).fill(1), 1, false);
  return r;
}

test('a document is stored with its composed metadata', () => {
  const store = new VectorStore(3);
  assert.equal(store.addDocument(doc('a', 'hello world', [1, 2, 3])), undefined);
  assert.equal(store.size(), 1);
  store.finalize();
  const [r] = store.searchBM25('hello');
  assert.equal(r.id, 'a');
  assert.equal(r.text, 'hello world');
  assert.equal(r.metadata_json, '{"embedding":[1,2,3]}');
  assert.deepEqual(Object.keys(r), ['score', 'id', 'text', 'metadata_json']);
});

test('other metadata properties are kept as JSON.stringify writes them', () => {
  const metadata = { source: 'a "b"', page: 3, nested: { list: [1, null, 'x'] }, skip: undefined, fn() {}, ok: true };
  const r = onlyDocument(2, { id: 'm', text: 't', metadata: { embedding: [0.5, -2], ...metadata } });
  const { embedding, ...rest } = JSON.parse(r.metadata_json);
  assert.deepEqual(embedding, [0.5, -2]);
  assert.equal(JSON.stringify(rest), JSON.stringify(metadata));
  assert.ok(r.metadata_json.startsWith('{"embedding":[0.5,-2],"source":'));
  // The embedding may stand anywhere in the object; it is written first.
  const r2 = onlyDocument(1, { id: 'x', text: 't', metadata: { a: 1, embedding: [1], b: 2 } });
  assert.equal(r2.metadata_json, '{"embedding":[1],"a":1,"b":2}');
});

test('metadata written through toJSON holds one embedding, the stored one', () => {
  const cases = [
    { name: 'toJSON with an embedding key', metadata: { embedding: [1, 2], toJSON: () => ({ embedding: [9, 9], a: 1 }) }, json: '{"embedding":[1,2],"a":1}' },
    { name: 'toJSON of a class', metadata: new (class { constructor() { this.embedding = [3, 4]; } toJSON() { return { b: 2, embedding: 'x' }; } })(), json: '{"embedding":[3,4],"b":2}' },
    { name: 'nested embedding kept', metadata: { embedding: [1, 0], inner: { embedding: [5] } }, json: '{"embedding":[1,0],"inner":{"embedding":[5]}}' },
    { name: 'toJSON returning a number', metadata: { embedding: [1, 1], toJSON: () => 7 }, json: '{"embedding":[1,1]}' },
  ];
  for (const c of cases) {
    const r = onlyDocument(2, { id: 'a', text: 't', metadata: c.metadata });
    assert.equal(r.metadata_json, c.json, c.name);
  }
});

test('metadata that JSON.stringify refuses makes addDocument throw and add nothing', () => {
  const store = new VectorStore(1);
  const cyclic = { embedding: [1] };
  cyclic.self = cyclic;
  assert.throws(() => store.addDocument({ id: 'a', text: 't', metadata: cyclic }), TypeError);
  assert.throws(() => store.addDocument({ id: 'a', text: 't', metadata: { embedding: [1], big: 1n } }), TypeError);
  assert.equal(store.size(), 0);
});

test('strings are stored exactly, escapes and all', () => {
  const text = 'quote " backslash \\ newline \n tab \t nul \u0000 emoji 😀 é';
  const id = 'id "with" \\ and \n';
  const r = onlyDocument(1, doc(id, text, [1]));
  assert.equal(r.id, id);
  assert.equal(r.text, text);
});

// The fewest significant digits that read back to the float32 of x.
function shortestDigits(x) {
  const f = Math.fround(x);
  for (let p = 1; p <= 9; p++) if (Math.fround(Number(f.toPrecision(p))) === f) return p;
  return 9;
}
const digitsOf = (text) => text.replace(/^-/, '').replace(/e.*$/, '').replace('.', '').replace(/^0+/, '').length || 1;

test('embeddings are stored exactly as float32 and written in their shortest form', () => {
  const values = [1e-7, 2e-7, 0, -0, 0.1, 1 / 3, -0.5, 0.1234567, 16777217, 3.4e38, 1.2e-38, 1e-45, 0.30000001192092896];
  const r = onlyDocument(values.length, doc('a', 't', values));
  const written = r.metadata_json.slice('{"embedding":['.length, -2).split(',');
  assert.equal(written.length, values.length);
  values.forEach((v, i) => {
    assert.ok(Object.is(Math.fround(Number(written[i])), Math.fround(v)), `${v} written as ${written[i]}`);
    assert.equal(digitsOf(written[i]), Object.is(v, -0) || v === 0 ? 1 : shortestDigits(v), `${v} written as ${written[i]}`);
  });
  // [1e-7, 2e-7, 0, 0] is too short to be scaled and scores its own values.
  const tiny = onlyDocument(4, doc('t', 't', [1e-7, 2e-7, 0, 0]));
  assert.equal(tiny.metadata_json, '{"embedding":[1e-07,2e-07,0,0]}');
  const store = new VectorStore(4);
  store.addDocument(doc('t', 't', [1e-7, 2e-7, 0, 0]));
  store.finalize();
  assert.equal(store.searchVector(new Float32Array([1, 0, 0, 0]), 1, false)[0].score, f32(1e-7));
});

test('documents added from JavaScript and loaded from files score alike', () => {
  const { fixtureDir } = require('./helpers');
  const docs = Array.from({ length: 20 }, (_, i) => doc(`d${i}`, 'words', Array.from({ length: 8 }, (_, j) => Math.sin(i * 8 + j) / 7)));
  const added = new VectorStore(8);
  for (const d of docs) added.addDocument(d);
  added.finalize();
  const loaded = new VectorStore(8);
  const silence = process.stderr.write;
  process.stderr.write = () => true;
  try {
    loaded.loadDir(fixtureDir({ 'all.json': docs }));
  } finally {
    process.stderr.write = silence;
  }
  const q = new Float32Array(8).map((_, j) => Math.cos(j));
  const score = (s) => s.searchVector(q, 20).map((r) => [r.id, r.score]).sort();
  assert.deepEqual(score(added), score(loaded));
});

test('a Float32Array embedding is stored as it is', () => {
  const values = new Float32Array([0.1, -2.5, 1e-30, 7]);
  const r = onlyDocument(4, doc('a', 't', values));
  assert.deepEqual(Float32Array.from(JSON.parse(r.metadata_json).embedding), values);
});

test('addDocument failures', async (t) => {
  const cases = [
    { name: 'no argument', args: [], error: TypeError, message: 'Document add error: the document must be an object, got undefined' },
    { name: 'undefined', args: [undefined], error: TypeError },
    { name: 'null', args: [null], error: TypeError, message: 'Document add error: the document must be an object, got null' },
    { name: 'id absent', args: [{ text: 't', metadata: { embedding: [1, 2, 3] } }], error: TypeError, message: "Document add error: missing string property 'id'" },
    { name: 'id a number', args: [{ id: 5, text: 't', metadata: { embedding: [1, 2, 3] } }], error: TypeError, message: "Document add error: property 'id' must be a string, got the number 5" },
    { name: 'text under content', args: [{ id: 'a', content: 't', metadata: { embedding: [1, 2, 3] } }], error: TypeError, message: "Document add error: missing string property 'text'" },
    { name: 'metadata absent', args: [{ id: 'a', text: 't' }], error: TypeError, message: "Document add error: missing object property 'metadata'" },
    { name: 'metadata null', args: [{ id: 'a', text: 't', metadata: null }], error: TypeError, message: "Document add error: property 'metadata' must be an object, got null" },
    { name: 'embedding absent', args: [{ id: 'a', text: 't', metadata: {} }], error: TypeError, message: "Document add error: missing property 'metadata.embedding' (an array of numbers or a Float32Array)" },
    { name: 'embedding a Float64Array', args: [doc('a', 't', new Float64Array([1, 2, 3]))], error: TypeError, message: "Document add error: 'metadata.embedding' must be an array of numbers or a Float32Array, got a Float64Array" },
    { name: 'element a string', args: [doc('a', 't', [1, '2', 3])], error: TypeError, message: "Document add error: 'metadata.embedding[1]' must be a number, got a string" },
    { name: 'element a hole', args: [doc('a', 't', [1, , 3])], error: TypeError, message: "Document add error: 'metadata.embedding[1]' must be a number, got undefined" },
    { name: 'NaN', args: [doc('a', 't', [1, NaN, 3])], error: RangeError, message: "Document add error: 'metadata.embedding[1]' is not finite as a float32: NaN" },
    { name: 'Infinity', args: [doc('a', 't', [1, 2, Infinity])], error: RangeError, message: "Document add error: 'metadata.embedding[2]' is not finite as a float32: Infinity" },
    { name: 'above the float32 range', args: [doc('a', 't', [1e39, 2, 3])], error: RangeError, message: "Document add error: 'metadata.embedding[0]' is not finite as a float32: 1e+39" },
    { name: 'NaN in a Float32Array', args: [doc('a', 't', new Float32Array([1, NaN, 3]))], error: RangeError, message: "Document add error: 'metadata.embedding[1]' is not finite as a float32: NaN" },
    { name: 'two values', args: [doc('a', 't', [1, 2])], message: 'Document add error: Embedding dimension mismatch: expected 3, got 2' },
    { name: 'four values', args: [doc('a', 't', new Float32Array(4))], message: 'Document add error: Embedding dimension mismatch: expected 3, got 4' },
    { name: 'throwing getter', args: [{ get id() { throw new RangeError('boom'); } }], error: RangeError, message: 'boom' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const store = new VectorStore(3);
      const err = thrown(() => store.addDocument(...c.args));
      if (c.error) assert.ok(err instanceof c.error, `${err}`);
      if (c.message) assert.equal(err.message, c.message);
      assert.equal(store.size(), 0);
    });
  }
});

test('a finalized or normalized store refuses documents', () => {
  for (const close of ['finalize', 'normalize']) {
    const store = new VectorStore(1);
    store[close]();
    assert.equal(store.isFinalized(), true);
    assert.throws(() => store.addDocument(doc('a', 't', [1])), {
      message: 'Document add error: Store already finalized, cannot add more documents: use upsert() to add or replace documents after finalize()',
    });
  }
});

test('a document larger than an arena block is stored on every way in; one above the limit is refused, naming it', () => {
  const { fixtureDir } = require('./helpers');
  const fs = require('fs');
  const path = require('path');
  // Past one 64 MiB block of document bytes.
  const BIG = 64 * 2 ** 20 + 4096;
  const text = (tag) => `needle ${tag} ${'x'.repeat(BIG)} haystack`;
  const expectBig = (store, tag) => {
    const [hit] = store.searchBM25(tag, 1);
    assert.equal(hit.id, tag);
    assert.equal(hit.text.length, text(tag).length);
    assert.equal(hit.text, text(tag));
    assert.equal(store.get(tag).text, text(tag));
  };

  const store = new VectorStore(2);
  store.addDocument(doc('added', text('added'), [1, 0]));
  store.addDocument(doc('small', 'small words', [0, 1]));
  store.finalize();
  expectBig(store, 'added');
  assert.deepEqual(store.upsert(doc('small', text('small'), [0, 1])), { added: 1, replaced: 1 });
  expectBig(store, 'small');
  // Compaction moves the bytes; a snapshot holds them.
  assert.equal(store.remove('added'), 1);
  expectBig(store, 'small');
  const dir = fixtureDir({ 'big.jsonl': `${JSON.stringify(doc('line', text('line'), [1, 1]))}\n${JSON.stringify(doc('after', 'a', [1, 1]))}` });
  try {
    const loaded = new VectorStore(2);
    assert.deepEqual(loaded.loadDir(dir).errors, []);
    loaded.finalize();
    expectBig(loaded, 'line');
    const file = path.join(dir, 'big.snap');
    store.save(file);
    expectBig(VectorStore.open(file), 'small');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const limit = 256 * 2 ** 20;
  const over = doc('over', 'y'.repeat(limit), [1, 0]);
  const bytes = 'over'.length + limit + '{"embedding":[1,0]}'.length;
  const message = `Document too large: ${bytes} bytes of id, text and metadata JSON, above the limit of ${limit} bytes (256 MiB)`;
  assert.throws(() => store.upsert(over), { message: `Document add error: ${message}`, code: 'HYBRIDSTORE_TOO_LARGE' });
  assert.throws(() => store.upsert([doc('a', 'b', [1, 0]), over]), { message: `Document add error: documents[1]: ${message}`, code: 'HYBRIDSTORE_TOO_LARGE' });
  const open = new VectorStore(2, { log: false });
  assert.throws(() => open.addDocument(over), { message: `Document add error: ${message}`, code: 'HYBRIDSTORE_TOO_LARGE' });
  assert.equal(store.size(), 1);
  assert.equal(open.size(), 0);
});

test('a store of the largest dimension refuses documents with their ordinary code', () => {
  const store = new VectorStore(65536);
  assert.throws(() => store.addDocument(doc('a', 't', [1, 2])), {
    message: 'Document add error: Embedding dimension mismatch: expected 65536, got 2',
  });
});

test('refusals print their line on the standard error stream', () => {
  const r = runChild(`
    const s = new VectorStore(3);
    try { s.addDocument({ id: 'a', text: 't', metadata: { embedding: [1, 2] } }); } catch (e) { console.log(e.message); }
    try { s.addDocument({ id: 'a', text: 't', metadata: { embedding: [1, 2, 3, 4] } }); } catch (e) { console.log(e.message); }
  `);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, 'Embedding dimension mismatch: expected 3, got 2\nToo many embedding values: expected 3, got at least 4\n');
  assert.equal(r.stdout, 'Document add error: Embedding dimension mismatch: expected 3, got 2\nDocument add error: Embedding dimension mismatch: expected 3, got 4\n');
});

test('setBM25Parameters reads two or three numbers', () => {
  const store = new VectorStore(1);
  store.addDocument(doc('a', 'cat cat dog', [1]));
  store.addDocument(doc('b', 'cat', [1]));
  store.finalize();
  const score = () => store.searchBM25('cat').map((r) => r.score);
  const defaults = score();
  store.setBM25Parameters(1.5, 0.5, 0.2);
  const custom = score();
  assert.notDeepEqual(custom, defaults);
  store.setBM25Parameters(1.2, 0.75);
  assert.deepEqual(score(), defaults, 'delta returns to 1.0 with two arguments');
  assert.equal(store.setBM25Parameters(0, 0, 0), undefined);
  store.setBM25Parameters(1.5, 0.5, 0.2);
  store.setBM25Parameters(1.2, 0.75, undefined);
  assert.deepEqual(score(), defaults, 'undefined delta is not given');
});

test('setBM25Parameters refuses parameters that give no score', () => {
  const store = new VectorStore(1);
  store.addDocument(doc('a', 'cat', [1]));
  store.finalize();
  const before = store.searchBM25('cat')[0].score;
  const cases = [
    [[1.5], TypeError, 'b must be a number, got undefined'],
    [['1', 0.5], TypeError, 'k1 must be a number, got a string'],
    [[-1, 0.5], RangeError, 'k1 must be a finite number >= 0, got -1'],
    [[NaN, 0.5], RangeError, 'k1 must be a finite number >= 0, got NaN'],
    [[Infinity, 0.5], RangeError, 'k1 must be a finite number >= 0, got Infinity'],
    [[1.2, -0.1], RangeError, 'b must be between 0 and 1, got -0.1'],
    [[1.2, 1.5], RangeError, 'b must be between 0 and 1, got 1.5'],
    [[1.2, NaN], RangeError, 'b must be between 0 and 1, got NaN'],
    [[1.2, 0.5, -1], RangeError, 'delta must be a finite number >= 0, got -1'],
    [[1.2, 0.5, null], TypeError, 'delta must be a number, got null'],
  ];
  for (const [args, type, message] of cases) {
    assert.throws(() => store.setBM25Parameters(...args), (e) => e instanceof type && e.message === message, JSON.stringify(args));
  }
  assert.equal(store.searchBM25('cat')[0].score, before, 'a refused call changes nothing');
  store.setBM25Parameters(0, 0, 0);
  store.setBM25Parameters(0, 1, 0);
});

test('size and isFinalized of a new store', () => {
  const store = new VectorStore(4);
  assert.equal(store.size(), 0);
  assert.equal(store.isFinalized(), false);
});
