'use strict';
// The Promise forms of the searches resolve to what the synchronous forms return and reject
// where they throw; changes to the store wait for the searches in flight; large results are
// made over several turns of the event loop. Also the terms option, dimension and stats().
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const { ROOT, VectorStore, doc, rng, fixtureDir, moduleForOtherUsers, runChild, SANITIZED } = require('./helpers');

const DIM = 8;
const WORDS = ['the', 'river', 'stone', 'cat', 'dog', 'light', 'dark', 'run', 'fast', 'blue', 'a', 'of'];

function corpus(n, seed) {
  const r = rng(seed);
  return Array.from({ length: n }, (_, i) => {
    const words = Array.from({ length: 1 + Math.floor(r() * 9) }, () => WORDS[Math.floor(r() * WORDS.length)]);
    const embedding = Array.from({ length: DIM }, () => Math.round((r() * 2 - 1) * 1e6) / 1e6);
    return doc(`d${i}`, words.join(' '), embedding, { g: i % 5, tag: i % 2 ? 'odd' : 'even' });
  });
}

function build(docs, options) {
  const store = new VectorStore(DIM, options);
  for (const d of docs) store.addDocument(d);
  store.finalize();
  return store;
}

const STORE = build(corpus(2000, 11));
const r = rng(5);
const q = () => Float32Array.from({ length: DIM }, () => r() * 2 - 1);
const Q = q();
const Q2 = q();

// [method, arguments]: each Promise form against its synchronous form.
const CASES = [
  ['searchVector', [Q, 10]],
  ['searchVector', [Q, 5000]],
  ['searchVector', [Q, 7, false]],
  ['searchVector', [Array.from(Q), 7, { filter: { g: { $in: [1, 3] } } }]],
  ['searchVectorBatch', [[Q, Q2, Float64Array.from(Q2)], 6]],
  ['searchVectorBatch', [Float32Array.from([...Q, ...Q2]), 4, { filter: { tag: 'odd' }, normalize: false }]],
  ['searchVectorBatch', [[], 3]],
  ['searchBM25', ['the river']],
  ['searchBM25', [['cat', 'DOG', 'zebra'], 12]],
  ['searchBM25', ['dark light', { filter: { g: 2 }, terms: true }]],
  ['searchBM25', ['of a the', 30, { terms: true }]],
  ['searchBM25', ['']],
  ['searchHybrid', [Q, 'blue stone', 10]],
  ['searchHybrid', [Q, 'blue stone', 10, 0.2, 0.8, { candidates: 40, terms: true }]],
  ['searchHybrid', [Q2, 'fast', 5, { filter: { $or: [{ g: 0 }, { tag: 'odd' }] }, terms: true }]],
  ['search', [Q, 9]],
  ['search', [Q, 9, 'river cat', { terms: true }]],
  ['search', [Q, 9, { terms: true, filter: { g: 4 } }]],
  ['search', [Q, 9, false]],
];

test('every Promise form resolves to exactly what its synchronous form returns', async () => {
  for (const [method, args] of CASES) {
    const expected = STORE[method](...args);
    const promise = STORE[`${method}Async`](...args);
    assert.ok(promise instanceof Promise, method);
    assert.deepEqual(await promise, expected, `${method}(${args.length} arguments)`);
  }
  // Many at once, of every kind, each its own answer; synchronous searches meanwhile.
  const pending = Promise.all(CASES.map(([method, args]) => STORE[`${method}Async`](...args)));
  const expected = CASES.map(([method, args]) => STORE[method](...args));
  const all = await pending;
  all.forEach((got, i) => assert.deepEqual(got, expected[i], `${CASES[i][0]} #${i}`));
});

