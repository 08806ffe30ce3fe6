'use strict';
// loadDirAsync: the load runs off the JavaScript thread, reports progress on
// it, and settles with the load report; the synchronous loaders return the
// same report.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { monitorEventLoopDelay } = require('perf_hooks');
const { VectorStore, runChild, fixtureDir, tmpDir, doc, SANITIZED } = require('./helpers');

// Files of `perFile` documents each, dimension 8, written once per process.
function corpusDir(files, perFile) {
  const dir = tmpDir('hybridstore-async-');
  for (let f = 0; f < files; f++) {
    const docs = [];
    for (let i = 0; i < perFile; i++) {
      const n = f * perFile + i;
      docs.push(doc(`d${n}`, `document ${n} about ${n % 7 ? 'cats' : 'dogs'} and the weather`, Array.from({ length: 8 }, (_, j) => Math.sin(n + j))));
    }
    fs.writeFileSync(path.join(dir, `part-${f}.json`), JSON.stringify(docs));
  }
  return dir;
}

const SMALL = corpusDir(12, 50);
const quiet = async (fn) => {
  const write = process.stderr.write;
  process.stderr.write = () => true;
  try {
    return await fn();
  } finally {
    process.stderr.write = write;
  }
};

test('loadDirAsync loads what loadDir loads and resolves to the report', async (t) => {
  for (const [mode, sync] of [[undefined, 'loadDir'], ['adaptive', 'loadDirAdaptive'], ['mmap', 'loadDirMMap']]) {
    await t.test(`mode ${mode}`, async () => {
      const a = new VectorStore(8);
      const report = await quiet(() => a.loadDirAsync(SMALL, mode && { mode }));
      assert.equal(report.files, 12);
      assert.equal(report.documents, 600);
      assert.deepEqual(report.errors, [], 'a clean load has nothing to report');
      assert.deepEqual([report.filesReadByReader, report.filesReadByParsers], [0, 12]);
      const b = new VectorStore(8);
      assert.deepEqual(await quiet(() => b[sync](SMALL)), report, 'the synchronous loader returns the same report');
      assert.equal(a.isFinalized(), true);
      const q = new Float32Array(8).fill(1);
      assert.deepEqual(a.searchVector(q, 600).map((r) => r.id), b.searchVector(q, 600).map((r) => r.id));
    });
  }
});

test('progress arrives on the JavaScript thread and ends with every file done', async () => {
  const store = new VectorStore(8);
  const seen = [];
  let sync = true;
  const promise = quiet(() => store.loadDirAsync(SMALL, { onProgress: (p) => seen.push({ ...p, sync }) }));
  sync = false;
  const report = await promise;
  assert.ok(seen.length >= 1);
  assert.ok(seen.every((p) => !p.sync), 'never called from inside loadDirAsync itself');
  for (const p of seen) assert.deepEqual(Object.keys(p), ['files', 'filesDone', 'documents', 'sync']);
  for (let i = 1; i < seen.length; i++) {
    assert.ok(seen[i].filesDone >= seen[i - 1].filesDone && seen[i].documents >= seen[i - 1].documents);
  }
  assert.deepEqual(seen.at(-1), { files: 12, filesDone: 12, documents: 600, sync: false });
  assert.equal(report.documents, 600);
});

test('onProgress tells of completion exactly once', async () => {
  const one = fixtureDir({ 'a.json': [doc('a', 't', new Array(8).fill(1))] });
  for (const dir of [one, SMALL]) {
    for (let run = 0; run < 20; run++) {
      const store = new VectorStore(8, { log: false });
      const done = [];
      const report = await store.loadDirAsync(dir, { onProgress: (p) => p.filesDone === p.files && done.push(p) });
      assert.deepEqual(done, [{ files: report.files, filesDone: report.files, documents: report.documents }]);
    }
  }
});

