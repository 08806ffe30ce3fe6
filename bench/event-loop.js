'use strict';
// How long a search holds the event loop: every-match searchBM25('the') (every document
// matches) over the sample corpus, synchronous against its Promise form, beside the event
// loop left idle for as long, in the same process and rounds.
//   node bench/event-loop.js [--documents N] [--rounds R]   (default 50,000 documents, 9 rounds)
// The measure is the longest gap between turns of the event loop (a setImmediate ticker): for
// the synchronous call that is its whole duration; idle, it is the machine's own noise.
const path = require('path');
const { ensureCorpus } = require('./corpus');

const ROOT = path.join(__dirname, '..');
const DIMENSION = 384;
const QUERY = 'the';
const now = () => Number(process.hrtime.bigint()) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};

// The longest callback that setImmediate ran: the Promise form makes its results in such callbacks,
// so this is the longest time one slice of them held the JavaScript thread (garbage collection
// inside it included), whatever else the machine is doing between them.
let longestCallback = 0;
const setImmediateOriginal = global.setImmediate;
global.setImmediate = (fn, ...args) =>
  setImmediateOriginal((...a) => {
    const t = now();
    try {
      fn(...a);
    } finally {
      longestCallback = Math.max(longestCallback, now() - t);
    }
  }, ...args);

// The longest gap between turns of the event loop while op's Promise is pending, and the time to settle.
async function gaps(op) {
  let last = now();
  let max = 0;
  let turns = 0;
  let done = false;
  const tick = () => {
    const t = now();
    max = Math.max(max, t - last);
    last = t;
    turns++;
    if (!done) setImmediate(tick);
  };
  setImmediate(tick);
  const start = now();
  const results = await op();
  done = true;
  const end = now();
  return { maxGap: Math.max(max, end - last), turns, ms: end - start, results };
}

async function main() {
  const n = arg('--documents', 50000);
  const rounds = arg('--rounds', 9);
  const dir = ensureCorpus(path.join(ROOT, '.cache', `corpus-${n}-${DIMENSION}`), { documents: n, dimension: DIMENSION, log: console.log });
  const { VectorStore } = require(ROOT);
  const store = new VectorStore(DIMENSION);
  const silence = process.stderr.write;
  process.stderr.write = () => true;
  store.loadDir(dir);
  process.stderr.write = silence;
  const rows = { sync: [], async: [], idle: [], asyncMs: [], turns: [], slice: [] };
  let matches = 0;
  await gaps(() => store.searchBM25Async(QUERY)); // warm-up: the region strings, the scratch
  for (let round = 0; round < rounds; round++) {
    global.gc?.();
    const sync = await gaps(async () => store.searchBM25(QUERY));
    global.gc?.();
    longestCallback = 0;
    const promise = await gaps(() => store.searchBM25Async(QUERY));
    rows.slice.push(longestCallback);
    const idle = await gaps(() => new Promise((resolve) => setTimeout(resolve, promise.ms)));
    matches = promise.results.length;
    if (matches !== sync.results.length) throw new Error(`${matches} results against ${sync.results.length}`);
    rows.sync.push(sync.maxGap);
    rows.async.push(promise.maxGap);
    rows.idle.push(idle.maxGap);
    rows.asyncMs.push(promise.ms);
    rows.turns.push(promise.turns);
  }
  const f = (ms) => ms.toFixed(ms >= 100 ? 0 : ms >= 10 ? 1 : 2);
  const load = require('os').loadavg()[0];
  console.log(`searchBM25('${QUERY}') over ${n.toLocaleString('en-US')} documents, ${matches.toLocaleString('en-US')} results; ` +
    `median of ${rounds} rounds (load average ${load.toFixed(1)}):`);
  console.log(`  synchronous: holds the event loop ${f(median(rows.sync))} ms (worst round ${f(Math.max(...rows.sync))} ms)`);
  console.log(`  Promise form: settles in ${f(median(rows.asyncMs))} ms over ${median(rows.turns)} turns; longest gap between turns ` +
    `${f(median(rows.async))} ms (worst round ${f(Math.max(...rows.async))} ms)`);
  console.log(`  Promise form: longest slice of result-making on the JavaScript thread ${f(median(rows.slice))} ms ` +
    `(worst round ${f(Math.max(...rows.slice))} ms)`);
  console.log(`  idle event loop, as long: longest gap ${f(median(rows.idle))} ms (worst round ${f(Math.max(...rows.idle))} ms)`);
  console.log(`  synchronous / Promise form: ${(median(rows.sync) / median(rows.async)).toFixed(1)}x`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