test('a Promise form rejects with the error its synchronous form throws, and runs no search', async () => {
  const bad = [
    ['searchVector', [new Float32Array(DIM - 1), 3]],
    ['searchVector', [Q, -1]],
    ['searchVector', [Q, 3, { terms: true }]],
    ['searchVectorBatch', ['queries', 3]],
    ['searchBM25', [['ok', 7]]],
    ['searchBM25', ['x', { filter: { g: { $near: 1 } } }]],
    ['searchBM25', ['x', { terms: 'yes' }]],
    ['searchHybrid', [Q, 'x', 3, -1]],
    ['searchHybrid', [Q, 'x', 3, { candidates: 1 }]],
    ['search', [Q, 3, 42]],
  ];
  for (const [method, args] of bad) {
    let thrown;
    try {
      STORE[method](...args);
    } catch (e) {
      thrown = e;
    }
    assert.ok(thrown, `${method} throws`);
    await assert.rejects(STORE[`${method}Async`](...args), (e) => e.constructor === thrown.constructor && e.message === thrown.message, method);
  }
});

test('changes issued while Promise searches are in flight wait for them: each sees the store as it was', async () => {
  const docs = corpus(3000, 12);
  const store = build(docs);
  const before = store.searchBM25('the river', 20);
  const pending = [store.searchBM25Async('the river', 20), store.searchHybridAsync(Q, 'the river', 20)];
  const hybridBefore = store.searchHybrid(Q, 'the river', 20);
  // Both scores change with the parameters; the searches above must not see it.
  store.setBM25Parameters(0.4, 0.1, 0.0);
  const after = store.searchBM25('the river', 20);
  assert.notDeepEqual(after.map((x) => x.score), before.map((x) => x.score));
  const [bm25, hybrid] = await Promise.all(pending);
  assert.deepEqual(bm25, before);
  assert.deepEqual(hybrid, hybridBefore);
  assert.deepEqual(await store.searchBM25Async('the river', 20), after);

  // On an empty store: a search issued before the adds and finalize answers as the empty store does.
  const open = new VectorStore(DIM);
  const early = open.searchVectorAsync(Q, 5);
  const earlyText = open.searchBM25Async('the');
  for (const d of docs.slice(0, 50)) open.addDocument(d);
  open.finalize();
  assert.deepEqual(await early, []);
  assert.deepEqual(await earlyText, []);
  assert.equal((await open.searchVectorAsync(Q, 5)).length, 5);

  // A load, synchronous or not, waits too.
  const dir = fixtureDir({ 'docs.json': docs.slice(50, 80) });
  try {
    for (const load of ['loadDir', 'loadDirAsync']) {
      const s = new VectorStore(DIM);
      const before = s.searchBM25Async('the');
      const done = s[load](dir);
      assert.deepEqual(await before, [], load);
      await done;
      assert.ok((await s.searchBM25Async('the')).length > 0, load);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a large result is made over several turns of the event loop, and the store stays alive meanwhile', async () => {
  const n = 40000;
  const store = new VectorStore(2);
  for (let i = 0; i < n; i++) store.addDocument({ id: `d${i}`, text: `the word${i % 97}`, metadata: { embedding: [1, i % 7] } });
  store.finalize();
  const expected = store.searchBM25('the');
  assert.equal(expected.length, n);
  let turns = 0;
  let settled = false;
  const tick = () => {
    if (settled) return;
    turns++;
    setImmediate(tick);
  };
  setImmediate(tick);
  const got = await store.searchBM25Async('the');
  settled = true;
  assert.ok(turns >= 2, `the event loop turned ${turns} times while ${n} results were made`);
  assert.deepEqual(got, expected);

  // Nothing else holds the store: the pending search does.
  const weak = (() => {
    const s = new VectorStore(2);
    for (let i = 0; i < 500; i++) s.addDocument({ id: `w${i}`, text: 'the light', metadata: { embedding: [1, i] } });
    s.finalize();
    return s.searchBM25Async('light');
  })();
  if (global.gc) global.gc();
  assert.equal((await weak).length, 500);
});

test('Promise searches on a one-thread store, and where threads cannot be started', async (t) => {
  const one = build(corpus(300, 13), { threads: 1 });
  assert.deepEqual(await one.searchHybridAsync(Q, 'cat', 10), one.searchHybrid(Q, 'cat', 10));
  if (process.getuid?.() !== 0) return t.skip('needs root, to drop to a user whose process count can be limited');
  const { entry, env } = moduleForOtherUsers();
  const script = `const { VectorStore } = require(${JSON.stringify(entry)});
    const s = new VectorStore(4);
    for (let i = 0; i < 20000; i++) s.addDocument({ id: 'd' + i, text: 'river ' + (i % 13), metadata: { embedding: [1, i % 5, 2, i % 3] } });
    s.finalize();
    const q = new Float32Array([0.3, 1, 0.2, 0.5]);
    Promise.all([s.searchVectorAsync(q, 5), s.searchBM25Async('river 7', 5), s.searchHybridAsync(q, 'river 3', 5)])
      .then((all) => console.log(JSON.stringify(all.map((l) => l.map((x) => [x.id, x.score])))));`;
  const free = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env });
  assert.equal(free.status, 0, free.stderr);
  // A user of this run's own, as in the thread-limit test of the pool; at 6 tasks no helper can start.
  const uid = 210000 + (process.pid % 100000);
  for (const nproc of [6, 8]) {
    const r = spawnSync('setpriv', [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups',
      'prlimit', `--nproc=${nproc}`, process.execPath, '-e', script], { encoding: 'utf8', timeout: 120000, env });
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.status, 0, `${nproc} tasks: ${r.stderr}`);
    assert.equal(r.stdout, free.stdout, `${nproc} tasks`);
  }
});

