'use strict';
// hybridstore against its peers, each trial in a fresh process, on one generated corpus.
//   npm run bench [-- --quick] [-- --million] [-- --dim768] [-- --full] [-- --systems=a,b] [-- --sizes=n,m]
// --quick: 10,000 documents and 50 queries; --full: no time budget for slow peers;
// --systems, --sizes: only these systems (keys of peers.js) and corpus sizes, no
// load trials, and no results file.
// --million: only hybridstore's modes on 1,000,000 full-precision documents (corpus written once
// under HYBRIDSTORE_BENCH_CACHE, default ~/.cache/hybridstore-bench, outside the repository).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { ensureBenchDependencies } = require('./setup');
const { ensureCorpus, corpusBytes, Corpus } = require('./corpus');
const { svgChart } = require('./chart');
const { TENTH } = require('./peers');

const args = process.argv.slice(2);
const quick = args.includes('--quick');
const dimension = args.includes('--dim768') ? 768 : 384;
const listArg = (name) => args.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3).split(',');
const partial = Boolean(listArg('systems') || listArg('sizes') || listArg('precision'));
const million = args.includes('--million');
const sizes = listArg('sizes')?.map(Number) ?? (quick ? [10000] : [10000, 100000]);
// Corpora side by side: embeddings with six decimals, and at full precision.
const precisions = listArg('precision') ?? ['fixed6', 'full'];
// --no-load: only the systems' trials, no load trials.
const loads = args.includes('--no-load') ? [] : ['loadDir', 'loadDirMMap', 'js-baseline'];
const QUERIES = quick ? 50 : 200;
// A slow peer's operation stops after this much time (at least ten queries).
const BUDGET_MS = args.includes('--full') ? Infinity : quick ? 5000 : 60000;
const ROOT = path.join(__dirname, '..');
const CACHE = path.join(ROOT, '.cache');
const NAMES = {
  hybridstore: 'hybridstore', 'hybridstore-int8': 'hybridstore int8 scan', 'hybridstore-notext': 'hybridstore embeddingText: false',
  'hybridstore-notext-int8': 'hybridstore embeddingText: false, int8 scan',
  usearch: 'usearch', hnswlib: 'hnswlib-node', minisearch: 'MiniSearch', orama: 'Orama',
};

