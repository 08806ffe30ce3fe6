'use strict';
// Durable upserts: the cost of one acknowledged upsert of a 384-dimension document, in memory and with a
// journal under each sync setting, and the replay rate of an open. Usage: node bench/journal.js [count]
const fs = require('fs');
const os = require('os');
const path = require('path');
const { VectorStore } = require('..');

const DIM = 384;
const count = Number(process.argv[2] || 2000);
let seed = 1;
const rand = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 2 ** 32) * 2 - 1;
const docs = Array.from({ length: count }, (_, i) => ({
  id: 'doc-' + i,
  text: 'a short text of a few words about item ' + i,
  metadata: { embedding: Array.from({ length: DIM }, rand), source: 'bench' },
}));

function timed(store, n) {
  const t = process.hrtime.bigint();
  for (let i = 0; i < n; ++i) store.upsert(docs[i]);
  return Number(process.hrtime.bigint() - t) / 1e3 / n;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hybridstore-bench-journal-'));
(async () => {
try {
  const memory = new VectorStore(DIM);
  memory.finalize();
  const rows = [['in memory', timed(memory, count), count]];
  for (const sync of ['os', 'always']) {
    const file = path.join(dir, sync + '.hyb');
    const s = VectorStore.open(file, { journal: true, dimension: DIM, sync });
    const n = sync === 'always' ? Math.min(count, 500) : count;
    rows.push([`journal, sync: '${sync}'`, timed(s, n), n]);
    s.close();
  }
  {
    const file = path.join(dir, 'group.hyb');
    const s = VectorStore.open(file, { journal: true, dimension: DIM });
    let next = 0;
    const caller = async () => {
      while (next < count) await s.upsertAsync(docs[next++]);
    };
    const t = process.hrtime.bigint();
    await Promise.all(Array.from({ length: 32 }, caller));
    rows.push([`upsertAsync, 32 callers`, Number(process.hrtime.bigint() - t) / 1e3 / count, count]);
    s.close();
  }
  for (const [what, us, n] of rows) console.log(`${what.padEnd(24)} ${us.toFixed(1).padStart(8)} µs a change (${n} changes)`);
  const t = process.hrtime.bigint();
  const again = VectorStore.open(path.join(dir, 'os.hyb'), { journal: true });
  const s = Number(process.hrtime.bigint() - t) / 1e9;
  console.log(`replay of ${again.size()} journaled upserts: ${(again.size() / s).toFixed(0)} a second (${(s * 1e3).toFixed(1)} ms)`);
  again.close();
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
})();
