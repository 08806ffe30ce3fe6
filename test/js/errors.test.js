'use strict';
// Errors a user can act on: every thrown or rejected error carries a `code` that README lists,
// a search of a store that was never finalized says so instead of answering [], and the
// messages name the way out.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { ROOT, VectorStore, doc, fixtureDir, tmpDir } = require('./helpers');

const README = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');

function finalized(docs = [doc('a', 'cat dog', [1, 0, 0]), doc('b', 'dog', [0, 1, 0])], options) {
  const s = new VectorStore(3, options);
  for (const d of docs) s.addDocument(d);
  s.finalize();
  return s;
}

function open(docs = [doc('a', 'cat dog', [1, 0, 0])]) {
  const s = new VectorStore(3);
  for (const d of docs) s.addDocument(d);
  return s;
}

// [what, call, class, code, message]
const SYNC_CASES = [
  ['dimension of the wrong type', () => new VectorStore('3'), TypeError, 'ERR_INVALID_ARG_TYPE', /dimension/],
  ['dimension out of range', () => new VectorStore(-1), RangeError, 'ERR_OUT_OF_RANGE', /dimension/],
  ['an unknown constructor option', () => new VectorStore(3, { capacty: 5 }), Error, 'HYBRIDSTORE_UNKNOWN_OPTION', /capacty/],
  ['an unknown search option', () => finalized().searchVector([1, 0, 0], 1, { filtr: {} }), Error, 'HYBRIDSTORE_UNKNOWN_OPTION', /filtr/],
  ['an unknown scan', () => new VectorStore(3, { scan: 'int4' }), TypeError, 'ERR_INVALID_ARG_VALUE', /int4/],
  ['an unknown analyzer', () => new VectorStore(3, { analyzer: 'klingon' }), RangeError, 'ERR_INVALID_ARG_VALUE', /klingon/],
  ['k negative', () => finalized().searchVector([1, 0, 0], -1), RangeError, 'ERR_OUT_OF_RANGE', /k must/],
  ['a query of another length', () => finalized().searchVector([1, 0], 1), RangeError, 'HYBRIDSTORE_DIMENSION_MISMATCH', /query has 2 values/],
  ['a batch query of another length', () => finalized().searchVectorBatch([[1, 0]], 1), RangeError, 'HYBRIDSTORE_DIMENSION_MISMATCH', /queries\[0\]/],
  ['an embedding of another length', () => new VectorStore(3, { log: false }).addDocument(doc('x', 't', [1, 0])), Error, 'HYBRIDSTORE_DIMENSION_MISMATCH', /expected 3, got 2/],
  ['upsert of an embedding of another length', () => finalized(undefined, { log: false }).upsert([doc('x', 't', [1, 0, 0]), doc('y', 't', [1])]), Error, 'HYBRIDSTORE_DIMENSION_MISMATCH', /documents\[1\]/],
  ['a document without an id', () => new VectorStore(3).addDocument({ text: 't', metadata: { embedding: [1, 0, 0] } }), TypeError, 'ERR_INVALID_ARG_TYPE', /'id'/],
  ['a non-finite embedding value', () => new VectorStore(3).addDocument(doc('x', 't', [1, NaN, 0])), RangeError, 'ERR_OUT_OF_RANGE', /not finite/],
  ['addDocument after finalize', () => finalized().addDocument(doc('x', 't', [1, 0, 0])), Error, 'HYBRIDSTORE_ALREADY_FINALIZED', /use upsert/],
  ['a full store', () => {
    const s = new VectorStore(3, { capacity: 1 });
    s.addDocument(doc('a', 't', [1, 0, 0]));
    s.addDocument(doc('b', 't', [1, 0, 0]));
  }, Error, 'HYBRIDSTORE_CAPACITY_EXCEEDED', /capacity/],
  ['an unknown filter operator', () => finalized().searchVector([1, 0, 0], 1, { filter: { a: { $near: 1 } } }), Error, 'HYBRIDSTORE_INVALID_FILTER', /\$near/],
  ['a filter operand of the wrong type', () => finalized().searchBM25('cat', 1, { filter: { a: null } }), Error, 'HYBRIDSTORE_INVALID_FILTER', /./],
  ['a search before finalize', () => open().searchBM25('cat'), Error, 'HYBRIDSTORE_NOT_FINALIZED', /finalize\(\)/],
  ['a load of a missing directory', () => new VectorStore(3, { log: false }).loadDir('/nonexistent/hybridstore'), Error, 'HYBRIDSTORE_LOAD_FAILED', /nonexistent/],
  ['opening a missing snapshot', () => VectorStore.open('/nonexistent/x.snap'), Error, 'HYBRIDSTORE_OPEN_FAILED', /x\.snap/],
  ['saving an open store', () => open().save(path.join(tmpDir(), 'o.snap')), Error, 'HYBRIDSTORE_SAVE_FAILED', /not finalized/],
  ['a path holding NUL', () => new VectorStore(3).loadDir('a\0b'), TypeError, 'ERR_INVALID_ARG_VALUE', /null bytes/],
  ['remove of a number', () => finalized().remove(5), TypeError, 'ERR_INVALID_ARG_TYPE', /remove/],
];

