'use strict';
// The prebuilt binary against builds from source, on one corpus, each trial in a fresh process:
//   npm run bench:builds [-- --quick]
// prebuilt: prebuilds/linux-x64 (portable, Abseil compiled in; `npm run build:prebuilt`);
// source: build/Release (portable, as a checkout or a source install builds it);
// native: the same sources with HYBRIDSTORE_NATIVE=1 (-march=native), in build-native/.
// The rounds alternate the builds, so that the machine's load falls on all of them alike; the table gives
// the median of the rounds' medians and, after the slash, the best round (another process's load only
// ever adds time). ROUNDS=n sets the number of rounds.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { ensureCorpus } = require('./corpus');
const { trial, bandwidth, bandwidthProgram, fmt, dimension, QUERIES, CACHE } = require('./run');
const { cmakeJsCompile, ROOT } = require('../scripts/build');

const quick = process.argv.includes('--quick');
const DOCUMENTS = quick ? 10000 : 100000;
const ROUNDS = Number(process.env.ROUNDS) || (quick ? 2 : 5);
const BUILDS = {
  prebuilt: path.join(ROOT, 'prebuilds', 'linux-x64', 'vector_store.napi.glibc.node'),
  source: path.join(ROOT, 'build', 'Release', 'vector_store.node'),
  native: path.join(ROOT, 'build-native', 'Release', 'vector_store.node'),
};
const OPS = { vector: 'searchVector k=10', keywordTop10: 'searchBM25 k=10', hybrid: 'searchHybrid k=10' };

function prepare() {
  const prebuild = spawnSync(process.execPath, [path.join(ROOT, 'scripts', 'prebuild.js')], { stdio: 'inherit' });
  if (prebuild.status !== 0) process.exit(1);
  require('../scripts/build').build();
  if (!cmakeJsCompile(['--out', path.join(ROOT, 'build-native')], { env: { ...process.env, HYBRIDSTORE_NATIVE: '1' } })) process.exit(1);
  for (const [name, file] of Object.entries(BUILDS)) if (!fs.existsSync(file)) throw new Error(`no ${name} build at ${file}`);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const best = (xs) => Math.min(...xs);

function main() {
  prepare();
  const dir = ensureCorpus(path.join(CACHE, `corpus-${DOCUMENTS}-${dimension}`), { documents: DOCUMENTS, dimension, log: console.log });
  const floor = bandwidthProgram();
  const samples = Object.fromEntries(Object.keys(BUILDS).map((b) => [b, { floor: [], ...Object.fromEntries(Object.keys(OPS).map((o) => [o, []])) }]));
  for (let round = 1; round <= ROUNDS; round++) {
    for (const [name, file] of Object.entries(BUILDS)) {
      const r = trial('hybridstore', dir, { ...process.env, HYBRIDSTORE_MODULE: file });
      const f = bandwidth(floor, DOCUMENTS).median;
      samples[name].floor.push(f);
      for (const op of Object.keys(OPS)) samples[name][op].push(r.ops[op].median);
      console.log(`round ${round} ${name.padEnd(8)} ${Object.keys(OPS).map((op) => `${op} ${fmt(r.ops[op].median)} ms`).join(', ')}; floor ${fmt(f)} ms`);
    }
  }
  console.log(`\n${DOCUMENTS.toLocaleString('en-US')} documents x ${dimension}, ${QUERIES} queries a trial; median of ${ROUNDS} rounds / best round`);
  console.log(`| Build | ${Object.values(OPS).join(' | ')} | bandwidth floor | searchVector / floor |`);
  console.log(`|---|${Object.keys(OPS).map(() => '---|').join('')}---|---|`);
  const base = samples.source;
  for (const [name, s] of Object.entries(samples)) {
    const cells = Object.keys(OPS).map((op) => `${fmt(median(s[op]))} / ${fmt(best(s[op]))} ms (${(best(s[op]) / best(base[op])).toFixed(2)}x source)`);
    console.log(`| ${name} | ${cells.join(' | ')} | ${fmt(median(s.floor))} / ${fmt(best(s.floor))} ms | ${(median(s.vector) / median(s.floor)).toFixed(2)} / ${(best(s.vector) / best(s.floor)).toFixed(2)} |`);
  }
}

main();