test('{ terms: true } lists the query terms each keyword and hybrid result holds, in query order', () => {
  const store = new VectorStore(2);
  const texts = ['The cat and the dog', 'A dog', 'cats, not a cat', 'nothing here'];
  texts.forEach((text, i) => store.addDocument({ id: `t${i}`, text, metadata: { embedding: [1, i] } }));
  store.finalize();
  const terms = (results) => Object.fromEntries(results.map((x) => [x.id, x.terms]));
  assert.deepEqual(terms(store.searchBM25('DOG the cat dog', { terms: true })), {
    t0: ['dog', 'the', 'cat'],
    t1: ['dog'],
    t2: ['cat'],
  });
  assert.deepEqual(terms(store.searchBM25(['cats', 'zebra'], 5, { terms: true })), { t2: ['cats'] });
  // A hybrid result that only the vector ranking found holds no term.
  const hybrid = store.searchHybrid(new Float32Array([0, 1]), 'dog', 4, { terms: true });
  assert.equal(hybrid.length, 4);
  assert.deepEqual(terms(hybrid), { t0: ['dog'], t1: ['dog'], t2: [], t3: [] });
  assert.deepEqual(terms(store.search(new Float32Array([0, 1]), 2, 'nothing', { terms: true })).t3, ['nothing']);
  assert.deepEqual(store.search(new Float32Array([0, 1]), 2, { terms: true }).map((x) => x.terms), [[], []]);
  // Without the option the results are as before.
  assert.deepEqual(Object.keys(store.searchBM25('dog')[0]), ['score', 'id', 'text', 'metadata_json']);
  assert.deepEqual(Object.keys(store.searchBM25('dog', { terms: true })[0]), ['score', 'id', 'text', 'metadata_json', 'terms']);
  assert.deepEqual(store.searchBM25('dog', { terms: false }), store.searchBM25('dog'));
  assert.throws(() => store.searchVector(new Float32Array([0, 1]), 2, { terms: true }), /searchVector has no option "terms"/);
  assert.throws(() => store.searchBM25('dog', { terms: 1 }), { name: 'TypeError', message: 'options.terms must be a boolean' });

  // With an analyzer, the terms are the analysed ones the index holds.
  const analysed = new VectorStore(2, { analyzer: 'english' });
  analysed.addDocument({ id: 'a', text: 'The river flows to the sea', metadata: { embedding: [1, 0] } });
  analysed.addDocument({ id: 'b', text: 'Flowing water', metadata: { embedding: [0, 1] } });
  analysed.finalize();
  assert.deepEqual(terms(analysed.searchBM25('Flows of the rivers', { terms: true })), { a: ['flow', 'river'], b: ['flow'] });
});

