'use strict';
// A living store and its snapshots, each step in a fresh process, ratios within one run:
//   node bench/living.js [--documents N] [--dimension D] [--precision full|fixed6]
// upsert and remove on a finalized store, searches with a tenth of the
// documents removed against a fresh store of the survivors, and save and open
// of a snapshot against loadDir of the same JSON and against the disk's own
// flushed writes.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const ROOT = path.join(__dirname, '..');
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const now = () => Number(process.hrtime.bigint()) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const settledRss = () => {
  for (let i = 0; i < 3; i++) global.gc();
  return process.memoryUsage().rss;
};

// ---- Steps, each run in its own process: node --expose-gc living.js --step NAME ...

const steps = {
  // loadDir, then the saved store's memory, three saves and the disk's floor.
  load({ dir, snapshot }) {
    const { VectorStore } = require(ROOT);
    const t = now();
    const store = new VectorStore(Number(arg('dimension')));
    store.loadDir(dir);
    const loadMs = now() - t;
    const rss = settledRss();
    // Saves alternate with the same bytes written and flushed by plain fs calls
    // (what the disk allows), each after the disk has written back what came
    // before, so that neither pays for the other's pages.
    const floorPath = `${snapshot}.floor`;
    const buffer = Buffer.alloc(8 << 20, 1);
    const saves = [];
    const floors = [];
    let bytes = 0;
    for (let i = 0; i < 3; i++) {
      spawnSync('sync');
      let s = now();
      store.save(snapshot);
      saves.push(now() - s);
      bytes = fs.statSync(snapshot).size;
      spawnSync('sync');
      s = now();
      const fd = fs.openSync(floorPath, 'w');
      for (let off = 0; off < bytes; off += buffer.length) fs.writeSync(fd, buffer, 0, Math.min(buffer.length, bytes - off));
      fs.fsyncSync(fd);
      fs.closeSync(fd);
      floors.push(now() - s);
      fs.rmSync(floorPath, { force: true });
    }
    return { loadMs, rss, saveMs: median(saves), floorMs: median(floors), bytes, documents: store.size() };
  },

  open({ snapshot }) {
    const { VectorStore } = require(ROOT);
    // The file in the page cache, as after a restart of the process alone.
    fs.readFileSync(snapshot);
    const t = now();
    const store = VectorStore.open(snapshot);
    const openMs = now() - t;
    return { openMs, rss: settledRss(), documents: store.size() };
  },

  // upsert and remove medians, then searches with 10 % removed against the survivors alone.
  ops({ dir, snapshot }) {
    const { VectorStore } = require(ROOT);
    const { Corpus } = require('./corpus');
    const dimension = Number(arg('dimension'));
    const corpus = new Corpus({ dimension });
    const store = VectorStore.open(snapshot);
    const n = store.size();
    const file = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()[0];
    // Documents as a user has them: parsed JSON, embeddings as arrays of numbers.
    const docs = JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'));
    const upserts = [];
    for (let i = 0; i < 2000; i++) {
      const d = docs[i % docs.length];
      const doc = { id: d.id, text: d.text, metadata: d.metadata };
      const t = now();
      store.upsert(doc);
      upserts.push(now() - t);
    }
    let seed = 7;
    const r = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 2 ** 32);
    const removes = [];
    const removed = new Set();
    while (removed.size < Math.floor(n / 10)) {
      const id = `doc-${Math.floor(r() * n)}`;
      if (removed.has(id)) continue;
      removed.add(id);
      const t = now();
      store.remove(id);
      if (removes.length < 2000) removes.push(now() - t);
    }
    // A fresh store of the survivors: the same removals saved (which compacts) and opened again.
    const survivorsPath = `${snapshot}.survivors`;
    const other = VectorStore.open(snapshot);
    other.remove([...removed]);
    other.save(survivorsPath);
    const fresh = VectorStore.open(survivorsPath);
    fs.rmSync(survivorsPath, { force: true });
    const queries = Array.from({ length: 120 }, (_, i) => ({ vector: corpus.vectorQuery(i), text: corpus.textQuery(i) }));
    const kinds = {
      vector: (s, q) => s.searchVector(q.vector, 10),
      keyword: (s, q) => s.searchBM25(q.text, 10),
      hybrid: (s, q) => s.searchHybrid(q.vector, q.text, 10),
      filtered: (s, q) => s.searchVector(q.vector, 10, { filter: { topic: { $lt: 32 } } }),
    };
    const searches = {};
    for (const [name, op] of Object.entries(kinds)) {
      const times = { living: [], fresh: [] };
      for (let round = 0; round < 3; round++) {
        // Interleaved, so that the machine's noise falls on both alike.
        for (const q of queries) {
          for (const [key, s] of [['living', store], ['fresh', fresh]]) {
            const t = now();
            op(s, q);
            times[key].push(now() - t);
          }
        }
      }
      searches[name] = { living: median(times.living), fresh: median(times.fresh) };
    }
    return { upsertUs: median(upserts) * 1000, removeUs: median(removes) * 1000, searches, documents: n };
  },
};