test('the report holds only what was not loaded, and { log: false } keeps every line off the standard error stream', () => {
  const big = JSON.stringify(doc('big', 'large file', new Array(8).fill(1))) + ' '.repeat(6 * 2 ** 20);
  const clean = fixtureDir({ 'a.json': [doc('a', 't', new Array(8).fill(1))], 'big.json': big });
  const faulty = fixtureDir({ 'bad.json': '[{"id":"x","text":"t"}, 5]', 'good.json': doc('g', 't', new Array(8).fill(1)) });
  const script = (options) => `
    const reports = [];
    for (const dir of [${JSON.stringify(clean)}, ${JSON.stringify(faulty)}]) {
      reports.push(new VectorStore(8, ${options}).loadDir(dir));
    }
    const s = new VectorStore(8, ${options});
    try { s.addDocument({ id: 'a', text: 't', metadata: { embedding: [1] } }); } catch (e) {}
    reports.push(await new VectorStore(8, ${options}).loadDirAsync(${JSON.stringify(faulty)}));
    console.log(JSON.stringify(reports));`;
  const loud = runChild(`(async () => { ${script('{}')} })()`);
  const quiet = runChild(`(async () => { ${script('{ log: false }')} })()`);
  assert.equal(loud.status, 0, loud.stderr);
  assert.equal(quiet.status, 0, quiet.stderr);
  const [cleanReport, faultyReport, asyncReport] = JSON.parse(quiet.stdout);
  assert.deepEqual(JSON.parse(loud.stdout), [cleanReport, faultyReport, asyncReport], 'the same reports either way');
  // The parser threads read large files too.
  assert.deepEqual(cleanReport, { files: 2, documents: 2, filesReadByReader: 0, filesReadByParsers: 2, errors: [] });
  const bad = path.join(faulty, 'bad.json');
  assert.deepEqual(faultyReport.errors.map((e) => [e.path, e.message]), [
    [bad, `Error adding document from ${bad} [0]: Missing required field 'metadata'`],
    [bad, `Error in ${bad}: element 1 (byte 24) is a number, not a document object; skipped`],
  ]);
  assert.deepEqual(asyncReport, faultyReport);
  // Written by default, the summary included; nothing at all with log: false.
  assert.match(loud.stderr, /^Adaptive loader: 2 files read by the parser threads \(1 under 5 MiB, 1 of 5 MiB or more\)$/m);
  assert.match(loud.stderr, /^Embedding dimension mismatch: expected 8, got 1$/m);
  assert.equal(loud.stderr.split('\n').filter((l) => l.includes(bad)).length, 4);
  assert.equal(quiet.stderr, '');
  assert.throws(() => new VectorStore(8, { log: 'no' }), { name: 'TypeError', message: 'options.log must be a boolean, got a string' });
});

test('while a load runs, changes are refused, searches answer [], and the store is kept', async () => {
  const big = corpusDir(40, 500);
  let store = new VectorStore(8);
  const registry = new FinalizationRegistry(() => {
    collected = true;
  });
  let collected = false;
  registry.register(store, 'store');
  const pending = quiet(() => store.loadDirAsync(big));
  const busy = { message: 'A load is in progress on this store' };
  assert.throws(() => store.addDocument(doc('x', 't', new Float32Array(8))), { message: 'Document add error: A load is in progress on this store' });
  assert.throws(() => store.finalize(), busy);
  assert.throws(() => store.normalize(), busy);
  assert.throws(() => store.setBM25Parameters(1, 0.5), busy);
  assert.throws(() => store.loadDir(big), busy);
  const second = store.loadDirAsync(big);
  // All before the first await: the load cannot have ended yet.
  assert.deepEqual(store.searchVector(new Float32Array(8), 5), []);
  assert.deepEqual(store.searchBM25('cats'), []);
  assert.equal(store.isFinalized(), false);
  await assert.rejects(second, busy);
  // The pending load is now the only holder of the store.
  store = null;
  let settled = false;
  let collectedBeforeSettling = null;
  pending.then(() => {
    settled = true;
    collectedBeforeSettling = collected;
  });
  let collections = 0;
  while (!settled) {
    global.gc?.();
    collections++;
    await new Promise((r) => setTimeout(r, 1));
  }
  const report = await pending;
  assert.equal(report.documents, 20000);
  assert.ok(collections >= 1);
  assert.equal(collectedBeforeSettling, false);
});