test('with { terms: true }, a hybrid result whose score has no keyword part holds [], though its text holds query terms', async () => {
  const store = new VectorStore(2);
  // v is first by vector and last by keyword (a long text): two candidates of each ranking leave it out of the keyword one.
  const texts = { v: 'cat and many other words that make this text long', a: 'cat', b: 'cat cat', c: 'cat dog' };
  const vectors = { v: [1, 0], a: [0, 1], b: [0.2, 1], c: [-1, 0.1] };
  for (const id of Object.keys(texts)) store.addDocument({ id, text: texts[id], metadata: { embedding: vectors[id], g: 1 } });
  store.finalize();
  const q = new Float32Array([1, 0]);
  const terms = (results) => Object.fromEntries(results.map((x) => [x.id, x.terms]));
  const keywordTop2 = store.searchBM25('cat', 2).map((x) => x.id);
  assert.ok(!keywordTop2.includes('v'), `keyword top 2: ${keywordTop2}`);
  const cases = [
    [(o) => store.searchHybrid(q, 'cat', 2, 0.9, 0.1, o), { b: ['cat'], v: [] }],
    [(o) => store.searchHybrid(q, 'cat', 2, 0.9, 0.1, { ...o, filter: { g: 1 } }), { b: ['cat'], v: [] }],
    [(o) => store.searchHybridAsync(q, 'cat', 2, 0.9, 0.1, o), { b: ['cat'], v: [] }],
    // More candidates: the keyword ranking now holds v too, and counts its term.
    [(o) => store.searchHybrid(q, 'cat', 2, 0.9, 0.1, { ...o, candidates: 4 }), { b: ['cat'], v: ['cat'] }],
    // A keyword weight of 0 counts no term in any score.
    [(o) => store.searchHybrid(q, 'cat', 3, 1, 0, o), { v: [], b: [], a: [] }],
  ];
  for (const [run, expected] of cases) assert.deepEqual(terms(await run({ terms: true })), expected, run.toString());
});

test('dimension, and stats(): documents, terms and the bytes of each component', () => {
  const store = new VectorStore(DIM);
  assert.equal(store.dimension, DIM);
  assert.throws(() => {
    'use strict';
    store.dimension = 3;
  }, TypeError);
  assert.equal(new VectorStore(1).dimension, 1);
  assert.equal(new VectorStore(65536).dimension, 65536);
  assert.throws(() => new VectorStore(0), RangeError);
  const empty = store.stats();
  assert.deepEqual(Object.keys(empty), ['documents', 'removedDocuments', 'terms', 'dimension', 'bytes']);
  assert.deepEqual(Object.keys(empty.bytes), ['embeddings', 'documentTable', 'keywordIndex', 'filterColumns', 'total', 'mapped']);
  assert.equal(empty.bytes.mapped, 0);
  assert.equal(empty.documents, 0);
  for (const d of corpus(1000, 14)) store.addDocument(d);
  store.finalize();
  const s = store.stats();
  assert.equal(s.documents, 1000);
  assert.equal(s.removedDocuments, 0);
  assert.equal(s.terms, WORDS.length);
  assert.equal(s.dimension, DIM);
  // The rows' pages, whole.
  assert.equal(s.bytes.embeddings, Math.ceil((1000 * DIM * 4) / 4096) * 4096);
  assert.ok(s.bytes.documentTable > 1000 * 20, `${s.bytes.documentTable}`);
  assert.ok(s.bytes.keywordIndex > 0);
  assert.equal(s.bytes.filterColumns, 0);
  store.searchBM25('the', { filter: { g: 1 } });
  const filtered = store.stats();
  assert.ok(filtered.bytes.filterColumns > 0);
  const { embeddings, documentTable, keywordIndex, filterColumns, total } = filtered.bytes;
  assert.equal(total, embeddings + documentTable + keywordIndex + filterColumns);
});

