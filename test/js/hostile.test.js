'use strict';
// Whatever a caller passes, the store answers or throws a JavaScript exception;
// the process never dies. Every sweep runs in a child process so that a crash
// shows as a signal instead of ending the test runner.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { VectorStore, runChild, fixtureDir, tmpDir, doc, SANITIZED } = require('./helpers');

const MODES = ['loadDir', 'loadDirMMap', 'loadDirAdaptive'];

// Runs in the child: calls every method with hostile values in each argument
// position, on an open, a filled-but-open and a finalized store. It yields to
// the event loop now and then, where the host destroys collected stores, so
// that the hundreds of stores it makes do not all stay in memory at once.
async function sweep() {
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  const thrower = new Proxy({}, {
    get() { throw new Error('trap get'); },
    has() { throw new Error('trap has'); },
    ownKeys() { throw new Error('trap ownKeys'); },
    getOwnPropertyDescriptor() { throw new Error('trap descriptor'); },
    getPrototypeOf() { throw new Error('trap prototype'); },
  });
  const detached = new Float32Array(4);
  structuredClone(detached.buffer, { transfer: [detached.buffer] });
  const shrinking = [1, 2, 3, 4];
  Object.defineProperty(shrinking, 1, { get() { shrinking.length = 0; return 2; } });
  const growing = [1, 2];
  Object.defineProperty(growing, 1, { get() { for (let i = 0; i < 1000; i++) growing.push(i); return 2; } });
  const valueOfThrows = { valueOf() { throw new Error('valueOf'); }, toString() { throw new Error('toString'); } };
  const hostile = [
    undefined, null, true, false, 0, -0, -1, 1.5, NaN, Infinity, -Infinity, 2 ** 31, 2 ** 32, 2 ** 32 + 3, 2 ** 53,
    -(2 ** 31), -(2 ** 63), 1e308, -1e308, 5e-324, 10n, -(2n ** 70n), Symbol('s'), '', 'text', 'x'.repeat(100000),
    '\u0000\ud800', {}, [], [1, 2, 3, 4], new Array(5), thrower, valueOfThrows, () => 1, new Date(0), /re/,
    new Float32Array(0), new Float32Array(4), new Float32Array(1 << 16), new Float64Array(4), new Uint8Array(16),
    new Int32Array(4), detached, new Float32Array(new ArrayBuffer(20), 4, 4), new DataView(new ArrayBuffer(16)),
    new ArrayBuffer(16), new SharedArrayBuffer(16), Object.create(null),
    { id: thrower }, { id: 'a', text: thrower }, { id: 'a', text: 't', metadata: thrower },
    { id: 'a', text: 't', metadata: { embedding: thrower } }, { id: 'a', text: 't', metadata: { embedding: [1, thrower, 3, 4] } },
    { id: 'a', text: 't', metadata: { embedding: [1, Symbol('v'), 3, 4] } }, { id: 'a', text: 't', metadata: { embedding: [1, 2n, 3, 4] } },
    { id: 'a', text: 't', metadata: { embedding: shrinking } }, { id: 'a', text: 't', metadata: { embedding: growing } },
    { id: 'a', text: 't', metadata: { embedding: new Float32Array(4) } }, { id: 'a', text: 't', metadata: { embedding: { length: 2 ** 32 - 1 } } },
    { id: 'a', text: 't', metadata: { embedding: [NaN, Infinity, -Infinity, 1e308] } },
    { id: 'a', text: 't', metadata: { embedding: [1, 2, 3, 4], toJSON() { throw new Error('toJSON'); } } },
    { id: 'a', text: 't', metadata: { embedding: [1, 2, 3, 4], other: thrower } },
    { id: 'a', text: 't', metadata: { embedding: [1, 2, 3, 4], big: 1n } },
    { id: 'a', text: 't', metadata: new Proxy({ embedding: [1, 2, 3, 4] }, { ownKeys() { throw new Error('keys'); } }) },
    { id: valueOfThrows, text: 't', metadata: { embedding: [1, 2, 3, 4] } },
    { id: 1, text: 2, metadata: { embedding: [1, 2, 3, 4] } },
  ];
  const q = new Float32Array([1, 0, 0, 0]);
  const valid = {
    loadDir: ['/nonexistent/hybridstore-hostile'], loadDirMMap: ['/nonexistent/hybridstore-hostile'],
    loadDirAdaptive: ['/nonexistent/hybridstore-hostile'],
    addDocument: [{ id: 'ok', text: 'fine words', metadata: { embedding: [1, 2, 3, 4] } }],
    search: [q, 3, 'fine', {}], searchVector: [q, 3, true], searchVectorBatch: [[q, q], 3, { filter: { a: 1 } }],
    searchBM25: ['fine', 3, {}], searchHybrid: [q, 'fine', 3, 0.5, 0.5, { candidates: 3 }],
    setBM25Parameters: [1.2, 0.75, 1], normalize: [], finalize: [], isFinalized: [], size: [],
    // Last: while its load runs, the store refuses changes.
    loadDirAsync: ['/nonexistent/hybridstore-hostile', { mode: 'mmap', onProgress() {} }],
  };
  const stores = () => {
    const open = new VectorStore(4);
    const filled = new VectorStore(4);
    for (let i = 0; i < 20; i++) filled.addDocument({ id: 'd' + i, text: 'fine words ' + i, metadata: { embedding: [i, 1, 2, 3] } });
    const closed = new VectorStore(4);
    for (let i = 0; i < 20; i++) closed.addDocument({ id: 'd' + i, text: 'fine words ' + i, metadata: { embedding: [i, 1, 2, 3] } });
    closed.finalize();
    return [open, filled, closed];
  };
  let calls = 0;
  let thrown = 0;
  const strange = [];
  const pending = [];
  const call = (store, method, args) => {
    calls++;
    try {
      const r = store[method](...args);
      // A Promise load refuses by rejecting; its settling is awaited below.
      if (r instanceof Promise) {
        pending.push(r.then(() => {}, (e) => {
          thrown++;
          if (!(e instanceof Error)) strange.push(`${method}: rejected with ${typeof e}`);
        }));
      }
    } catch (e) {
      thrown++;
      // Our own throws are Errors; a value a trap or getter threw passes through unchanged.
      if (!(e instanceof Error)) strange.push(`${method}: threw ${typeof e}`);
    }
  };
  for (const store of stores()) {
    for (const [method, args] of Object.entries(valid)) {
      if (method === 'normalize' || method === 'finalize') continue;
      for (let pos = 0; pos < Math.max(args.length, 1) + 1; pos++) {
        for (const value of hostile) {
          const a = args.slice();
          a[pos] = value;
          call(store, method, a);
        }
      }
      for (const value of hostile) call(store, method, [value, value, value, value, value]);
      call(store, method, []);
      await settle();
    }
  }
  for (const method of ['normalize', 'finalize']) {
    for (const value of hostile) {
      call(new VectorStore(4), method, [value]);
      await settle();
    }
  }
  for (const value of hostile) {
    calls++;
    try { new VectorStore(value); } catch { thrown++; }
    await settle();
  }
  await Promise.all(pending);
  const store = stores()[2];
  const results = store.searchHybrid(q, 'fine', 5, 0.5, 0.5).length;
  console.log(JSON.stringify({ calls, thrown, strange, results, size: store.size() }));
}