// Whether the store keeps metadata without the embedding's text ({ embeddingText: false }): a
// result's metadata_json then holds the embedding rewritten, not the file's own digits.
function embeddingTextOption() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hybridstore-bench-'));
  try {
    fs.writeFileSync(path.join(dir, 'a.json'), '[{"id":"a","text":"t","metadata":{"embedding":[0.500000000000000000]}}]');
    const { VectorStore } = require('..');
    const store = new VectorStore(1, { embeddingText: false });
    const silence = process.stderr.write;
    store.loadDir(dir);
    process.stderr.write = silence;
    return !store.searchVector(new Float32Array([1]), 1)[0].metadata_json.includes('0.500000000000000000');
  } catch {
    return false;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
let MODES = ['hybridstore', 'hybridstore-int8'];
let SYSTEMS = listArg('systems') ?? [...MODES, 'usearch', 'hnswlib', 'minisearch', 'orama'];

function log(line) {
  process.stdout.write(line + '\n');
}

function bandwidthProgram() {
  const source = path.join(__dirname, 'native', 'bandwidth.cc');
  const binary = path.join(CACHE, 'bandwidth');
  if (!fs.existsSync(binary) || fs.statSync(binary).mtimeMs < fs.statSync(source).mtimeMs) {
    fs.mkdirSync(CACHE, { recursive: true });
    const r = spawnSync('g++', ['-O3', '-march=native', '-pthread', source, '-o', binary], { stdio: 'inherit' });
    if (r.status !== 0) throw new Error('building bench/native/bandwidth.cc failed');
  }
  return binary;
}

function trial(system, dir, env = process.env) {
  const r = spawnSync(process.execPath, ['--expose-gc', '--max-old-space-size=16384', path.join(__dirname, 'trial.js'),
    system, dir, String(dimension), String(QUERIES), String(BUDGET_MS)], { encoding: 'utf8', maxBuffer: 1 << 28, env });
  if (r.status !== 0) throw new Error(`trial ${system} failed:\n${r.stderr.slice(-4000)}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

function bandwidth(binary, n) {
  const r = spawnSync(binary, [String(n), String(dimension), String(QUERIES)], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`bandwidth pass failed: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// Mean share of hybridstore's top 10 that another system's top 10 also holds.
function overlap(a, b) {
  if (!a?.length || !b?.length) return null;
  let shared = 0;
  let total = 0;
  for (let i = 0; i < Math.min(a.length, b.length); i++) {
    const set = new Set(b[i]);
    shared += a[i].filter((id) => set.has(id)).length;
    total += Math.max(a[i].length, 1);
  }
  return shared / total;
}

function rawBytes(dir) {
  // Averages over the first file: embedding, text and metadata JSON per document.
  const first = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()[0];
  const docs = JSON.parse(fs.readFileSync(path.join(dir, first), 'utf8'));
  const mean = (f) => docs.reduce((s, d) => s + f(d), 0) / docs.length;
  return {
    embedding: dimension * 4,
    text: mean((d) => Buffer.byteLength(d.text)),
    metadata: mean((d) => Buffer.byteLength(JSON.stringify(d.metadata))),
  };
}

const fmt = (ms) => (ms >= 100 ? ms.toFixed(0) : ms >= 10 ? ms.toFixed(1) : ms.toFixed(2));
const ratio = (ours, theirs) => (ours && theirs ? `${(theirs / ours).toFixed(1)}x` : '-');

function measure(dir, n) {
  const jsonBytes = corpusBytes(dir);
  const row = { jsonBytes, raw: rawBytes(dir), load: {}, systems: {} };
  for (const kind of loads) {
    const r = trial(kind, dir);
    row.load[kind] = { ...r, docsPerSecond: r.documents / (r.ms / 1000), mbPerSecond: jsonBytes / 1e6 / (r.ms / 1000) };
    log(`  load ${kind.padEnd(12)} ${fmt(r.ms).padStart(8)} ms  ${Math.round(row.load[kind].docsPerSecond).toLocaleString('en-US').padStart(10)} docs/s  ${row.load[kind].mbPerSecond.toFixed(0).padStart(5)} MB/s`);
  }
  // The floor before every trial of hybridstore's and once at the end; the table takes the median pass, so
  // that a machine whose speed drifts during the run moves both sides of the ratio alike.
  const floors = [];
  const floor = () => {
    const f = bandwidth(bandwidthProgram(), n);
    floors.push(f);
    log(`  bandwidth pass over ${n} x ${dimension} floats: median ${fmt(f.median)} ms (${f.gbPerSecond} GB/s)`);
  };
  for (const system of SYSTEMS) {
    if (MODES.includes(system)) floor();
    const r = trial(system, dir);
    row.systems[system] = r;
    const ops = Object.entries(r.ops).map(([op, s]) => `${op} ${fmt(s.median)} ms`).join(', ');
    log(`  ${NAMES[system].padEnd(12)} build ${fmt(r.buildMs)} ms, ${(r.rssBytes / r.documents).toFixed(0)} B/doc; ${ops}`);
  }
  floor();
  row.bandwidth = [...floors].sort((a, b) => a.median - b.median)[Math.floor(floors.length / 2)];
  row.bandwidthRuns = floors.map((f) => f.median);
  return row;
}

// hybridstore's modes on a million full-precision documents: load, memory and the three searches
// of each, beside the floor pass over the same rows.
function millionRun() {
  const n = 1000000;
  const cacheRoot = process.env.HYBRIDSTORE_BENCH_CACHE || path.join(os.homedir(), '.cache', 'hybridstore-bench');
  const dir = ensureCorpus(path.join(cacheRoot, `corpus-${n}-${dimension}-full`), { documents: n, dimension, precision: 'full', log });
  const jsonBytes = corpusBytes(dir);
  const raw = rawBytes(dir);
  const rawTotal = raw.embedding + raw.text + raw.metadata;
  log(`\n== ${n.toLocaleString('en-US')} documents x ${dimension} at full precision: ${(jsonBytes / 1e9).toFixed(2)} GB of JSON in ${dir}`);
  // Loads are measured from the page cache: read the corpus once first, or the first mode's load
  // would also time the disk.
  const warm = Date.now();
  for (const f of fs.readdirSync(dir)) fs.readFileSync(path.join(dir, f));
  log(`  corpus read into the page cache in ${Date.now() - warm} ms`);
  const floor = bandwidth(bandwidthProgram(), n);
  log(`  bandwidth pass: median ${fmt(floor.median)} ms (${floor.gbPerSecond} GB/s)`);
  const rows = {};
  for (const mode of listArg('systems') ?? MODES) {
    const r = trial(mode, dir);
    rows[mode] = r;
    log(`  ${NAMES[mode]}: load ${fmt(r.buildMs)} ms, ${(r.rssBytes / r.documents).toFixed(0)} B/doc; ` +
      Object.entries(r.ops).map(([op, x]) => `${op} ${fmt(x.median)} ms`).join(', '));
  }
  const lines = [];
  const out = (line = '') => {
    lines.push(line);
    log(line);
  };
  out(`\n== Summary at ${n.toLocaleString('en-US')} documents x ${dimension}, embeddings at full precision (${os.cpus()[0].model}, ${os.availableParallelism?.() ?? os.cpus().length} threads)`);
  out(`Raw bytes per document: embedding ${raw.embedding}, text ${raw.text.toFixed(0)}, metadata JSON ${raw.metadata.toFixed(0)} (total ${rawTotal.toFixed(0)}); floor pass ${fmt(floor.median)} ms`);
  out('| Mode | loadDir | GB/s | resident B/doc | per raw byte | searchVector k=10 | / floor | rows rescored | searchBM25 k=10, typed | searchHybrid k=10 |');
  out('|---|---|---|---|---|---|---|---|---|---|');
  const embeddingText = MODES.includes('hybridstore-notext');
  for (const mode of ['hybridstore', 'hybridstore-int8', 'hybridstore-notext', 'hybridstore-notext-int8']) {
    const r = rows[mode];
    if (!r) {
      if (!embeddingText && mode.includes('notext')) out(`| ${NAMES[mode]} | (option not in this build) | | | | | | | | |`);
      continue;
    }
    const v = r.ops.vector;
    out(`| ${NAMES[mode]} | ${fmt(r.buildMs)} ms | ${(jsonBytes / 1e6 / r.buildMs).toFixed(2)} | ${(r.rssBytes / r.documents).toFixed(0)} | ${(r.rssBytes / r.documents / rawTotal).toFixed(2)} | ${fmt(v.median)} ms | ${(v.median / floor.median).toFixed(2)}x | ${v.rescored === undefined ? '-' : `${(v.rescored * 100).toFixed(2)} %`} | ${fmt(r.ops.keywordTop10Typed.median)} ms | ${fmt(r.ops.hybrid.median)} ms |`);
  }
  if (partial) return;
  const outDir = path.join(__dirname, 'results');
  fs.mkdirSync(outDir, { recursive: true });
  const stripped = JSON.parse(JSON.stringify({ documents: n, dimension, jsonBytes, raw, floor, rows }, (k, v) => (k === 'answers' ? undefined : v)));
  fs.writeFileSync(path.join(outDir, `results-million-${dimension}.json`), JSON.stringify({ ...stripped, table: lines.join('\n') }, null, 2) + '\n');
  log(`\nResults: bench/results/results-million-${dimension}.json`);
}

function main() {
  ensureBenchDependencies();
  if (embeddingTextOption()) {
    MODES = [...MODES, 'hybridstore-notext', 'hybridstore-notext-int8'];
    SYSTEMS = listArg('systems') ?? [...MODES, 'usearch', 'hnswlib', 'minisearch', 'orama'];
  }
  if (million) return millionRun();
  bandwidthProgram();
  const machine = { cpus: os.cpus().length, parallelism: os.availableParallelism?.() ?? os.cpus().length, model: os.cpus()[0].model, node: process.version };
  const results = { machine, dimension, queries: QUERIES, budgetMs: BUDGET_MS, sizes: {} };
  log(`Machine: ${machine.model}, ${machine.parallelism} threads, Node ${machine.node}; dimension ${dimension}; ${QUERIES} queries per operation`);

  results.empty = trial('empty', CACHE);
  log(`Empty stores: one ${(results.empty.oneBytes / 2 ** 20).toFixed(1)} MiB resident, 51 ${(results.empty.fiftyOneBytes / 2 ** 20).toFixed(1)} MiB`);
  for (const precision of precisions) {
    const key = precision === 'fixed6' ? 'sizes' : `sizes-${precision}`;
    results[key] = {};
    for (const n of sizes) {
      log(`\n== ${n.toLocaleString('en-US')} documents, embeddings written ${precision === 'full' ? 'at full precision' : 'with six decimals'}`);
      const suffix = precision === 'fixed6' ? '' : `-${precision}`;
      const dir = ensureCorpus(path.join(CACHE, `corpus-${n}-${dimension}${suffix}`), { documents: n, dimension, precision, log });
      results[key][n] = measure(dir, n);
    }
  }

  // Answers are kept only for the table's overlap figures; drop them from the file.
  const table = precisions.map((precision) => report(results, precision === 'fixed6' ? 'sizes' : `sizes-${precision}`,
    precision === 'full' ? 'embeddings at full precision' : 'embeddings with six decimals')).join('\n');
  if (partial) return;
  const outDir = path.join(__dirname, 'results');
  fs.mkdirSync(outDir, { recursive: true });
  const stamp = quick ? 'quick' : `${dimension}`;
  const stripped = JSON.parse(JSON.stringify(results, (k, v) => (k === 'answers' ? undefined : v)));
  fs.writeFileSync(path.join(outDir, `results-${stamp}.json`), JSON.stringify({ ...stripped, table }, null, 2) + '\n');
  if (Object.keys(stripped.sizes).length) fs.writeFileSync(path.join(outDir, `latency-${stamp}.svg`), svgChart(stripped, NAMES));
  log(`\nResults: bench/results/results-${stamp}.json, chart: bench/results/latency-${stamp}.svg`);

  // Result-making cost and the event loop during a Promise load, at the largest size.
  const n = Math.max(...sizes);
  log(`\n== Results and event loop (bench/results.js) at ${n.toLocaleString('en-US')} documents`);
  spawnSync(process.execPath, [path.join(__dirname, 'results.js'), '--documents', String(n)], { stdio: 'inherit' });
  log('\n== Searches and the event loop (bench/event-loop.js)');
  spawnSync(process.execPath, ['--expose-gc', path.join(__dirname, 'event-loop.js'), ...(quick ? ['--documents', '10000'] : [])], { stdio: 'inherit' });

  // upsert, remove and searches on a living store; save and open beside loadDir.
  log(`\n== A living store and its snapshots (bench/living.js) at ${n.toLocaleString('en-US')} documents`);
  spawnSync(process.execPath, [path.join(__dirname, 'living.js'), '--documents', String(n), '--dimension', String(dimension)],
    { stdio: 'inherit' });

  // Durable and mapped stores against their targets (the 1,000,000-document opens: node bench/durable.js --size 1000000).
  if (dimension === 384) {
    log(`\n== Durable and mapped stores (bench/durable.js) at ${n.toLocaleString('en-US')} documents`);
    spawnSync(process.execPath, [path.join(__dirname, 'durable.js'), '--size', String(n), '--share', String(n), '--rounds', '3'], { stdio: 'inherit' });
  }
}

function report(results, key, label) {
  const lines = [];
  const out = (s = '') => {
    lines.push(s);
    log(s);
  };
  const sizesOf = results[key];
  const n = Math.max(...Object.keys(sizesOf).map(Number));
  const row = sizesOf[n];
  const ours = row.systems.hybridstore?.ops ?? {};
  const op = (system, name) => row.systems[system]?.ops[name];
  out(`\n== Summary at ${n.toLocaleString('en-US')} documents x ${results.dimension}, ${label} (${results.machine.model}, ${results.machine.parallelism} threads)`);
  out('| Operation | hybridstore median / p99 | Peer | Peer median / p99 | Peer / hybridstore |');
  out('|---|---|---|---|---|');
  const pair = (label, ourOp, peer, peerOp) => {
    const a = ours[ourOp];
    const b = peer === 'bandwidth' ? row.bandwidth : op(peer, peerOp);
    if (!a || !b) return;
    const name = peer === 'bandwidth' ? 'memory-bandwidth pass' : `${NAMES[peer]} ${peerOp}`;
    const queries = b.queries && b.queries < results.queries ? ` (${b.queries} queries)` : '';
    out(`| ${label} | ${fmt(a.median)} / ${fmt(a.p99)} ms | ${name}${queries} | ${fmt(b.median)} / ${fmt(b.p99)} ms | ${ratio(a.median, b.median)} |`);
  };
  pair('searchVector k=10', 'vector', 'bandwidth');
  const int8 = row.systems['hybridstore-int8']?.ops;
  if (int8?.vector) {
    const f = ours.vector;
    out(`| searchVector k=10, int8 scan (${(int8.vector.rescored * 100).toFixed(2)} % of rows rescored) | ${fmt(int8.vector.median)} / ${fmt(int8.vector.p99)} ms | memory-bandwidth pass | ${fmt(row.bandwidth.median)} / ${fmt(row.bandwidth.p99)} ms | ${(int8.vector.median / row.bandwidth.median).toFixed(2)}x the floor${f ? `, ${(int8.vector.median / f.median).toFixed(2)}x float32` : ''} |`);
  }
  pair('searchVector k=10', 'vector', 'usearch', 'vector');
  pair('searchVector k=10', 'vector', 'usearch', 'vectorOneThread');
  pair('searchVector k=10', 'vector', 'usearch', 'vectorBatch');
  pair('searchVector k=10', 'vector', 'hnswlib', 'vector');
  pair('searchBM25 k=10', 'keywordTop10', 'minisearch', 'keywordTop10');
  pair('searchBM25 k=10, typed queries', 'keywordTop10Typed', 'minisearch', 'keywordTop10Typed');
  pair('searchBM25 k=10, typed queries', 'keywordTop10Typed', 'orama', 'keywordTop10Typed');
  pair('searchBM25 all', 'keywordAll', 'minisearch', 'keywordAll');
  pair('searchBM25 k=10', 'keywordTop10', 'orama', 'keywordTop10');
  pair('searchBM25 all', 'keywordAll', 'orama', 'keywordAll');
  pair('searchHybrid k=10', 'hybrid', 'orama', 'hybrid');
  pair(`searchVectorBatch of ${results.queries}, per query`, 'vectorBatch', 'hybridstore', 'vector');
  pair(`searchVectorBatch of ${results.queries}, per query`, 'vectorBatch', 'usearch', 'vectorBatch');
  pair(`searchVector k=10, filter ${JSON.stringify(TENTH)}`, 'vectorFiltered', 'hybridstore', 'vector');
  out();
  const first = row.systems.hybridstore?.firstFilterMs;
  if (first !== undefined) out(`First filter on a field (its column extracted from ${n.toLocaleString('en-US')} documents' metadata): ${fmt(first)} ms`);
  const filtered = ours.vectorFiltered;
  if (filtered) out(`The filter ${JSON.stringify(TENTH)} matches ${(6 / 64 * 100).toFixed(1)}% of the documents (6 of 64 topics)`);
  const mini = overlap(ours.keywordTop10?.answers, op('minisearch', 'keywordTop10')?.answers);
  const vec = overlap(ours.vector?.answers, op('usearch', 'vector')?.answers);
  if (vec !== null) out(`Top-10 overlap with usearch exactSearch: ${(vec * 100).toFixed(1)}%`);
  if (mini !== null) {
    out(`Top-10 overlap with MiniSearch: ${(mini * 100).toFixed(1)}% (MiniSearch measures field length in distinct terms and multiplies`);
    out('  a score by the number of distinct query terms matched, so its ranking is not plain BM25+)');
  }
  out();
  out('| Load | ms | docs/s | MB/s of JSON | vs JSON.parse baseline |');
  out('|---|---|---|---|---|');
  for (const [kind, l] of Object.entries(row.load)) {
    out(`| ${kind} | ${fmt(l.ms)} | ${Math.round(l.docsPerSecond).toLocaleString('en-US')} | ${l.mbPerSecond.toFixed(0)} | ${kind === 'js-baseline' ? '-' : ratio(l.ms, row.load['js-baseline']?.ms)} |`);
  }
  for (const [system, r] of Object.entries(row.systems)) {
    if (!system.startsWith('hybridstore')) out(`| ${NAMES[system]} build from parsed documents | ${fmt(r.buildMs)} | ${Math.round(r.documents / (r.buildMs / 1000)).toLocaleString('en-US')} | - | - |`);
  }
  out();
  const raw = row.raw;
  out(`Raw bytes per document: embedding ${raw.embedding}, text ${raw.text.toFixed(0)}, metadata JSON ${raw.metadata.toFixed(0)} (total ${(raw.embedding + raw.text + raw.metadata).toFixed(0)})`);
  const rawTotal = raw.embedding + raw.text + raw.metadata;
  out('| System | resident bytes per document | per raw byte |');
  out('|---|---|---|');
  for (const [system, r] of Object.entries(row.systems)) {
    out(`| ${NAMES[system]} | ${(r.rssBytes / r.documents).toFixed(0)} | ${(r.rssBytes / r.documents / rawTotal).toFixed(2)} |`);
  }
  for (const kind of ['loadDir', 'loadDirMMap']) {
    const l = row.load[kind];
    if (l?.rssBytes) out(`| hybridstore after ${kind} | ${(l.rssBytes / l.documents).toFixed(0)} | ${(l.rssBytes / l.documents / rawTotal).toFixed(2)} |`);
  }
  if (results.empty) {
    out(`Empty stores (dimension ${results.dimension}): one ${(results.empty.oneBytes / 2 ** 20).toFixed(1)} MiB resident, 51 ${(results.empty.fiftyOneBytes / 2 ** 20).toFixed(1)} MiB`);
  }
  out();
  out('| Documents | searchVector | int8 scan | searchBM25 k=10 | searchBM25 k=10, typed | searchHybrid | bandwidth pass |');
  out('|---|---|---|---|---|---|---|');
  for (const [size, r] of Object.entries(sizesOf)) {
    const o = r.systems.hybridstore?.ops;
    if (!o) continue;
    const m = (x) => (x ? `${fmt(x.median)} ms` : '-');
    out(`| ${Number(size).toLocaleString('en-US')} | ${m(o.vector)} | ${m(r.systems['hybridstore-int8']?.ops.vector)}${r.systems['hybridstore-int8']?.ops.vector?.rescored === undefined ? '' : ` (${(r.systems['hybridstore-int8'].ops.vector.rescored * 100).toFixed(2)} % rescored)`} | ${m(o.keywordTop10)} | ${m(o.keywordTop10Typed)} | ${m(o.hybrid)} | ${fmt(r.bandwidth.median)} ms |`);
  }
  return lines.join('\n');
}

module.exports = { trial, bandwidth, bandwidthProgram, fmt, dimension, QUERIES, CACHE };

if (require.main === module) main();
