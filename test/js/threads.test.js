'use strict';
// Parallel searches and finalize on the module's thread pool: limits on
// threads, idle helpers, and callers on several JavaScript threads.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { ROOT, runChild, SANITIZED, moduleForOtherUsers } = require('./helpers');

// A store large enough that searches and finalize use several threads.
const BUILD = `
  const dim = 128, n = 20000;
  const s = new VectorStore(dim);
  const e = new Array(dim);
  for (let i = 0; i < n; i++) {
    for (let j = 0; j < dim; j++) e[j] = Math.sin(i * 31 + j * 7);
    s.addDocument({ id: 'd' + i, text: i % 7 ? 'river stone ' + (i % 13) : 'river', metadata: { embedding: e } });
  }
  s.finalize();
  const q = new Float32Array(dim).map((_, j) => Math.cos(j));
  const answers = () => JSON.stringify([
    s.searchVector(q, 10).map((r) => [r.id, r.score]),
    s.searchBM25('stone 5', 10).map((r) => [r.id, r.score]),
    s.searchHybrid(q, 'river', 10, 0.5, 0.5).map((r) => [r.id, r.score]),
  ]);
`;

test('with too few threads allowed, finalize and searches run on fewer and the process goes on', (t) => {
  if (process.getuid?.() !== 0) return t.skip('needs root, to drop to a user whose process count can be limited');
  const { entry, env } = moduleForOtherUsers();
  const script = `const { VectorStore } = require(${JSON.stringify(entry)});\n${BUILD}\nconsole.log(answers());`;
  const free = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env });
  assert.equal(free.status, 0, free.stderr);
  // A user of this run's own, so that other tests' children, and other runs
  // of this test on the machine, do not count against its limit; at 8 tasks
  // Node itself starts, with little room for helpers. A thread that cannot be
  // created must not end the process.
  const uid = 200000 + (process.pid % 100000);
  for (const nproc of [6, 8]) {
    const r = spawnSync('setpriv', [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups',
      'prlimit', `--nproc=${nproc}`, process.execPath, '-e', script], { encoding: 'utf8', timeout: 120000, env });
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.status, 0, `${nproc} tasks: ${r.stderr}`);
    assert.equal(r.stdout, free.stdout, `${nproc} tasks`);
  }
});

test('between searches the helpers sleep: a process searching every 100 ms uses little CPU', () => {
  const r = runChild(`${BUILD}
    const cpu = () => { const u = process.cpuUsage(); return (u.user + u.system) / 1000; };
    for (let i = 0; i < 20; i++) answers();
    let inside = 0;
    const start = cpu();
    let round = 0;
    const tick = () => {
      const c = cpu();
      answers();
      inside += cpu() - c;
      if (++round < 20) return setTimeout(tick, 100);
      console.log(JSON.stringify({ between: cpu() - start - inside, inside }));
    };
    setTimeout(tick, 100);
  `);
  assert.equal(r.status, 0, r.stderr);
  const { between } = JSON.parse(r.stdout);
  // Helpers that spun between searches would burn about one core each for the
  // whole 2 s; sleeping ones cost a brief spin after each search.
  assert.ok(between < (SANITIZED ? 1500 : 500), `${between.toFixed(0)} ms of CPU between searches in 2 s`);
});

test('stores searched from several worker threads at once answer as on the main thread', async () => {
  const r = runChild(`
    const { Worker } = require('worker_threads');
    ${BUILD}
    const expected = answers();
    const code = 'const { VectorStore } = require(' + JSON.stringify(${JSON.stringify(ROOT)}) + ');' +
      ${JSON.stringify(BUILD)} + 'const first = answers(); let same = true;' +
      'for (let i = 0; i < 30; i++) same = same && answers() === first;' +
      'require("worker_threads").parentPort.postMessage({ first, same });';
    const runs = Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
      const w = new Worker(code, { eval: true });
      w.on('message', resolve);
      w.on('error', reject);
    }));
    Promise.all(runs.concat([new Promise((resolve) => {
      let same = true;
      for (let i = 0; i < 30; i++) same = same && answers() === expected;
      resolve({ first: expected, same });
    })])).then((all) => {
      console.log(JSON.stringify({ agree: all.every((a) => a.first === expected && a.same), count: all.length }));
    });
  `);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { agree: true, count: 5 });
});