test('every method with hostile arguments throws JavaScript exceptions only', () => {
  const r = runChild(`(${sweep})().catch((e) => { console.error(e); process.exit(1); });`);
  assert.equal(r.signal, null, r.stderr.slice(-3000));
  assert.equal(r.status, 0, r.stderr.slice(-3000));
  const out = JSON.parse(r.stdout);
  assert.ok(out.calls > 5000, `${out.calls} calls`);
  assert.ok(out.thrown > 1000, `${out.thrown} throws`);
  assert.deepEqual(out.strange, []);
  // The stores still work after all that.
  assert.equal(out.results, 5);
  assert.equal(out.size, 20);
});

// Prefixes of valid files of each shape; none may crash a load, and no prefix
// of a single-document file is a document.
test('every truncation of array and single-document files loads safely', () => {
  const single = JSON.stringify(doc('one', 'single "quoted" text', [1, 2], { tags: ['a', { b: null }] }));
  const array = JSON.stringify([doc('a0', 'first', [1, 2]), doc('a1', 'second', [3, 4], { n: -1.5e3 }), doc('a2', 'third', [5, 6])]);
  const files = {};
  for (let n = 0; n < single.length; n++) files[`s${String(n).padStart(4, '0')}.json`] = single.slice(0, n);
  for (let n = 0; n < array.length; n++) files[`a${String(n).padStart(4, '0')}.json`] = array.slice(0, n);
  files['whole-single.json'] = single;
  const dir = fixtureDir(files);
  const script = (method) => `
    const s = new VectorStore(2);
    s.${method}(${JSON.stringify(dir)});
    const ids = s.searchVector(new Float32Array(2), 1e6).map((r) => r.id);
    console.log(JSON.stringify({ size: s.size(), ids }));
  `;
  let first = null;
  for (const method of MODES) {
    const r = runChild(script(method));
    assert.equal(r.signal, null, `${method}: ${r.stderr.slice(-2000)}`);
    assert.equal(r.status, 0, `${method}: ${r.stderr.slice(-2000)}`);
    const { ids } = JSON.parse(r.stdout);
    assert.equal(ids.filter((id) => id === 'one').length, 1, method);
    for (const id of ids) assert.ok(['one', 'a0', 'a1', 'a2'].includes(id), id);
    const sorted = ids.slice().sort();
    if (first) assert.deepEqual(sorted, first, `${method} loads what loadDir loads`);
    else first = sorted;
  }
  fs.rmSync(dir, { recursive: true });
});