test('a load stays in progress until its Promise settles, however soon its threads end', async () => {
  const store = new VectorStore(8, { log: false });
  const pending = store.loadDirAsync(SMALL);
  // Hold the JavaScript thread well past the end of the load's threads.
  const until = Date.now() + 500;
  while (Date.now() < until) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
  assert.equal(store.isFinalized(), false);
  const q = new Float32Array(8).fill(1);
  assert.deepEqual(store.searchVector(q, 5), []);
  assert.deepEqual(store.searchVectorBatch([q], 5), [[]]);
  assert.deepEqual(store.searchBM25('cats'), []);
  assert.deepEqual(store.searchHybrid(q, 'cats', 5, 0.5, 0.5), []);
  assert.deepEqual(store.search(q, 5, 'cats'), []);
  assert.throws(() => store.finalize(), { message: 'A load is in progress on this store' });
  const report = await pending;
  assert.equal(report.documents, 600);
  assert.equal(store.isFinalized(), true);
  assert.equal(store.searchVector(q, 5).length, 5);
});

test('a directory that cannot be listed rejects as loadDir throws, and the store stays open', async () => {
  const missing = path.join(tmpDir(), 'missing');
  const store = new VectorStore(2);
  let thrown;
  try {
    new VectorStore(2).loadDir(missing);
  } catch (e) {
    thrown = e;
  }
  assert.ok(thrown instanceof Error);
  await assert.rejects(store.loadDirAsync(missing), (e) => e instanceof Error && e.message === thrown.message);
  assert.equal(store.isFinalized(), false);
  store.addDocument(doc('a', 'still open', [1, 2]));
  assert.equal(store.size(), 1);
});

test('loadDirAsync options are checked, and a bad one rejects', async () => {
  const cases = [
    [7, "options must be an object, got the number 7"],
    [{ mode: 'read' }, "options.mode must be 'adaptive' or 'mmap', got 'read'"],
    [{ mode: 1 }, "options.mode must be 'adaptive' or 'mmap', got the number 1"],
    [{ onProgress: 'log' }, 'options.onProgress must be a function, got a string'],
  ];
  for (const [options, message] of cases) {
    const store = new VectorStore(8);
    await assert.rejects(store.loadDirAsync(SMALL, options), (e) => e instanceof TypeError && e.message === message);
    assert.equal(store.isFinalized(), false);
  }
  await assert.rejects(new VectorStore(8).loadDirAsync(), { name: 'TypeError', message: 'path must be a string, got undefined' });
  // An option it does not know is an Error naming it, as in searches.
  for (const [options, name] of [[{ onProgess: () => {} }, 'onProgess'], [{ thread: 2 }, 'thread'], [{ mode: 'mmap', Mode: 'x' }, 'Mode']]) {
    const store = new VectorStore(8);
    await assert.rejects(store.loadDirAsync(SMALL, options), (e) => e.constructor === Error && e.message === `loadDirAsync has no option "${name}"`);
    assert.equal(store.isFinalized(), false);
  }
  const store = new VectorStore(8);
  assert.equal((await quiet(() => store.loadDirAsync(SMALL, { mode: undefined, onProgress: undefined }))).documents, 600);
});

test('an onProgress that throws rejects the load with its error; the documents are loaded', async () => {
  const store = new VectorStore(8);
  const boom = new Error('progress failed');
  let calls = 0;
  await assert.rejects(
    quiet(() => store.loadDirAsync(SMALL, { onProgress() { calls++; throw boom; } })),
    (e) => e === boom,
  );
  assert.equal(calls, 1, 'not called again after it threw');
  assert.equal(store.isFinalized(), true);
  assert.equal(store.size(), 600);
});

