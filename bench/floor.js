'use strict';
// searchVector at k = 10 against the floor pass (bench/native/bandwidth.cc) in alternating rounds, so that
// a machine whose speed drifts (other work, a busy host) moves both sides of each ratio alike:
//   node bench/floor.js [--sizes=20000,100000] [--rounds=5] [--queries=300] [--kernels=native,avx2,...]
//                       [--scans=float32,int8] [--against=path/to/vector_store.node]
// Each round runs the floor pass in a child process over as many rows, then each store's queries (after a
// warm-up), each store loaded once from the bench corpus at full precision. Rounds of a named kernel set
// (avx2, avx512, ...) set HYBRIDSTORE_KERNELS to it in a child of this script; the AVX2 ones also build
// the floor with AVX2 only. Ratios are the
// median of the searches' round medians over the median of the floor's. With --against, two modules share
// the process, each with its own pool whose helpers keep spinning for a while after their searches, so
// both builds' figures at small sizes read higher than either alone: for before/after figures, run each
// checkout's bench/floor.js in turn.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { ensureCorpus, Corpus } = require('./corpus');

const arg = (name, fallback) => {
  const a = process.argv.find((x) => x.startsWith(`--${name}=`));
  return a ? a.slice(name.length + 3) : fallback;
};
const SIZES = arg('sizes', '20000,100000').split(',').map(Number);
const ROUNDS = Number(arg('rounds', 5));
const QUERIES = Number(arg('queries', 300));
const KERNELS = arg('kernels', 'native,avx2').split(',');
const SCANS = arg('scans', 'float32,int8').split(',');
const against = arg('against', '');
const DIMENSION = 384;
const CACHE = path.join(__dirname, '..', '.cache');

const now = () => Number(process.hrtime.bigint()) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function floorProgram(kernels) {
  const source = path.join(__dirname, 'native', 'bandwidth.cc');
  const binary = path.join(CACHE, kernels === 'avx2' ? 'bandwidth-avx2' : 'bandwidth');
  if (!fs.existsSync(binary) || fs.statSync(binary).mtimeMs < fs.statSync(source).mtimeMs) {
    fs.mkdirSync(CACHE, { recursive: true });
    const flags = kernels === 'avx2' ? ['-mavx2', '-mfma'] : ['-march=native'];
    const r = spawnSync('g++', ['-O3', ...flags, '-pthread', source, '-o', binary], { stdio: 'inherit' });
    if (r.status !== 0) throw new Error('building bench/native/bandwidth.cc failed');
  }
  return binary;
}

// One kernel set and size in this process: every scan of every build, alternating with the floor.
function measure(kernels, n) {
  const dir = ensureCorpus(path.join(CACHE, `corpus-${n}-${DIMENSION}-full`), { documents: n, dimension: DIMENSION, precision: 'full', log: console.error });
  const builds = [['this build', require('..').VectorStore]];
  if (against) builds.push([path.resolve(against), require(path.resolve(against)).VectorStore]);
  const stores = [];
  for (const [name, VectorStore] of builds) {
    for (const scan of SCANS) {
      const store = new VectorStore(DIMENSION, { log: false, ...(scan === 'int8' ? { scan } : {}) });
      store.loadDir(dir);
      stores.push({ name, scan, store, medians: [] });
    }
  }
  const corpus = new Corpus({ dimension: DIMENSION });
  const queries = Array.from({ length: QUERIES }, (_, i) => corpus.vectorQuery(i));
  const floor = floorProgram(kernels);
  const floors = [];
  for (let r = 0; r < ROUNDS; r++) {
    const f = spawnSync(floor, [String(n), String(DIMENSION), String(QUERIES)], { encoding: 'utf8' });
    if (f.status !== 0) throw new Error(`floor pass failed: ${f.stderr}`);
    floors.push(JSON.parse(f.stdout).median);
    for (const s of stores) {
      for (let i = 0; i < 20; i++) s.store.searchVector(queries[i], 10);
      const times = [];
      for (const q of queries) {
        const t = now();
        s.store.searchVector(q, 10);
        times.push(now() - t);
      }
      s.medians.push(median(times));
    }
  }
  const f = median(floors);
  return stores.map((s) => ({ kernels, n, build: s.name, scan: s.scan, floor: f, median: median(s.medians), ratio: median(s.medians) / f }));
}

function main() {
  const child = process.argv.find((x) => x.startsWith('--child='));
  if (child) {
    const [kernels, n] = child.slice(8).split(':');
    process.stdout.write(JSON.stringify(measure(kernels, Number(n))) + '\n');
    return;
  }
  console.log('| kernels | documents | build | scan | floor pass (ms) | searchVector k = 10 (ms) | / floor |');
  console.log('|---|---|---|---|---|---|---|');
  for (const kernels of KERNELS) {
    for (const n of SIZES) {
      const env = { ...process.env };
      if (kernels !== 'native') env.HYBRIDSTORE_KERNELS = kernels;
      else delete env.HYBRIDSTORE_KERNELS;
      const r = spawnSync(process.execPath, [__filename, ...process.argv.slice(2), `--child=${kernels}:${n}`], { encoding: 'utf8', env, stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 24 });
      if (r.status !== 0) throw new Error(`the ${kernels} run at ${n} documents failed`);
      for (const row of JSON.parse(r.stdout.trim().split('\n').pop())) {
        const build = row.build === 'this build' ? row.build : path.basename(path.dirname(path.dirname(path.dirname(row.build))));
        console.log(`| ${kernels} | ${n.toLocaleString('en-US')} | ${build} | ${row.scan} | ${row.floor.toFixed(3)} | ${row.median.toFixed(3)} | ${row.ratio.toFixed(2)}x |`);
      }
    }
  }
}

main();
