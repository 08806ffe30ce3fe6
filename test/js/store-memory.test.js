'use strict';
// A store's memory as the system holds it: resident pages against what the
// store reports in stats() (and to V8, the same figure), with and without huge
// pages, and stores made and dropped one after another.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const { runChild, SANITIZED } = require('./helpers');

const skip = SANITIZED && 'memory figures of a sanitizer build say nothing';
const KiB = 1024;
const MiB = 1024 * KiB;

// 'always', 'madvise' or 'never' (also where the file does not exist).
function hugePageMode() {
  try {
    return /\[(\w+)\]/.exec(fs.readFileSync('/sys/kernel/mm/transparent_hugepage/enabled', 'utf8'))[1];
  } catch {
    return 'never';
  }
}
const HUGE = hugePageMode();

// Makes a store of n documents of dimension dim in a child, after a first one
// made and dropped (the code paths, the pool), and prints what its making
// added to the anonymous resident memory and to the huge pages among it, and
// what the store reports.
function measure({ n, dim, scan }) {
  const r = runChild(
    `
// Faults that wanted a huge page and got small ones, across the system.
const fallbacks = () => {
  try {
    return Number(/thp_fault_fallback (\\d+)/.exec(fs.readFileSync('/proc/vmstat', 'utf8'))[1]);
  } catch {
    return 0;
  }
};
const rollup = () => {
  const s = fs.readFileSync('/proc/self/smaps_rollup', 'utf8');
  const field = (k) => 1024 * Number(new RegExp(k + ':\\\\s+(\\\\d+)').exec(s)[1]);
  return { anonymous: field('Anonymous'), huge: field('AnonHugePages') };
};
const collect = () => { for (let i = 0; i < 3; i++) global.gc(); };
const rows = Array.from({ length: ${n} }, (_, i) => Float32Array.from({ length: ${dim} }, (_, j) => Math.sin(i * 7 + j)));
const make = () => {
  const s = new VectorStore(${dim}, { scan: '${scan}' });
  for (let i = 0; i < rows.length; i++) s.addDocument({ id: 'doc-' + i, text: 'words of document ' + i, metadata: { embedding: rows[i] } });
  s.finalize();
  s.searchBM25('words', 3);
  s.searchVector(rows[0], 3);
  return s;
};
make();
collect();
const fellBack = fallbacks();
const before = rollup();
const store = make();
collect();
const after = rollup();
console.log(JSON.stringify({
  anonymous: after.anonymous - before.anonymous, huge: after.huge - before.huge, stats: store.stats().bytes,
  fallbacks: fallbacks() - fellBack,
}));
`,
    { nodeArgs: ['--expose-gc'] },
  );
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

const kib = (b) => `${(b / KiB).toFixed(0)} KiB`;

test('a small store is resident within twice what it reports, in small pages', { skip }, async (t) => {
  for (const c of [
    { n: 120, dim: 8, scan: 'float32' },
    { n: 120, dim: 8, scan: 'int8' },
    { n: 2000, dim: 64, scan: 'int8' },
  ]) {
    await t.test(`${c.n} documents of dimension ${c.dim}, ${c.scan}`, () => {
      const m = measure(c);
      t.diagnostic(`${c.n}x${c.dim} ${c.scan}: resident +${kib(m.anonymous)} (huge pages +${kib(m.huge)}), reported ${kib(m.stats.total)}`);
      assert.ok(m.anonymous <= 2 * m.stats.total + 512 * KiB, `resident +${kib(m.anonymous)}, reported ${kib(m.stats.total)}`);
      // Where the system gives huge pages (transparent_hugepage=madvise or always),
      // a store with less than 2 MiB of rows takes none: one would commit 2 MiB.
      if (HUGE !== 'never') assert.equal(m.huge, 0, `${kib(m.huge)} of huge pages`);
    });
  }
  if (HUGE === 'never') t.diagnostic('transparent huge pages are off here: only the resident bounds are checked');
});

test('a store with rows past 2 MiB takes huge pages for them, and reports them', { skip }, async (t) => {
  // 200,000 rows of 8 floats: 6.1 MiB, one chunk of 8 MiB.
  for (const scan of ['float32', 'int8']) {
    await t.test(scan, () => {
      const m = measure({ n: 200000, dim: 8, scan });
      t.diagnostic(`${scan}: resident +${(m.anonymous / MiB).toFixed(1)} MiB (huge pages +${(m.huge / MiB).toFixed(1)} MiB), reported ${(m.stats.total / MiB).toFixed(1)} MiB, embeddings ${(m.stats.embeddings / MiB).toFixed(1)} MiB`);
      assert.ok(m.anonymous <= 2 * m.stats.total + 512 * KiB);
      if (HUGE === 'never') return;
      // Unless the system had none to give (memory too fragmented) when the rows were written.
      if (m.huge === 0 && m.fallbacks > 0) return t.diagnostic('the system fell back to small pages');
      assert.ok(m.huge > 0, 'no huge pages for a matrix of 6 MiB');
      // Every huge page is counted whole in what the store reports.
      assert.ok(m.huge <= m.stats.embeddings, `huge pages ${kib(m.huge)}, embeddings reported ${kib(m.stats.embeddings)}`);
    });
  }
});

test('making and dropping 2,000 small stores, yielding to the event loop between them, stays under 300 MB', { skip }, () => {
  const LIMIT = 300 * MiB;
  const r = runChild(
    `
const rows = Array.from({ length: 120 }, (_, i) => Float32Array.from({ length: 8 }, (_, j) => Math.cos(i + j)));
(async () => {
  let peak = 0;
  for (let k = 0; k < 2000; k++) {
    const s = new VectorStore(8, { scan: k % 2 ? 'int8' : 'float32' });
    for (let i = 0; i < rows.length; i++) s.addDocument({ id: 'd' + i, text: 'some words ' + i, metadata: { embedding: rows[i] } });
    s.finalize();
    if (s.searchBM25('words', 5).length !== 5 || s.searchVector(rows[3], 1)[0].id !== 'd3') throw new Error('wrong answer');
    await new Promise((resolve) => setImmediate(resolve));
    peak = Math.max(peak, process.memoryUsage().rss);
    if (peak > ${LIMIT}) break; // already failed: no need to grow further
  }
  console.log(peak);
})();
`,
  );
  assert.equal(r.status, 0, r.stderr);
  const peak = Number(r.stdout.trim());
  assert.ok(peak <= LIMIT, `peak resident ${(peak / MiB).toFixed(0)} MiB`);
});

test('results that outlive their store keep its document bytes and nothing else of it', { skip }, () => {
  // 20,000 rows of 384 floats: 29 MiB of matrix, beside short texts.
  const r = runChild(
    `
const anonymous = () => 1024 * Number(/Anonymous:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/smaps_rollup', 'utf8'))[1]);
const collect = () => { for (let i = 0; i < 4; i++) global.gc(); };
let store = new VectorStore(384);
const row = new Float32Array(384);
for (let i = 0; i < 20000; i++) {
  row[i % 384] = 1;
  store.addDocument({ id: 'd' + i, text: 'short text ' + i, metadata: { embedding: row } });
  row[i % 384] = 0;
}
store.finalize();
const kept = store.searchBM25('text', 2);
collect();
const withStore = anonymous();
// Used after the measure, or an optimised loop may let it go before.
if (store.size() !== 20000) throw new Error('size ' + store.size());
store = null;
// The wrapper's finalizer runs some turns after the collection that finds it.
(async () => {
  let freed = 0;
  for (let turn = 0; turn < 50 && freed < 25 * 1024 * 1024; turn++) {
    collect();
    await new Promise((resolve) => setTimeout(resolve, 10));
    freed = withStore - anonymous();
  }
  console.log(JSON.stringify({ freed, texts: kept.map((x) => x.text) }));
})();
`,
    { nodeArgs: ['--expose-gc'] },
  );
  assert.equal(r.status, 0, r.stderr);
  const { freed, texts } = JSON.parse(r.stdout.trim().split('\n').pop());
  assert.deepEqual(texts, ['short text 0', 'short text 1']);
  assert.ok(freed >= 25 * MiB, `dropping the store freed ${(freed / MiB).toFixed(1)} MiB while two of its results live`);
});
