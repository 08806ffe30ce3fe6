'use strict';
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
  assert.equal(r.metadata_json, '{"embedding":[1.000000,2.000000,3.000000]}');
  assert.deepEqual(Object.keys(r), ['score', 'id', 'text', 'metadata_json']);
});

test('other metadata properties are kept as JSON.stringify writes them', () => {
  const metadata = { source: 'a "b"', page: 3, nested: { list: [1, null, 'x'] }, skip: undefined, fn() {}, ok: true };
  const r = onlyDocument(2, { id: 'm', text: 't', metadata: { embedding: [0.5, -2], ...metadata } });
  const { embedding, ...rest } = JSON.parse(r.metadata_json);
  assert.deepEqual(embedding, [0.5, -2]);
  assert.equal(JSON.stringify(rest), JSON.stringify(metadata));
  assert.ok(r.metadata_json.startsWith('{"embedding":[0.500000,-2.000000],"source":'));
  // The embedding may stand anywhere in the object; it is written first.
  const r2 = onlyDocument(1, { id: 'x', text: 't', metadata: { a: 1, embedding: [1], b: 2 } });
  assert.equal(r2.metadata_json, '{"embedding":[1.000000],"a":1,"b":2}');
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

test('embedding values pass through six-decimal formatting', () => {
  const r = onlyDocument(3, doc('a', 't', [0.1234567, 1e-7, -0.5]));
  assert.equal(r.metadata_json, '{"embedding":[0.123457,0.000000,-0.500000]}');
  // The stored (normalised) vector is the rounded one.
  const store = new VectorStore(3);
  store.addDocument(doc('a', 't', [0.1234567, 1e-7, -0.5]));
  store.finalize();
  const [hit] = store.searchVector(new Float32Array([1, 0, 0]), 1, false);
  const norm = Math.hypot(f32(0.123457), 0, 0.5);
  assert.ok(Math.abs(hit.score - 0.123457 / norm) < 1e-6);
});

test('addDocument failures', async (t) => {
  const cases = [
    { name: 'no argument', args: [], error: TypeError },
    { name: 'undefined', args: [undefined], error: TypeError },
    { name: 'null', args: [null], error: TypeError },
    { name: 'id absent', args: [{ text: 't', metadata: { embedding: [1, 2, 3] } }], error: TypeError },
    { name: 'id a number', args: [{ id: 5, text: 't', metadata: { embedding: [1, 2, 3] } }], error: TypeError },
    { name: 'text under content', args: [{ id: 'a', content: 't', metadata: { embedding: [1, 2, 3] } }], error: TypeError },
    { name: 'metadata absent', args: [{ id: 'a', text: 't' }], error: TypeError },
    { name: 'metadata null', args: [{ id: 'a', text: 't', metadata: null }], error: TypeError },
    { name: 'embedding absent', args: [{ id: 'a', text: 't', metadata: {} }], error: Error, notType: true },
    { name: 'embedding typed array', args: [doc('a', 't', new Float32Array([1, 2, 3]))], error: Error, notType: true },
    { name: 'element a string', args: [doc('a', 't', [1, '2', 3])], error: TypeError },
    { name: 'element a hole', args: [doc('a', 't', [1, , 3])], error: TypeError },
    { name: 'NaN', args: [doc('a', 't', [1, NaN, 3])], message: 'Document add error: JSON incorrect type' },
    { name: 'Infinity', args: [doc('a', 't', [1, Infinity, 3])], message: 'Document add error: JSON incorrect type' },
    { name: 'two values', args: [doc('a', 't', [1, 2])], message: 'Document add error: Embedding dimension mismatch' },
    { name: 'throwing getter', args: [{ get id() { throw new RangeError('boom'); } }], error: RangeError },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const store = new VectorStore(3);
      const err = thrown(() => store.addDocument(...c.args));
      if (c.error) assert.ok(err instanceof c.error, `${err}`);
      if (c.notType) assert.ok(!(err instanceof TypeError), `${err}`);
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
      message: 'Document add error: Store already finalized, cannot add more documents',
    });
  }
});

test('a document larger than an arena block is refused', () => {
  const store = new VectorStore(1);
  assert.throws(() => store.addDocument(doc('a', 'x'.repeat(64 * 2 ** 20), [1])), {
    message: 'Document add error: Memory allocation failed',
  });
  assert.equal(store.size(), 0);
  store.addDocument(doc('b', 'fine', [1]));
  assert.equal(store.size(), 1);
});

test('a store of dimension 4294967295 refuses documents with their ordinary code', () => {
  const store = new VectorStore(-1);
  assert.throws(() => store.addDocument(doc('a', 't', [1, 2])), {
    message: 'Document add error: Embedding dimension mismatch',
  });
});

test('refusals print their line on the standard error stream', () => {
  const r = runChild(`
    const s = new VectorStore(3);
    try { s.addDocument({ id: 'a', text: 't', metadata: { embedding: [1, 2] } }); } catch (e) { console.log(e.message); }
    try { s.addDocument({ id: 'a', text: 't', metadata: { embedding: [1, 2, 3, 4] } }); } catch (e) { console.log(e.message); }
  `);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, 'Wrong embedding dimension: expected 3, got 2\nToo many embedding values: expected 3, got at least 4\n');
  assert.equal(r.stdout, 'Document add error: Embedding dimension mismatch\n'.repeat(2));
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
  assert.throws(() => store.setBM25Parameters(1.5), TypeError);
  assert.throws(() => store.setBM25Parameters('1', 0.5), TypeError);
  assert.throws(() => store.setBM25Parameters(1, 0.5, undefined), TypeError);
});

test('size and isFinalized of a new store', () => {
  const store = new VectorStore(4);
  assert.equal(store.size(), 0);
  assert.equal(store.isFinalized(), false);
});