test('threads: 1 gives the same answers as every thread, for added and loaded documents', () => {
  const { VectorStore, fixtureDir, doc } = require('./helpers');
  const dim = 64;
  // Values without the near-repeats of a plain sine, so no two scores tie.
  const noise = (i, j) => {
    const x = Math.sin(i * 12.9898 + j * 78.233) * 43758.5453;
    return x - Math.floor(x) - 0.5;
  };
  const docs = Array.from({ length: 20000 }, (_, i) =>
    doc('d' + i, `river ${i % 3 ? 'stone' : 'sand'} word${i % 101}`, Array.from({ length: dim }, (_, j) => noise(i, j))));
  const files = {};
  for (let f = 0; f < 10; f++) files[`part-${f}.json`] = docs.slice(f * 2000, (f + 1) * 2000);
  const dir = fixtureDir(files);
  const q = Float32Array.from({ length: dim }, (_, j) => Math.cos(j * 3));
  const answers = (s) => [
    s.searchVector(q, 20).map((r) => [r.id, r.score]),
    s.searchBM25('stone word7', 20).map((r) => [r.id, r.score]),
    s.searchBM25('river').length,
    s.searchHybrid(q, 'sand', 20, 0.3, 0.7).map((r) => [r.id, r.score]),
  ];
  const added = (options) => {
    const s = options ? new VectorStore(dim, options) : new VectorStore(dim);
    for (const d of docs) s.addDocument(d);
    s.finalize();
    return s;
  };
  const loaded = (options) => {
    const s = options ? new VectorStore(dim, options) : new VectorStore(dim);
    s.loadDir(dir);
    return s;
  };
  const all = added();
  const one = added({ threads: 1 });
  assert.deepEqual(answers(one), answers(all));
  // A load's slot order depends on its parser threads, and equal keyword
  // scores rank in slot order: compare keyword rankings by their scores, and
  // leave out the fusion, whose ranks those ties decide.
  const scores = (a) => [a[0], a[1].map((r) => r[1]), a[2]];
  const reference = scores(answers(loaded()));
  for (const options of [{ threads: 1 }, { threads: 3 }]) {
    const s = loaded(options);
    assert.equal(s.size(), docs.length);
    assert.deepEqual(scores(answers(s)), reference, JSON.stringify(options));
  }
});

test('a store allowed one thread starts none: adding, loading, finalize and searches run on the caller', () => {
  const { fixtureDir, doc } = require('./helpers');
  const docs = Array.from({ length: 6000 }, (_, i) => doc('d' + i, 'river stone ' + (i % 17), Array.from({ length: 64 }, (_, j) => Math.sin(i + j))));
  const dir = fixtureDir({ 'a.json': docs.slice(0, 3000), 'b.json': docs.slice(3000) });
  // The process's threads, before and after everything a store does.
  const script = (options) => `
    const tasks = () => fs.readdirSync('/proc/self/task').length;
    const before = tasks();
    const q = new Float32Array(64).fill(0.2);
    const a = new VectorStore(64, ${options});
    a.loadDir(${JSON.stringify(dir)});
    const b = new VectorStore(64, ${options});
    for (const d of JSON.parse(fs.readFileSync(${JSON.stringify(dir + '/a.json')}))) b.addDocument(d);
    b.finalize();
    for (const s of [a, b]) {
      s.searchVector(q, 10); s.searchBM25('stone', 10); s.searchHybrid(q, 'river', 10, 0.5, 0.5);
      s.searchVectorBatch([q, q], 3);
      s.searchVector(q, 10, { filter: { id: { $ne: 'x' } } });
    }
    console.log(JSON.stringify({ before, after: tasks(), size: a.size() + b.size() }));
  `;
  const one = runChild(script('{ threads: 1 }'));
  assert.equal(one.status, 0, one.stderr);
  const r = JSON.parse(one.stdout);
  assert.equal(r.size, 9000);
  assert.equal(r.after, r.before, 'threads started by a store allowed one');
  // The same run with every thread does start some, so the count can tell.
  const every = JSON.parse(runChild(script('{}')).stdout);
  assert.ok(every.after > every.before, JSON.stringify(every));
});