test('every thrown error carries a code by its kind, and README lists each code', () => {
  for (const [what, call, kind, code, message] of SYNC_CASES) {
    assert.throws(call, (e) => {
      assert.ok(e instanceof kind, `${what}: ${e.constructor.name} ${e.message}`);
      assert.equal(e.code, code, `${what}: ${e.message}`);
      assert.match(e.message, message, what);
      return true;
    });
    assert.match(README, new RegExp(`\\| \`${code}\``), `README's table of codes lists ${code}`);
  }
});

test('rejected Promises carry the same codes', async () => {
  const dir = tmpDir();
  const cases = [
    ['a Promise search with a bad k', () => finalized().searchBM25Async('cat', -1), 'ERR_OUT_OF_RANGE'],
    ['a Promise search before finalize', () => open().searchVectorAsync([1, 0, 0], 1), 'HYBRIDSTORE_NOT_FINALIZED'],
    ['loadDirAsync of a missing directory', () => new VectorStore(3, { log: false }).loadDirAsync('/nonexistent/hybridstore'), 'HYBRIDSTORE_LOAD_FAILED'],
    ['loadDirAsync with an unknown option', () => new VectorStore(3).loadDirAsync(dir, { mod: 'x' }), 'HYBRIDSTORE_UNKNOWN_OPTION'],
    ['openAsync of a missing snapshot', () => VectorStore.openAsync(path.join(dir, 'none.snap')), 'HYBRIDSTORE_OPEN_FAILED'],
    ['saveAsync into a missing directory', () => finalized().saveAsync(path.join(dir, 'no', 'such', 'x.snap')), 'HYBRIDSTORE_SAVE_FAILED'],
    ['saveAsync of an open store', () => open().saveAsync(path.join(dir, 'x.snap')), 'HYBRIDSTORE_SAVE_FAILED'],
  ];
  for (const [what, call, code] of cases) {
    await assert.rejects(call(), (e) => {
      assert.ok(e instanceof Error, what);
      assert.equal(e.code, code, `${what}: ${e.message}`);
      return true;
    });
    assert.match(README, new RegExp(`\\| \`${code}\``), `README's table of codes lists ${code}`);
  }
});

test('a change during a load is refused with HYBRIDSTORE_BUSY; a JavaScript error thrown inside a call keeps its own code', async () => {
  const dir = fixtureDir({ 'a.json': [doc('x', 'cat', [1, 0, 0])] });
  const store = new VectorStore(3, { log: false });
  const load = store.loadDirAsync(dir);
  assert.throws(() => store.addDocument(doc('y', 't', [1, 0, 0])), { code: 'HYBRIDSTORE_BUSY', message: /A load is in progress/ });
  assert.throws(() => store.upsert(doc('y', 't', [1, 0, 0])), { code: 'HYBRIDSTORE_BUSY' });
  assert.throws(() => store.finalize(), { code: 'HYBRIDSTORE_BUSY' });
  await load;
  assert.match(README, /\| `HYBRIDSTORE_BUSY`/);

  const mine = Object.assign(new Error('from a getter'), { code: 'MINE' });
  const hostile = { id: 'h', text: 't', get metadata() { throw mine; } };
  assert.throws(() => store.upsert(hostile), (e) => e === mine && e.code === 'MINE');
});

test("README's table maps each store result code to its error code", () => {
  // Every result code a store operation can report, 1 to 9 and 11 (the parser's capacity) and above.
  const table = new Map();
  for (const m of README.matchAll(/^\| `(HYBRIDSTORE_\w+|ERR_\w+)` \| ([^|]*) \|/gm)) table.set(m[1], m[2]);
  const mapped = [...table.values()].join(' ');
  for (const n of [1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 39]) assert.match(mapped, new RegExp(`\\b${n}\\b`), `result code ${n} is in README's table`);
});

// Every kind of search: [method, arguments].
const Q = [1, 0, 0];
const SEARCHES = [
  ['search', [Q, 2]],
  ['search', [Q, 2, 'cat', { terms: true }]],
  ['searchVector', [Q, 2]],
  ['searchVector', [Q, 2, { filter: { a: { $ne: 1 } } }]],
  ['searchVectorBatch', [[Q, Q], 2]],
  ['searchBM25', ['cat']],
  ['searchBM25', [['cat'], 2, { terms: true }]],
  ['searchHybrid', [Q, 'cat', 2]],
];

