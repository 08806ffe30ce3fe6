'use strict';
// The native module as JavaScript sees it: its exports, the class's prototype and constructor, foreign receivers and memory.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ROOT, VectorStore, runChild, SANITIZED } = require('./helpers');

const METHODS = [
  'loadDir', 'loadDirMMap', 'loadDirAdaptive', 'addDocument', 'search', 'searchVector', 'searchVectorBatch',
  'searchBM25', 'searchHybrid', 'normalize', 'finalize', 'isFinalized', 'size', 'setBM25Parameters', 'loadDirAsync',
  'scanStats', 'searchAsync', 'searchVectorAsync', 'searchVectorBatchAsync', 'searchBM25Async', 'searchHybridAsync',
  'stats',
  'upsert', 'remove', 'get', 'has', 'count', 'documents', 'save', 'saveAsync', 'checkpoint', 'checkpointAsync', 'close',
  'upsertAsync', 'removeAsync',
];
const GETTERS = ['dimension'];

test('exports hold only the VectorStore class', () => {
  const exports = require(ROOT);
  assert.deepEqual(Object.keys(exports), ['VectorStore']);
  assert.equal(typeof exports.VectorStore, 'function');
  assert.equal(exports.VectorStore.name, 'VectorStore');
  assert.equal(require(process.env.HYBRIDSTORE_MODULE || `${ROOT}/build/Release/vector_store.node`), exports);
});

test('the prototype holds its methods in order, read-only and not enumerable, then its getters', () => {
  const own = Object.getOwnPropertyNames(VectorStore.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(own, [...METHODS, ...GETTERS]);
  for (const name of GETTERS) {
    const d = Object.getOwnPropertyDescriptor(VectorStore.prototype, name);
    assert.equal(typeof d.get, 'function', name);
    assert.equal(d.set, undefined, name);
    assert.equal(d.enumerable, false, name);
  }
  for (const name of METHODS) {
    const d = Object.getOwnPropertyDescriptor(VectorStore.prototype, name);
    assert.equal(d.enumerable, false, name);
    assert.equal(d.writable, false, name);
    assert.equal(d.configurable, false, name);
  }
  const store = new VectorStore(2);
  assert.deepEqual(Object.keys(store), []);
  assert.throws(() => {
    'use strict';
    VectorStore.prototype.size = () => 42;
  }, TypeError);
  assert.equal(store.size(), 0);
});

test('constructor argument rules', async (t) => {
  const cases = [
    { args: [3], dimension: 3 },
    { args: [1], dimension: 1 },
    { args: [65536], dimension: 65536 },
    { args: [3, undefined, 'extra'], dimension: 3 },
    { args: [3, {}], dimension: 3 },
    { args: [3, { capacity: 10, threads: 2 }], dimension: 3 },
    { args: [3, { capacity: 4294967295 }], dimension: 3 },
  ];
  for (const c of cases) {
    await t.test(`new VectorStore(${c.args.map(String).join(', ')})`, () => {
      const store = new VectorStore(...c.args);
      // A query shorter than the dimension names the dimension.
      assert.throws(() => store.searchVector(new Float32Array(0), 1), {
        name: 'RangeError',
        message: new RegExp(`dimension is ${c.dimension}\\b`),
      });
    });
  }
  // A dimension is a whole number from 1 to 65,536.
  for (const [value, shown] of [[0, '0'], [-1, '-1'], [1.5, '1.5'], [3.7, '3.7'], [NaN, 'NaN'], [Infinity, 'Infinity'],
    [65537, '65537'], [2 ** 32, '4294967296'], [-0, '0']]) {
    assert.throws(() => new VectorStore(value), {
      name: 'RangeError',
      message: `dimension must be a whole number from 1 to 65536, got ${shown}`,
    });
  }
  for (const [value, shown] of [[undefined, 'undefined'], ['3', 'a string'], [null, 'null'], [3n, 'a bigint']]) {
    assert.throws(() => new VectorStore(value), { name: 'TypeError', message: `dimension must be a number, got ${shown}` });
  }
  // Options it does not know are an Error naming them.
  for (const [options, name] of [[{ thread: 2 }, 'thread'], [{ capacity: 5, Threads: 1 }, 'Threads'], [{ filter: 1 }, 'filter']]) {
    assert.throws(() => new VectorStore(3, options), { name: 'Error', message: `VectorStore has no option "${name}"` });
  }
  for (const args of [[], ['3'], [null], [undefined], [{}], [3n], [3, 'extra'], [3, null], [3, { capacity: '10' }],
    [3, { threads: true }]]) {
    assert.throws(() => new VectorStore(...args), { name: 'TypeError' }, String(args));
  }
  // Capacities and thread counts that cannot be honoured.
  for (const options of [{ capacity: 0 }, { capacity: -1 }, { capacity: 2.5 }, { capacity: NaN }, { capacity: 2 ** 32 },
    { capacity: Infinity }, { threads: 0 }, { threads: 1.5 }, { threads: 1e6 }]) {
    assert.throws(() => new VectorStore(3, options), { name: 'RangeError', message: /must be an integer from 1 to \d+$/ },
      JSON.stringify(options));
  }
  assert.throws(() => VectorStore(3), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
});

test('methods called on a foreign receiver throw and touch no store', () => {
  const store = new VectorStore(1);
  store.addDocument({ id: 'a', text: 'x', metadata: { embedding: [1] } });
  for (const name of METHODS) {
    assert.throws(() => VectorStore.prototype[name].call({}, 'x'), Error, name);
    assert.throws(() => VectorStore.prototype[name].call(Object.create(VectorStore.prototype)), Error, name);
  }
  assert.equal(store.size(), 1);
  assert.equal(store.isFinalized(), false);
});

test('dropped stores are collected: 200 stores keep resident memory bounded', () => {
  const r = runChild(`
    (async () => {
      let peak = 0;
      for (let i = 0; i < 200; i++) {
        const s = new VectorStore(8);
        s.addDocument({ id: 'a' + i, text: 'some words here', metadata: { embedding: [1, 2, 3, 4, 5, 6, 7, 8] } });
        s.finalize();
        await new Promise((resolve) => setImmediate(resolve));
        peak = Math.max(peak, process.memoryUsage().rss);
      }
      console.log(JSON.stringify({ peak }));
    })();
  `);
  assert.equal(r.status, 0, r.stderr);
  const { peak } = JSON.parse(r.stdout);
  assert.ok(peak < 4 * 2 ** 30, `peak resident memory ${(peak / 2 ** 20).toFixed(0)} MiB`);
});

// A sanitizer runtime reserves terabytes of shadow memory and cannot start under ulimit -v.
test('a store that cannot get its memory is an Error, not a crash', { skip: SANITIZED && 'under a sanitizer' }, () => {
  const script = `
    const { VectorStore } = require(${JSON.stringify(ROOT)});
    const kept = [];
    try {
      for (let i = 0; i < 100; i++) kept.push(new VectorStore(4));
      console.log('no failure');
    } catch (e) {
      console.log(e.constructor.name + ': ' + e.message);
    }
  `;
  // Limit the address space so that construction fails after a few stores.
  const r = require('child_process').spawnSync('bash', ['-c', 'ulimit -v 2000000; exec "$0" -e "$1"', process.execPath, script], {
    encoding: 'utf8',
  });
  assert.equal(r.signal, null, r.stderr);
  assert.match(r.stdout, /^(Error: Out of memory|no failure)\n/);
});
