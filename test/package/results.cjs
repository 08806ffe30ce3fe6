'use strict';
// The answers of an installed package to a fixed set of documents and queries, as one line of JSON, so
// that check:package can hold the binaries of two architectures (or two emulated CPUs) side by side:
// adds, a directory load, every kind of search (filtered, batched, int8) and a saved store opened again.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { VectorStore } = require('hybridstore');

const DIMENSION = 389; // past a multiple of every kernel's width, so that the tails run too
const WORDS = ['river', 'stone', 'cloud', 'engine', 'garden', 'signal', 'harbor', 'lantern', 'meadow', 'copper'];

// A fixed sequence of numbers in [-1, 1), the same on every machine.
function numbers(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x / 2 ** 31 - 1;
  };
}

function documents(count, seed) {
  const next = numbers(seed);
  return Array.from({ length: count }, (_, i) => ({
    id: `s${seed}-${i}`,
    text: Array.from({ length: 6 }, () => WORDS[Math.floor((next() + 1) * 5)]).join(' '),
    metadata: { embedding: Array.from({ length: DIMENSION }, next), group: i % 4, rank: i },
  }));
}

const brief = (results) => results.map((r) => [r.id, r.score]);

function answers(store, queries) {
  return {
    vector: queries.map((q) => brief(store.searchVector(q, 10))),
    filtered: queries.map((q) => brief(store.searchVector(q, 10, { filter: { group: 2, rank: { $gte: 100 } } }))),
    keyword: ['river stone', 'copper lantern meadow', 'engine'].map((t) => brief(store.searchBM25(t, 10))),
    hybrid: queries.map((q, i) => brief(store.searchHybrid(q, WORDS[i % WORDS.length], 10, 0.6, 0.4))),
    batch: store.searchVectorBatch(queries, 5).map(brief),
  };
}

function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hybridstore-results-'));
  try {
    const files = path.join(dir, 'docs');
    fs.mkdirSync(files);
    fs.writeFileSync(path.join(files, 'a.jsonl'), documents(300, 1).map((d) => JSON.stringify(d)).join('\n'));
    fs.writeFileSync(path.join(files, 'b.json'), JSON.stringify(documents(200, 2)));
    const next = numbers(99);
    const queries = Array.from({ length: 6 }, () => Float32Array.from({ length: DIMENSION }, next));
    const out = {};
    for (const scan of ['float32', 'int8']) {
      const store = new VectorStore(DIMENSION, { log: false, scan });
      for (const d of documents(120, 3)) store.addDocument(d);
      const report = store.loadDir(files);
      out[scan] = { loaded: report.documents, size: store.size(), ...answers(store, queries) };
      const file = path.join(dir, `${scan}.snapshot`);
      store.save(file);
      out[`${scan} opened`] = answers(VectorStore.open(file), queries);
    }
    process.stdout.write(`${JSON.stringify(out)}\n`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