test('a search of a store that holds documents and was never finalized throws, saying to call finalize()', async () => {
  const message = /^Store must be finalized before searching: call finalize\(\) once the documents are added/;
  for (const [method, args] of SEARCHES) {
    const what = `${method}(${JSON.stringify(args.slice(1))})`;
    // Added, or upserted with one of them removed again: the store holds documents.
    const added = open();
    const upserted = new VectorStore(3);
    upserted.upsert([doc('a', 'cat', [1, 0, 0]), doc('b', 'cat', [0, 1, 0])]);
    upserted.remove('b');
    for (const s of [added, upserted]) {
      assert.throws(() => s[method](...args), { code: 'HYBRIDSTORE_NOT_FINALIZED', message }, what);
      await assert.rejects(s[`${method}Async`](...args), { code: 'HYBRIDSTORE_NOT_FINALIZED', message }, `${what} (Promise)`);
    }
    // An empty store answers nothing, and so does one whose documents were all removed.
    const emptied = open();
    emptied.remove('a');
    for (const s of [new VectorStore(3), emptied]) {
      const none = method === 'searchVectorBatch' ? [[], []] : [];
      assert.deepEqual(s[method](...args), none, what);
      assert.deepEqual(await s[`${method}Async`](...args), none, what);
    }
    // Once finalized, the same store answers.
    added.finalize();
    assert.ok(added[method](...args).length > 0, what);
  }
});

test('the LangChain adapter over a store never finalized rejects its searches the same way', async () => {
  const { Embeddings } = require('@langchain/core/embeddings');
  const { HybridStoreVectorStore } = require('hybridstore/langchain');
  class Fixed extends Embeddings {
    constructor() { super({}); }
    async embedDocuments(texts) { return texts.map(() => [1, 0, 0]); }
    async embedQuery() { return [1, 0, 0]; }
  }
  const lc = new HybridStoreVectorStore(new Fixed(), { store: open() });
  const expected = { code: 'HYBRIDSTORE_NOT_FINALIZED', message: /call finalize\(\)/ };
  await assert.rejects(lc.similaritySearch('cat', 1), expected);
  await assert.rejects(lc.keywordSearchWithScore('cat', 1), expected);
  await assert.rejects(lc.hybridSearchWithScore('cat', 1), expected);
  await assert.rejects(lc.asRetriever({ mode: 'keyword' }).invoke('cat'), expected);
  // The adapter's own argument errors carry codes too.
  await assert.rejects(lc.delete({}), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  await assert.rejects(lc.addVectors([[1, 0, 0]], []), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  assert.throws(() => lc.asRetriever({ mode: 'fuzzy' }), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' });
  // Adding through the adapter finalizes the store it works on: it then answers.
  await lc.addDocuments([{ pageContent: 'cat', metadata: {} }]);
  assert.equal((await lc.similaritySearch('cat', 5)).length, 2);
});

test('README, the typings and the sources name the same codes', () => {
  const listed = new Set([...README.matchAll(/^\| `((?:HYBRIDSTORE|ERR)_\w+)` \|/gm)].map((m) => m[1]));
  const typings = fs.readFileSync(path.join(ROOT, 'lib', 'index.d.ts'), 'utf8');
  const union = typings.slice(typings.indexOf('export type ErrorCode ='), typings.indexOf(';', typings.indexOf('export type ErrorCode =')));
  assert.deepEqual(new Set([...union.matchAll(/'(\w+)'/g)].map((m) => m[1])), listed);
  // Every code a source can set is listed.
  const sources = [
    ...fs.readdirSync(path.join(ROOT, 'src', 'node')).map((f) => path.join(ROOT, 'src', 'node', f)),
    path.join(ROOT, 'src', 'base', 'error_code.cc'),
    ...fs.readdirSync(path.join(ROOT, 'lib')).filter((f) => f.endsWith('.js')).map((f) => path.join(ROOT, 'lib', f)),
  ];
  for (const file of sources) {
    for (const m of fs.readFileSync(file, 'utf8').matchAll(/["'`]((?:HYBRIDSTORE|ERR)_[A-Z_]+)["'`]/g)) {
      if (m[1] === 'ERR_MODULE_NOT_FOUND') continue; // Node's own, read, not thrown
      assert.ok(listed.has(m[1]), `${path.relative(ROOT, file)} sets ${m[1]}, which README's table lacks`);
    }
  }
});