function runStep(name, options) {
  const r = spawnSync(process.execPath, ['--expose-gc', '--max-old-space-size=16384', __filename, '--step', name,
    '--options', JSON.stringify(options), '--dimension', String(options.dimension)], { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (r.status !== 0) throw new Error(`living step ${name} failed:\n${r.stderr.slice(-4000)}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

function main() {
  const step = arg('step');
  if (step) {
    process.stdout.write(JSON.stringify(steps[step](JSON.parse(arg('options')))) + '\n');
    return;
  }
  const { ensureCorpus } = require('./corpus');
  const documents = Number(arg('documents', 100000));
  const dimension = Number(arg('dimension', 384));
  const precision = arg('precision', 'full');
  const cache = path.join(ROOT, '.cache');
  const dir = ensureCorpus(path.join(cache, `corpus-${documents}-${dimension}${precision === 'fixed6' ? '' : `-${precision}`}`),
    { documents, dimension, precision, log: (l) => process.stdout.write(l + '\n') });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'hybridstore-bench-'));
  const snapshot = path.join(work, 'store.snapshot');
  const options = { dir, snapshot, dimension };
  try {
    const load = runStep('load', options);
    const opens = [runStep('open', options), runStep('open', options), runStep('open', options)];
    const open = { ...opens[0], openMs: median(opens.map((o) => o.openMs)), rss: median(opens.map((o) => o.rss)) };
    const ops = runStep('ops', options);
    const mb = load.bytes / 1e6;
    const out = (s) => process.stdout.write(s + '\n');
    const f = (x, d = 1) => x.toFixed(d);
    out(`${load.documents.toLocaleString('en-US')} documents x ${dimension}, embeddings ${precision === 'full' ? 'at full precision' : 'with six decimals'}; snapshot ${f(mb, 0)} MB`);
    out(`  upsert of one document into the finalized store  median ${f(ops.upsertUs)} us`);
    out(`  remove of one id                                  median ${f(ops.removeUs)} us`);
    for (const [name, s] of Object.entries(ops.searches)) {
      out(`  ${(name + ' search, 10 % removed').padEnd(32)} ${f(s.living, 3)} ms vs ${f(s.fresh, 3)} ms on a fresh store of the survivors: ${f(s.living / s.fresh, 2)}x`);
    }
    out(`  loadDir of the JSON directory     ${f(load.loadMs, 0).padStart(7)} ms`);
    out(`  open of the snapshot              ${f(open.openMs, 0).padStart(7)} ms  ${f(mb / open.openMs, 2)} GB/s from the page cache, ${f(load.loadMs / open.openMs)}x faster than loadDir`);
    out(`  save (written, flushed, renamed)  ${f(load.saveMs, 0).padStart(7)} ms  ${f(mb / load.saveMs, 2)} GB/s; the disk's own flushed writes of as many bytes ${f(load.floorMs, 0)} ms (${f(mb / load.floorMs, 2)} GB/s)`);
    out(`  resident memory after open        ${f(open.rss / 2 ** 20, 0).padStart(7)} MiB vs ${f(load.rss / 2 ** 20, 0)} MiB for the saved store after loadDir: ${f(open.rss / load.rss, 2)}x`);
    return { load, open, ops };
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

module.exports = { main };
if (require.main === module) main();