// Only documents need a shape: nesting inside metadata is kept as raw text,
// nesting elsewhere makes a file hold no document.
test('deep nesting exhausts no stack on any path', async (t) => {
  const depth = 5000;
  const nested = '['.repeat(depth) + ']'.repeat(depth);
  const inMetadata = `{"id":"deep","text":"t","metadata":{"embedding":[1,2],"deep":${nested}}}`;
  const dir = fixtureDir({
    'array.json': nested,
    'object.json': '{"a":'.repeat(depth) + '1' + '}'.repeat(depth),
    'metadata.json': inMetadata,
    'ok.json': doc('ok', 'fine', [1, 2]),
  });
  for (const method of MODES) {
    await t.test(method, () => {
      const r = runChild(`
        const s = new VectorStore(2);
        s.${method}(${JSON.stringify(dir)});
        console.log(JSON.stringify(s.searchVector(new Float32Array(2), 10).map((r) => [r.id, r.metadata_json])));
      `);
      assert.equal(r.signal, null, r.stderr);
      assert.equal(r.status, 0, r.stderr);
      const found = Object.fromEntries(JSON.parse(r.stdout));
      assert.deepEqual(Object.keys(found).sort(), ['deep', 'ok']);
      assert.equal(found.deep, `{"embedding":[1,2],"deep":${nested}}`);
    });
  }
  await t.test('addDocument', () => {
    let deep = [];
    for (let i = 0; i < depth; i++) deep = [deep];
    const store = new VectorStore(2);
    // JSON.stringify, which composes the metadata, runs out of stack first.
    assert.throws(() => store.addDocument(doc('deep', 't', [1, 2], { deep })), RangeError);
    assert.equal(store.size(), 0);
    store.addDocument(doc('ok', 't', [1, 2]));
    assert.equal(store.size(), 1);
  });
  fs.rmSync(dir, { recursive: true });
});