// A process whose main thread never loads the module: only its workers do, so
// the module's life is bound to theirs. Each generation runs one worker that
// searches and returns results, then one terminated in the middle of a load.
test('workers alone using the module end cleanly: search, terminate mid-load, exit mid-load', () => {
  const { tmpDir } = require('./helpers');
  const dir = tmpDir();
  try {
    for (let f = 0; f < 60; f++) {
      const docs = Array.from({ length: 400 }, (_, i) => ({
        id: `f${f}-${i}`, text: `river stone ${i % 13}`, metadata: { embedding: [1, (i % 7) + 1, f % 5, 2] },
      }));
      fs.writeFileSync(path.join(dir, `part-${f}.json`), JSON.stringify(docs));
    }
    const worker = `
      const { parentPort, workerData } = require('worker_threads');
      const { VectorStore } = require(workerData.root);
      if (workerData.job === 'search') {
        // Large enough for the searches to use the pool's helpers.
        const dim = 512, s = new VectorStore(dim, { threads: 3 });
        const e = new Float32Array(dim);
        for (let i = 0; i < 3000; i++) {
          for (let j = 0; j < dim; j++) e[j] = Math.sin(i * 31 + j * 7);
          s.addDocument({ id: 'd' + i, text: 'river stone ' + (i % 13), metadata: { embedding: e, n: i % 5 } });
        }
        s.finalize();
        const q = new Float32Array(dim).fill(0.1);
        const hits = [...s.searchVector(q, 5), ...s.searchBM25('stone', 5, { filter: { n: 2 } })];
        parentPort.postMessage(hits.map((h) => h.id + h.text + h.metadata_json).join().length > 0 ? 'searched' : 'none');
      } else {
        const s = new VectorStore(4, { threads: 3 });
        let told = false;
        s.loadDirAsync(workerData.dir, { onProgress: (p) => {
          if (told || p.filesDone === 0) return;
          told = true;
          parentPort.postMessage('loading');
        } });
      }
    `;
    const main = `
      const { Worker } = require('worker_threads');
      const fs = require('fs');
      const threads = () => Number(/Threads:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
      const [root, dir, job] = process.argv.slice(1);
      const start = (kind) => new Worker(${JSON.stringify(worker)}, { eval: true, workerData: { root, dir, job: kind } });
      const run = (kind) => new Promise((resolve, reject) => {
        const w = start(kind);
        const messages = [];
        w.on('error', reject);
        w.on('message', (m) => { messages.push(m); if (m === 'loading') w.terminate(); });
        w.on('exit', () => resolve(messages.join()));
      });
      if (job === 'exit') {
        start('load').on('message', () => process.exit(0));
      } else {
        (async () => {
          const before = threads(), seen = [], counts = [];
          for (let g = 0; g < 20; g++) {
            seen.push(await run('search'), await run('load'));
            counts.push(threads());
          }
          // A thread that has just finished may take a moment to be gone.
          for (let wait = 0; wait < 100 && counts[19] > counts[2] + 2; wait++) {
            await new Promise((resolve) => setTimeout(resolve, 20));
            counts[19] = threads();
          }
          console.log(JSON.stringify({ before, counts, seen: [...new Set(seen)].sort() }));
        })();
      }
    `;
    const child = (job) => spawnSync(process.execPath, ['-e', main, ROOT, dir, job], { encoding: 'utf8', timeout: 300000 });
    const r = child('generations');
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.status, 0, r.stderr);
    const { counts, seen } = JSON.parse(r.stdout);
    assert.deepEqual(seen, ['loading', 'searched']);
    // The pool (one per process, at most two helpers for these stores) and
    // Node's own threads may start in the first generations; nothing is left
    // behind by each later one.
    assert.ok(counts[19] <= counts[2] + 2, `threads after each generation: ${counts}`);
    for (let i = 0; i < 3; i++) {
      const e = child('exit');
      assert.equal(e.signal, null, e.stderr);
      assert.equal(e.status, 0, e.stderr);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
