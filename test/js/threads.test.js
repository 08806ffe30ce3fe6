'use strict';
// Parallel searches and finalize on the module's thread pool: limits on
// threads, idle helpers, and callers on several JavaScript threads.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const { ROOT, runChild, SANITIZED } = require('./helpers');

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
  const script = `const { VectorStore } = require(${JSON.stringify(ROOT)});\n${BUILD}\nconsole.log(answers());`;
  const free = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(free.status, 0, free.stderr);
  // A user of its own, so that other tests' children do not count against its
  // limit; at 8 tasks Node itself starts, with little room for helpers. A
  // thread that cannot be created must not end the process.
  for (const nproc of [6, 8]) {
    const r = spawnSync('setpriv', ['--reuid=65533', '--regid=65533', '--clear-groups',
      'prlimit', `--nproc=${nproc}`, process.execPath, '-e', script], { encoding: 'utf8', timeout: 120000 });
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