test('a worker that ends, or a process that exits, with Promise searches in flight ends cleanly', () => {
  const body = `
    const s = new VectorStore(2);
    for (let i = 0; i < 30000; i++) s.addDocument({ id: 'd' + i, text: 'the word ' + (i % 89), metadata: { embedding: [1, i % 7] } });
    s.finalize();
    const pending = Array.from({ length: 8 }, () => s.searchBM25Async('the'));`;
  const worker = `
    const { Worker } = require('worker_threads');
    const w = new Worker(${JSON.stringify(`const { VectorStore } = require(${JSON.stringify(ROOT)});${body}
      require('worker_threads').parentPort.postMessage('searching');`)}, { eval: true });
    w.on('message', () => setTimeout(() => w.terminate().then(() => console.log('terminated')), 2));
    w.on('error', (e) => { console.error(e); process.exit(1); });`;
  const exit = `${body}\nsetTimeout(() => { console.log('exiting'); process.exit(0); }, 1);`;
  for (const [script, expected] of [[worker, 'terminated'], [exit, 'exiting']]) {
    const r = spawnSync(process.execPath, ['-e', `const { VectorStore } = require(${JSON.stringify(ROOT)});\n${script}`], { encoding: 'utf8', timeout: 120000 });
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), expected);
  }
});

test('Promise searches in flight share one budget per turn: one result list is made at a time, and each settles as its synchronous form answers', (t) => {
  // In a child with the collector at hand: the live heap is what half-made result lists hold.
  const r = runChild(
    `
const N = 20000;
const store = new VectorStore(2);
for (let i = 0; i < N; i++) store.addDocument({ id: 'd' + i, text: 'the word' + (i % 97), metadata: { embedding: [1, i % 7] } });
store.finalize();
const live = () => { global.gc(); return process.memoryUsage().heapUsed; };
const expected = store.searchBM25('the');
const base = live();
const one = (() => { const held = store.searchBM25('the'); const size = live() - base; return held.length && size; })();
const small = store.searchVector([1, 0.5], 3);
const same = (got, want) => got.length === want.length && got.every((x, i) => x.id === want[i].id && x.score === want[i].score);
let turn = 0, running = true, peak = 0;
const tick = () => {
  turn++;
  if (turn % 8 === 0) peak = Math.max(peak, live() - base);
  if (running) setImmediate(tick);
};
setImmediate(tick);
const largeTurns = [];
const wrong = [];
const pending = [];
for (let i = 0; i < 40; i++) {
  pending.push(store.searchBM25Async('the').then((got) => { largeTurns.push(turn); if (!same(got, expected)) wrong.push(i); }));
  if (i % 4 === 0) pending.push(store.searchVectorAsync([1, 0.5], 3).then((got) => { if (!same(got, small)) wrong.push('small ' + i); }));
}
Promise.all(pending).then(() => {
  running = false;
  const perTurn = new Map();
  for (const t of largeTurns) perTurn.set(t, (perTurn.get(t) || 0) + 1);
  console.log(JSON.stringify({ one, peak, wrong, turns: perTurn.size, settled: largeTurns.length, largeTurns }));
});
`,
    { nodeArgs: ['--expose-gc'] },
  );
  assert.equal(r.status, 0, r.stderr);
  const m = JSON.parse(r.stdout.trim().split('\n').pop());
  t.diagnostic(`live heap at most ${(m.peak / 2 ** 20).toFixed(1)} MiB, one list ${(m.one / 2 ** 20).toFixed(1)} MiB`);
  assert.deepEqual(m.wrong, []);
  assert.equal(m.settled, 40);
  // A list of 20,000 results takes many budgets, and one is made at a time:
  // they complete turns apart (with a budget each, most completed together).
  assert.ok(m.turns >= 30, `40 large searches settled in ${m.turns} turns: ${m.largeTurns.join(' ')}`);
  // One list being made, the one just made, and room: not forty.
  assert.ok(m.peak < 6 * m.one, `live heap ${(m.peak / 2 ** 20).toFixed(1)} MiB, one list ${(m.one / 2 ** 20).toFixed(1)} MiB`);
});

