'use strict';
// Journal replay: a durable store (sync: 'os') is given N upserts of 384-dimension documents, one a record and
// then in batches, is closed, and is opened again in fresh processes; each open's replay is timed. The in-memory
// upsert of the same documents is timed beside it.
// Usage: node bench/replay.js [--documents N] [--batch B] [--rounds R]
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { VectorStore } = require('..');

const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at < 0 ? fallback : Number(process.argv[at + 1]);
};
const DIM = 384;
const count = arg('--documents', 100000);
const batch = arg('--batch', 32);
const rounds = arg('--rounds', 3);

let seed = 1;
const rand = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 2 ** 32) * 2 - 1;
const docs = Array.from({ length: count }, (_, i) => ({
  id: 'doc-' + i,
  text: 'a short text of a few words about item ' + i + ' and its kind ' + (i % 97),
  metadata: { embedding: Array.from({ length: DIM }, rand), source: 'bench', n: i },
}));

function upsertAll(store, size) {
  const t = process.hrtime.bigint();
  if (size === 1) for (const d of docs) store.upsert(d);
  else for (let i = 0; i < count; i += size) store.upsert(docs.slice(i, i + size));
  return Number(process.hrtime.bigint() - t) / 1e3 / count;
}

// One open in a fresh process: the page cache warm from the writes, the heap empty.
function timedOpen(file) {
  const r = spawnSync(process.execPath, ['-e', `
    const { VectorStore } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const t = process.hrtime.bigint();
    const s = VectorStore.open(${JSON.stringify(file)}, { journal: true });
    const ms = Number(process.hrtime.bigint() - t) / 1e6;
    console.log(JSON.stringify({ ms, size: s.size() }));
    s.close();`], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  return JSON.parse(r.stdout);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hybridstore-bench-replay-'));
try {
  const rows = [];
  for (const size of [1, batch]) {
    const memory = new VectorStore(DIM);
    memory.finalize();
    const inMemory = upsertAll(memory, size);
    const file = path.join(dir, `b${size}.hyb`);
    const s = VectorStore.open(file, { journal: true, dimension: DIM, sync: 'os', checkpointBytes: 2 ** 52 });
    const journaled = upsertAll(s, size);
    s.close();
    const bytes = fs.statSync(file + '.journal').size;
    const opens = [];
    for (let r = 0; r < rounds; ++r) {
      const o = timedOpen(file);
      if (o.size !== count) throw new Error(`replayed ${o.size} documents, not ${count}`);
      opens.push(o.ms);
    }
    fs.rmSync(file + '.journal');
    rows.push({ size, inMemory, journaled, bytes, opens });
  }
  console.log(`${count} upserts of ${DIM}-dimension documents, sync: 'os'; opens in fresh processes, ${rounds} rounds`);
  for (const { size, inMemory, journaled, bytes, opens } of rows) {
    const rates = opens.map((ms) => count / (ms / 1e3));
    console.log(`${size === 1 ? 'one a record' : `batches of ${size}`}: in memory ${inMemory.toFixed(1)} µs a document, ` +
      `journaled ${journaled.toFixed(1)} µs; journal ${(bytes / 2 ** 20).toFixed(0)} MiB; ` +
      `replay ${opens.map((ms) => ms.toFixed(0)).join(', ')} ms = ` +
      `${Math.round(Math.min(...rates)).toLocaleString('en')}–${Math.round(Math.max(...rates)).toLocaleString('en')} upserts a second`);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
