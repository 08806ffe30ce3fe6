'use strict';
// The argument rules shared by every method: undefined means "not given"; a
// query is a Float32Array, a Float64Array or an array of numbers; k is a
// non-negative integer; weights and BM25 parameters are finite and in range.
const test = require('node:test');
const assert = require('node:assert/strict');
const { VectorStore, doc } = require('./helpers');

const DIM = 4;
const STORE = new VectorStore(DIM);
for (let i = 0; i < 30; i++) {
  STORE.addDocument(doc(`d${i}`, i % 3 ? 'the cat sat' : 'a dog ran', [Math.sin(i), Math.cos(i), i / 30, 1]));
}
STORE.finalize();
const Q = [0.5, -0.25, 1, 0.125];
const F32 = Float32Array.from(Q);
const ids = (results) => results.map((r) => `${r.id}:${r.score}`);

test('accepted argument forms answer as their canonical form', async (t) => {
  const cases = [
    ['searchVector with a number[]', () => STORE.searchVector(Q, 5), () => STORE.searchVector(F32, 5)],
    ['searchVector with a Float64Array', () => STORE.searchVector(Float64Array.from(Q), 5), () => STORE.searchVector(F32, 5)],
    ['searchVector normalize undefined', () => STORE.searchVector(F32, 5, undefined), () => STORE.searchVector(F32, 5, true)],
    ['searchVector k above the size', () => STORE.searchVector(F32, 2 ** 32), () => STORE.searchVector(F32, 30)],
    ['searchVector k = 1e300', () => STORE.searchVector(F32, 1e300), () => STORE.searchVector(F32, 30)],
    ['searchVector k = 0', () => STORE.searchVector(F32, 0), () => []],
    ['searchVector k = -0', () => STORE.searchVector(F32, -0), () => []],
    ['search with an empty text', () => STORE.search(F32, 5, ''), () => STORE.searchVector(F32, 5)],
    ['search with undefined text', () => STORE.search(F32, 5, undefined), () => STORE.searchVector(F32, 5)],
    ['search with false', () => STORE.search(Q, 5, false), () => STORE.searchVector(F32, 5, false)],
    ['search with a text', () => STORE.search(Q, 5, 'cat'), () => STORE.searchHybrid(F32, 'cat', 5)],
    ['searchHybrid undefined weights', () => STORE.searchHybrid(Q, 'cat', 5, undefined, undefined), () => STORE.searchHybrid(F32, 'cat', 5, 0.5, 0.5)],
    ['searchHybrid undefined first weight', () => STORE.searchHybrid(Q, 'cat', 5, undefined, 0.9), () => STORE.searchHybrid(F32, 'cat', 5, 0.5, 0.9)],
    ['searchHybrid zero weights', () => STORE.searchHybrid(Q, 'cat', 5, 0, 0).length, () => 5],
    ['searchHybrid k above the size', () => STORE.searchHybrid(Q, 'cat', 1e9), () => STORE.searchHybrid(F32, 'cat', 30)],
    ['searchBM25 k undefined', () => STORE.searchBM25('dog', undefined), () => STORE.searchBM25('dog')],
    ['searchBM25 k above the size', () => STORE.searchBM25('dog', 2 ** 40), () => STORE.searchBM25('dog')],
  ];
  for (const [name, got, want] of cases) {
    await t.test(name, () => {
      const g = got();
      const w = want();
      if (Array.isArray(g)) assert.deepEqual(ids(g), ids(w));
      else assert.equal(g, w);
    });
  }
});

test('refused arguments throw an error that names them', async (t) => {
  const cases = [
    ['query a string', () => STORE.searchVector('1,2,3,4', 3), TypeError, 'query must be a Float32Array, a Float64Array or an array of numbers, got a string'],
    ['query an Int32Array', () => STORE.searchVector(new Int32Array(4), 3), TypeError, 'query must be a Float32Array, a Float64Array or an array of numbers, got an Int32Array'],
    ['query missing', () => STORE.searchHybrid(undefined, 'cat', 3), TypeError, 'query must be a Float32Array, a Float64Array or an array of numbers, got undefined'],
    ['query element not a number', () => STORE.search([1, 2, null, 4], 3), TypeError, 'query[2] must be a number, got null'],
    ['query too short', () => STORE.searchVector([1, 2, 3], 3), RangeError, "query has 3 values but the store's dimension is 4"],
    ['k missing', () => STORE.searchVector(F32), TypeError, 'k must be a number, got undefined'],
    ['k a string', () => STORE.search(F32, '3'), TypeError, 'k must be a number, got a string'],
    ['k negative', () => STORE.searchVector(F32, -5), RangeError, 'k must be a non-negative integer, got -5'],
    ['k fractional', () => STORE.searchVector(F32, 2.7), RangeError, 'k must be a non-negative integer, got 2.7'],
    ['k NaN', () => STORE.searchHybrid(F32, 'cat', NaN), RangeError, 'k must be a non-negative integer, got NaN'],
    ['k Infinity', () => STORE.searchBM25('cat', Infinity), RangeError, 'k must be a non-negative integer, got Infinity'],
    ['k null', () => STORE.searchBM25('cat', null), TypeError, 'k must be a number, got null'],
    ['normalize a number', () => STORE.searchVector(F32, 3, 1), TypeError, 'searchVector: the third argument must be a boolean (normalize) or an options object, got the number 1'],
    ['search third argument an array', () => STORE.search(F32, 3, [1]), TypeError, 'search: the third argument must be a text, a boolean (normalize) or an options object, got an array'],
    ['hybrid text a number', () => STORE.searchHybrid(F32, 5, 3), TypeError, 'text must be a string, got the number 5'],
    ['vector weight NaN', () => STORE.searchHybrid(F32, 'cat', 3, NaN), RangeError, 'vectorWeight must be a finite number >= 0, got NaN'],
    ['vector weight negative', () => STORE.searchHybrid(F32, 'cat', 3, -1), RangeError, 'vectorWeight must be a finite number >= 0, got -1'],
    ['keyword weight Infinity', () => STORE.searchHybrid(F32, 'cat', 3, 0.5, Infinity), RangeError, 'keywordWeight must be a finite number >= 0, got Infinity'],
    ['keyword weight a string', () => STORE.searchHybrid(F32, 'cat', 3, 0.5, '1'), TypeError, 'keywordWeight must be a number, got a string'],
    ['BM25 term not a string', () => STORE.searchBM25(['cat', 5]), TypeError, 'query[1] must be a string, got the number 5'],
    ['path not a string', () => STORE.loadDir(7), TypeError, 'path must be a string, got the number 7'],
    ['path with NUL', () => new VectorStore(2).loadDirMMap('/tmp\0/../etc'), TypeError, 'path must be a string without null bytes'],
  ];
  for (const [name, fn, type, message] of cases) {
    await t.test(name, () => {
      assert.throws(fn, (e) => {
        assert.ok(e instanceof type, `${e}`);
        assert.equal(e.message, message);
        return true;
      });
    });
  }
});

test('a path with NUL loads nothing in any loader', async () => {
  for (const method of ['loadDir', 'loadDirMMap', 'loadDirAdaptive']) {
    const store = new VectorStore(2);
    assert.throws(() => store[method](`${__dirname}\0/../fixtures`), TypeError);
    assert.equal(store.isFinalized(), false, method);
  }
  const store = new VectorStore(2);
  await assert.rejects(store.loadDirAsync(`${__dirname}\0`), { name: 'TypeError', message: 'path must be a string without null bytes' });
  assert.equal(store.isFinalized(), false);
});