test('a change settles the Promise searches in flight at once, half-made ones included, in the order they started', async () => {
  const n = 20000;
  const store = new VectorStore(2);
  for (let i = 0; i < n; i++) store.addDocument({ id: `d${i}`, text: `the word${i % 97}`, metadata: { embedding: [1, i % 7] } });
  store.finalize();
  const other = build(corpus(500, 13));
  const expected = store.searchBM25('the');
  const order = [];
  const pending = Array.from({ length: 12 }, (_, i) =>
    (i % 3 === 2 ? other.searchBM25Async('the river') : store.searchBM25Async('the')).then((got) => {
      order.push(i);
      return got;
    }));
  // Some turns in: a list is being made.
  for (let t = 0; t < 3; t++) await new Promise((resolve) => setImmediate(resolve));
  const before = order.length;
  store.upsert({ id: 'new', text: 'the newest', metadata: { embedding: [0, 1] } });
  // The change settled every search of its store; their callbacks run now, in start order.
  await Promise.resolve();
  const settledByChange = order.slice(before).filter((i) => i % 3 !== 2);
  assert.deepEqual(settledByChange, [...settledByChange].sort((a, b) => a - b));
  const results = await Promise.all(pending);
  results.forEach((got, i) => {
    if (i % 3 === 2) assert.deepEqual(got, other.searchBM25('the river'));
    else assert.equal(got.length, n, `search ${i} saw the change`);
  });
  assert.deepEqual(results[0], expected);
  assert.equal((await store.searchBM25Async('the')).length, n + 1);
  assert.equal(order.length, 12);
});

test('workers that end with Promise searches waiting for their turn leave nothing of their stores behind', { skip: SANITIZED && 'memory figures of a sanitizer build say nothing' }, (t) => {
  // Each worker holds a store of about 40 MiB and ends while its searches wait in the queue.
  const worker = `
    const { VectorStore } = require(${JSON.stringify(ROOT)});
    const s = new VectorStore(256);
    const row = new Float32Array(256);
    for (let i = 0; i < 30000; i++) { row[i % 256] = 1; s.addDocument({ id: 'd' + i, text: 'the word ' + (i % 89), metadata: { embedding: row } }); row[i % 256] = 0; }
    s.finalize();
    const pending = Array.from({ length: 20 }, () => s.searchBM25Async('the'));
    pending[0].then(() => require('worker_threads').parentPort.postMessage('first settled'));`;
  const r = runChild(
    `
const { Worker } = require('worker_threads');
(async () => {
  const rss = [];
  for (let k = 0; k < 8; k++) {
    const w = new Worker(${JSON.stringify(worker)}, { eval: true });
    await new Promise((resolve, reject) => { w.once('message', resolve); w.once('error', reject); });
    await w.terminate();
    global.gc();
    rss.push(process.memoryUsage().rss);
  }
  console.log(JSON.stringify(rss));
})();
`,
    { nodeArgs: ['--expose-gc'] },
  );
  assert.equal(r.status, 0, r.stderr);
  const rss = JSON.parse(r.stdout.trim().split('\n').pop());
  const grew = rss[rss.length - 1] - rss[1];
  t.diagnostic(rss.map((x) => (x / 2 ** 20).toFixed(0)).join(" "));
  // One store left behind is over 45 MiB.
  assert.ok(grew < 40 * 2 ** 20, `resident grew ${(grew / 2 ** 20).toFixed(0)} MiB over seven workers: ${rss.map((x) => (x / 2 ** 20).toFixed(0)).join(' ')}`);
});
