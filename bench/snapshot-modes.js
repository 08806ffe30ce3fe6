'use strict';
// Opening snapshots of each kind of store, each open in a fresh process, medians within one run:
//   node bench/snapshot-modes.js [--documents N] [--rounds R] [--threads 1,4,15]
// An int8 open of a snapshot saved with the int8 scan (its copy read and checked) against an int8
// open of a float32 snapshot (the copy built, as finalize builds it) and a float32 open; and a
// store without its embedding text (its original rows read and checked).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const ROOT = path.join(__dirname, '..');
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const DIM = 384;

if (process.argv[2] === '--open') {
  const { VectorStore } = require(ROOT);
  const [file, scan, threads] = process.argv.slice(3);
  const t = process.hrtime.bigint();
  VectorStore.open(file, { scan, threads: Number(threads) });
  process.stdout.write(String(Number(process.hrtime.bigint() - t) / 1e6));
  process.exit(0);
}

const { VectorStore } = require(ROOT);
const n = Number(arg('documents', 100000));
const rounds = Number(arg('rounds', 9));
const threads = arg('threads', `1,4,${os.availableParallelism?.() ?? os.cpus().length}`).split(',').map(Number);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hybridstore-bench-modes-'));
try {
  const files = {};
  for (const [name, options] of [['float32', {}], ['int8', { scan: 'int8' }], ['lean', { embeddingText: false }]]) {
    const store = new VectorStore(DIM, { capacity: n, ...options });
    const e = new Float32Array(DIM);
    let x = 1;
    for (let i = 0; i < n; i++) {
      for (let j = 0; j < DIM; j++) {
        x = (x * 1103515245 + 12345) % 2147483648;
        e[j] = x / 2147483648 - 0.5;
      }
      store.addDocument({ id: `d${i}`, text: `river stone ${i % 1000}`, metadata: { embedding: e, g: i % 7 } });
    }
    store.finalize();
    files[name] = path.join(dir, `${name}.snap`);
    store.save(files[name]);
  }
  const cases = [['float32 snapshot, float32 open', 'float32', 'float32'],
    ['float32 snapshot, int8 open (copy built)', 'float32', 'int8'],
    ['int8 snapshot, int8 open (copy read)', 'int8', 'int8'],
    ['without embedding text, float32 open', 'lean', 'float32']];
  const times = new Map();
  for (let r = 0; r < rounds; r++) {
    for (const t of threads) {
      for (const [label, file, scan] of cases) {
        const out = spawnSync(process.execPath, [__filename, '--open', files[file], scan, String(t)], { encoding: 'utf8' });
        if (out.status !== 0) throw new Error(out.stderr);
        const key = `${label}|${t}`;
        times.set(key, [...(times.get(key) ?? []), Number(out.stdout)]);
      }
    }
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`${n} documents of dimension ${DIM}, medians of ${rounds} opens (ms); load average ${os.loadavg()[0].toFixed(1)}`);
  for (const [name, file] of Object.entries(files)) console.log(`  ${name}: ${(fs.statSync(file).size / 1e6).toFixed(0)} MB`);
  console.log(`| open | ${threads.map((t) => `${t} threads`).join(' | ')} |`);
  console.log(`|---|${threads.map(() => '---:').join('|')}|`);
  for (const [label] of cases) {
    console.log(`| ${label} | ${threads.map((t) => median(times.get(`${label}|${t}`)).toFixed(1)).join(' | ')} |`);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
