'use strict';
// Benchmarks: each trial in a fresh process, on generated corpora.
// node bench/run.js [--million] [--dim768]
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { ensureCorpus, corpusBytes } = require('./corpus');

const args = process.argv.slice(2);
const dimension = args.includes('--dim768') ? 768 : 384;
const sizes = [10000, 100000, ...(args.includes('--million') ? [1000000] : [])];
const cache = path.join(__dirname, '..', '.cache');

function trial(kind, dir) {
  const r = spawnSync(process.execPath, ['--max-old-space-size=16384', path.join(__dirname, 'trial.js'), kind, dir, String(dimension)], {
    encoding: 'utf8',
    maxBuffer: 1 << 26,
  });
  if (r.status !== 0) throw new Error(`trial ${kind} failed: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

const results = { machine: { cpus: require('os').cpus().length, model: require('os').cpus()[0].model }, dimension, sizes: {} };
for (const n of sizes) {
  const dir = ensureCorpus(path.join(cache, `corpus-${n}-${dimension}`), { documents: n, dimension, log: () => {} });
  const mb = corpusBytes(dir) / 2 ** 20;
  const row = { jsonMiB: mb };
  for (const kind of ['loadDir', 'loadDirMMap', 'load-js']) {
    const r = trial(kind, dir);
    row[kind] = { ms: r.ms, docsPerSecond: r.documents / (r.ms / 1000), mibPerSecond: mb / (r.ms / 1000) };
  }
  Object.assign(row, trial('search', dir));
  results.sizes[n] = row;
  console.log(`\n${n} documents, dimension ${dimension}, ${mb.toFixed(0)} MiB of JSON`);
  for (const kind of ['loadDir', 'loadDirMMap', 'load-js']) {
    const l = row[kind];
    console.log(`  ${kind.padEnd(28)} ${l.ms.toFixed(0).padStart(7)} ms  ${Math.round(l.docsPerSecond).toString().padStart(9)} docs/s  ${l.mibPerSecond.toFixed(0).padStart(5)} MiB/s`);
  }
  console.log(`  loadDir vs JSON.parse baseline: ${(row['load-js'].ms / row.loadDir.ms).toFixed(1)}x faster`);
  for (const k of ['searchVector', 'searchBM25All', 'searchBM25Top10', 'searchHybrid']) {
    const s = row[k];
    console.log(`  ${k.padEnd(28)} median ${s.median.toFixed(3).padStart(8)} ms  p99 ${s.p99.toFixed(3).padStart(8)} ms  (${s.meanHits.toFixed(0)} results)`);
  }
}
const out = path.join(__dirname, 'results', `results-${dimension}.json`);
fs.writeFileSync(out, JSON.stringify(results, null, 2));
console.log(`\nResults written to ${path.relative(process.cwd(), out)}`);