test('the event loop keeps running during a load of 50,000 documents', async () => {
  const dir = corpusDir(50, 1000);
  // Stores of the earlier tests are destroyed on this thread when collected: not during the measurement.
  for (let i = 0; i < 3; i++) {
    global.gc?.();
    await new Promise((r) => setImmediate(r));
  }
  const store = new VectorStore(8);
  const h = monitorEventLoopDelay({ resolution: 1 });
  let ticks = 0;
  const timer = setInterval(() => ticks++, 1);
  h.enable();
  const start = process.hrtime.bigint();
  const report = await quiet(() => store.loadDirAsync(dir));
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  h.disable();
  clearInterval(timer);
  assert.equal(report.documents, 50000);
  const maxMs = h.max / 1e6;
  console.log(`# event-loop delay during a 50,000-document load of ${ms.toFixed(0)} ms: max ${maxMs.toFixed(1)} ms, p99 ${(h.percentile(99) / 1e6).toFixed(1)} ms`);
  // A load on the JavaScript thread would stall the loop for about its whole
  // duration and let no timer run; the bound allows for a busy machine.
  if (!SANITIZED) assert.ok(maxMs < Math.max(200, ms / 2), `event loop blocked for ${maxMs} of ${ms} ms`);
  // A load that held the thread would let no 1 ms tick run before it settled; a load of tens of
  // milliseconds on a fast machine leaves room for only a few.
  assert.ok(ticks >= 2, `${ticks} timer ticks during a load of ${ms.toFixed(0)} ms`);
});

test('ending a worker or the process while a worker uses a store is clean', async (t) => {
  const dir = corpusDir(20, 500);
  const body = (work, end) => `
    const { Worker } = require('worker_threads');
    const worker = new Worker(${JSON.stringify(`
      const { VectorStore } = require(${JSON.stringify(require('./helpers').ROOT)});
      const { parentPort } = require('worker_threads');
      process.stderr.write = () => true;
      const s = new VectorStore(8);
      ${work}
    `)}, { eval: true });
    worker.once('message', () => setTimeout(() => { ${end} }, 30));
    worker.on('error', (e) => { console.log('worker error', e); process.exit(3); });
  `;
  const SEARCHING = `
    for (let i = 0; i < 500; i++) s.addDocument({ id: 'd' + i, text: 'cat dog ' + i, metadata: { embedding: new Float32Array(8).fill(i) } });
    s.finalize();
    parentPort.postMessage('ready');
    for (;;) {
      try { s.addDocument({ id: 'x', text: 't', metadata: { embedding: [1] } }); } catch {}
      try { s.searchVector('bad', 3); } catch {}
      s.searchBM25('cat dog');
    }`;
  const LOADING = `
    parentPort.postMessage('ready');
    s.loadDirAsync(${JSON.stringify(dir)}).then(() => parentPort.postMessage('done'));
    setInterval(() => {}, 1000);`;
  const cases = [
    ['terminate a searching worker', SEARCHING, "worker.terminate().then(() => console.log('ended'))"],
    ['exit while a worker searches', SEARCHING, "console.log('ended'); process.exit(0)"],
    ['terminate a loading worker', LOADING, "worker.terminate().then(() => console.log('ended'))"],
    ['exit while a worker loads', LOADING, "console.log('ended'); process.exit(0)"],
  ];
  for (const [name, work, end] of cases) {
    await t.test(name, () => {
      const r = runChild(body(work, end));
      assert.equal(r.signal, null, r.stderr.slice(-2000));
      assert.equal(r.status, 0, r.stderr.slice(-2000));
      assert.doesNotMatch(r.stderr, /FATAL ERROR/);
      assert.equal(r.stdout, 'ended\n');
    });
  }
  await t.test('exit while the main thread loads', () => {
    const r = runChild(`
      process.stderr.write = () => true;
      new VectorStore(8).loadDirAsync(${JSON.stringify(dir)});
      setTimeout(() => { console.log('ended'); process.exit(0); }, 5);
    `);
    assert.equal(r.signal, null, r.stderr.slice(-2000));
    assert.equal(r.status, 0, r.stderr.slice(-2000));
    assert.equal(r.stdout, 'ended\n');
  });
});