test('a file document larger than an arena block loads in every mode', async (t) => {
  const dir = tmpDir();
  const big = path.join(dir, 'big.json');
  fs.writeFileSync(big, JSON.stringify(doc('big', 'x'.repeat(64 * 2 ** 20), [1, 2])));
  fs.writeFileSync(path.join(dir, 'small.json'), JSON.stringify(doc('small', 'fine', [1, 2])));
  for (const method of MODES) {
    await t.test(method, () => {
      const r = runChild(`
        const s = new VectorStore(2);
        s.${method}(${JSON.stringify(dir)});
        const hits = s.searchVector(new Float32Array(2), 10);
        console.log(JSON.stringify(hits.map((r) => [r.id, r.text.length]).sort()));
      `);
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(JSON.parse(r.stdout), [['big', 64 * 2 ** 20], ['small', 4]]);
      assert.doesNotMatch(r.stderr, /error|failed/i);
    });
  }
  fs.rmSync(dir, { recursive: true });
});

test('a load past one million documents stops at capacity with one line', () => {
  const dir = tmpDir();
  let n = 0;
  for (let f = 0; n < 1_000_001; f++) {
    const parts = [];
    for (let i = 0; i < 1000 && n < 1_000_001; i++, n++) parts.push(`{"id":"${n}","text":"","metadata":{"embedding":[1]}}`);
    fs.writeFileSync(path.join(dir, `f${String(f).padStart(4, '0')}.json`), `[${parts.join(',')}]`);
  }
  const r = runChild(`
    const s = new VectorStore(1);
    s.loadDir(${JSON.stringify(dir)});
    console.log(JSON.stringify({ size: s.size(), finalized: s.isFinalized() }));
  `);
  assert.equal(r.status, 0, r.stderr.slice(-2000));
  assert.deepEqual(JSON.parse(r.stdout), { size: 1_000_000, finalized: true });
  const lines = r.stderr.split('\n').filter((line) => line && !line.startsWith('Adaptive loader: '));
  assert.equal(lines.length, 1, r.stderr.slice(0, 2000));
  // The one past the capacity is the last, in the order of the file names.
  assert.equal(lines[0], `Error adding document from ${path.join(dir, 'f1000.json')} [0]: Store capacity exceeded: the store holds at most 1000000 documents`);
  fs.rmSync(dir, { recursive: true });
});

// Resident memory after dropping loaded stores comes back near where it was,
// and does not creep from one load to the next.
test('a dropped loaded store gives its memory back', { skip: SANITIZED && 'sanitizer allocators keep freed memory' }, () => {
  const dir = tmpDir();
  for (let f = 0; f < 20; f++) {
    const docs = [];
    for (let i = 0; i < 1000; i++) {
      const id = f * 1000 + i;
      docs.push(doc(`d${id}`, `words ${id % 97} more words number ${id} and some shared text`, Array.from({ length: 256 }, (_, j) => ((id * 31 + j) % 17) / 17)));
    }
    fs.writeFileSync(path.join(dir, `f${f}.json`), JSON.stringify(docs));
  }
  const r = runChild(`
    const settle = async () => {
      for (let i = 0; i < 4; i++) { global.gc(); await new Promise((r) => setTimeout(r, 20)); }
      return process.memoryUsage().rss;
    };
    (async () => {
      const rss = [await settle()];
      let loaded = 0;
      for (let cycle = 0; cycle < 5; cycle++) {
        let s = new VectorStore(256);
        s.loadDir(${JSON.stringify(dir)});
        loaded = Math.max(loaded, process.memoryUsage().rss);
        if (s.size() !== 20000) throw new Error('loaded ' + s.size());
        s = null;
        rss.push(await settle());
      }
      console.log(JSON.stringify({ rss, loaded }));
    })();
  `, { nodeArgs: ['--expose-gc'] });
  assert.equal(r.status, 0, r.stderr);
  const { rss, loaded } = JSON.parse(r.stdout);
  const MiB = 2 ** 20;
  const grown = loaded - rss[0];
  const show = `start ${(rss[0] / MiB).toFixed(0)} MiB, loaded ${(loaded / MiB).toFixed(0)} MiB, after each drop ${rss.slice(1).map((x) => (x / MiB).toFixed(0)).join(', ')} MiB`;
  assert.ok(grown > 100 * MiB, show);
  assert.ok(rss[1] - rss[0] < 0.25 * grown, show);
  assert.ok(rss[5] - rss[1] < 48 * MiB, show);
  fs.rmSync(dir, { recursive: true });
});
