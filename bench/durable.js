'use strict';
// Durable and mapped stores against their targets, each figure beside its target, ratios of sides
// measured in the same run (rounds alternating the sides, medians and ranges of the rounds):
//   node bench/durable.js [--size N] [--share N] [--rounds R] [--changes C] [--replay C] [--lean]
//                         [--only opens,cold,share,searches,journal,upserts,save]
// opens: a mapped open (VectorStore.open(path, { map: true })) of a snapshot of N documents against the
//   copying open of the same file and loadDir of its JSON, each in a fresh process with the file's pages
//   read first (warm page cache); cold: the first searches after an open whose file's pages were dropped
//   (dd iflag=nocache, checked with fincore); share: four processes that map one snapshot of --share
//   documents (default 100,000) and search it, their summed proportional set size against one copying
//   process's resident memory; searches: vector, keyword and hybrid searches on a mapped store against a
//   copied one after the first touch; journal: bench/journal.js (durable upserts, flushes, replay);
//   upserts: the corpus's documents upserted into the N-document store, in memory and durable;
//   save: save and checkpoint against a plain write and fsync of as many bytes.
// Where this build's open has no map option, the mapped rows say so and every other row is measured.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync, fork } = require('child_process');
const { ensureCorpus, corpusBytes, Corpus } = require('./corpus');

const ROOT = path.join(__dirname, '..');
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const now = () => Number(process.hrtime.bigint()) / 1e6;
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
const settledRss = () => {
  for (let i = 0; i < 3; i++) global.gc?.();
  return process.memoryUsage().rss;
};
const DIM = 384;
const QUERIES = 60;

// Reads a file through the page cache in blocks (a snapshot may pass a Buffer's limit).
function warm(file) {
  const buffer = Buffer.allocUnsafe(64 << 20);
  const fd = fs.openSync(file, 'r');
  try {
    while (fs.readSync(fd, buffer, 0, buffer.length, null) > 0);
  } finally {
    fs.closeSync(fd);
  }
}

function warmDir(dir) {
  for (const f of fs.readdirSync(dir)) if (f.endsWith('.json')) warm(path.join(dir, f));
}

// Whether the file is mapped into this process (an open that took map: true and copied would not be).
const mapsFile = (file) => fs.readFileSync('/proc/self/maps', 'utf8').includes(fs.realpathSync(file));

function smaps() {
  const out = {};
  for (const line of fs.readFileSync('/proc/self/smaps_rollup', 'utf8').split('\n')) {
    const m = /^(\w+):\s+(\d+) kB/.exec(line);
    if (m) out[m[1]] = Number(m[2]) * 1024;
  }
  return out;
}

function queries(n = QUERIES) {
  const corpus = new Corpus({ dimension: DIM });
  return Array.from({ length: n }, (_, i) => ({ vector: corpus.vectorQuery(i), text: corpus.textQuery(i) }));
}

const KINDS = {
  vector: (s, q) => s.searchVector(q.vector, 10),
  keyword: (s, q) => s.searchBM25(q.text, 10),
  hybrid: (s, q) => s.searchHybrid(q.vector, q.text, 10),
};

function openStore(snapshot, map) {
  const { VectorStore } = require(ROOT);
  return VectorStore.open(snapshot, map ? { map: true } : {});
}

// ---- Steps, each in a fresh process: node --expose-gc durable.js --step NAME --options JSON

const steps = {
  // loadDir of the JSON (read first), and the snapshot saved from it when asked.
  load({ dir, snapshot, lean }) {
    const { VectorStore } = require(ROOT);
    warmDir(dir);
    const t = now();
    const store = new VectorStore(DIM, { log: false, ...(lean ? { embeddingText: false } : {}) });
    store.loadDir(dir);
    const ms = now() - t;
    if (snapshot) store.save(snapshot);
    return { ms, documents: store.size() };
  },

  open({ snapshot, map, cold }) {
    if (!cold) warm(snapshot);
    let t = now();
    const store = openStore(snapshot, map);
    const ms = now() - t;
    const mapped = mapsFile(snapshot);
    const first = {};
    if (cold) {
      // The first search of each kind after the open, then the same query again.
      const q = queries(1)[0];
      for (const [kind, op] of Object.entries(KINDS)) {
        t = now();
        op(store, q);
        const a = now() - t;
        t = now();
        op(store, q);
        first[kind] = { first: a, again: now() - t };
      }
    }
    return { ms, mapped, first, documents: store.size() };
  },

  // Copied and mapped stores of one file in this process, searched alternately after a first pass.
  searches({ snapshot, rounds }) {
    const copied = openStore(snapshot, false);
    const mapped = openStore(snapshot, true);
    const qs = queries();
    const out = {};
    for (const [kind, op] of Object.entries(KINDS)) {
      let mismatches = 0;
      for (const q of qs) {
        const a = op(copied, q);
        const b = op(mapped, q);
        if (a.length !== b.length || a.some((r, i) => r.id !== b[i].id || r.score !== b[i].score)) mismatches++;
      }
      const rows = { copied: [], mapped: [] };
      for (let r = 0; r < rounds; r++) {
        const times = { copied: [], mapped: [] };
        for (const q of qs) {
          // The order turns with the query, so that neither side always runs second.
          const order = (r + qs.indexOf(q)) % 2 ? [['copied', copied], ['mapped', mapped]] : [['mapped', mapped], ['copied', copied]];
          for (const [key, s] of order) {
            const t = now();
            op(s, q);
            times[key].push(now() - t);
          }
        }
        rows.copied.push(median(times.copied));
        rows.mapped.push(median(times.mapped));
      }
      out[kind] = { ...rows, mismatches };
    }
    return { searches: out, mapped: mapsFile(snapshot) };
  },

  // Upserts of the corpus's documents as a user has them (parsed JSON, embeddings as arrays of numbers)
  // into the store opened in memory and durable (sync 'os' and 'always'), in one process, the sides taking
  // turns in blocks: new documents, then replacements of documents the store holds (bench/living.js's).
  upserts({ dir, snapshot, work, documents }) {
    const { VectorStore } = require(ROOT);
    const file = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()[0];
    const docs = JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'));
    const capacity = documents + 2 * docs.length;
    const stores = { memory: VectorStore.open(snapshot, { capacity }) };
    for (const sync of ['os', 'always']) {
      const durable = path.join(work, `upserts-${sync}.snapshot`);
      fs.copyFileSync(snapshot, durable);
      stores[sync] = VectorStore.open(durable, { journal: true, sync, capacity });
    }
    const BLOCK = 50;
    const out = {};
    for (const kind of ['new', 'replaced']) {
      const times = { memory: [], os: [], always: [] };
      for (let from = 0, b = 0; from < docs.length; from += BLOCK, b++) {
        const names = Object.keys(stores);
        for (let i = 0; i < names.length; i++) {
          const side = names[(i + b) % names.length];
          for (let j = from; j < Math.min(docs.length, from + BLOCK); j++) {
            const d = docs[j];
            const doc = { id: kind === 'new' ? `new-${d.id}` : d.id, text: d.text, metadata: d.metadata };
            const t = now();
            stores[side].upsert(doc);
            times[side].push((now() - t) * 1000);
          }
        }
      }
      out[kind] = Object.fromEntries(Object.entries(times).map(([k, xs]) => [k, median(xs)]));
    }
    stores.os.close();
    stores.always.close();
    return out;
  },

  // save and checkpoint against a plain write of as many bytes and fsync, alternating, each after
  // the disk has written back what came before (so that none pays for another's pages).
  save({ snapshot, work, rounds, documents }) {
    const { VectorStore } = require(ROOT);
    const durable = path.join(work, 'durable.snapshot');
    fs.copyFileSync(snapshot, durable);
    // Room for the rounds' new documents beyond a store loaded to its capacity.
    const store = VectorStore.open(durable, { journal: true, capacity: documents + rounds });
    const copy = path.join(work, 'copy.snapshot');
    const floorPath = path.join(work, 'floor');
    const buffer = Buffer.alloc(8 << 20, 1);
    const corpus = new Corpus({ dimension: DIM });
    const times = { save: [], checkpoint: [], floor: [] };
    let bytes = fs.statSync(durable).size;
    for (let r = 0; r < rounds; r++) {
      // One change for each checkpoint to hold.
      const d = corpus.document(r);
      store.upsert({ id: `bench-${r}`, text: d.text, metadata: { topic: d.topic, embedding: d.embedding } });
      const sides = {
        checkpoint: () => store.checkpoint(),
        save: () => store.save(copy),
        floor: () => {
          const fd = fs.openSync(floorPath, 'w');
          for (let off = 0; off < bytes; off += buffer.length) fs.writeSync(fd, buffer, 0, Math.min(buffer.length, bytes - off));
          fs.fsyncSync(fd);
          fs.closeSync(fd);
        },
      };
      const order = Object.keys(sides);
      for (let i = 0; i < order.length; i++) {
        const side = order[(i + r) % order.length];
        spawnSync('sync');
        const t = now();
        sides[side]();
        times[side].push(now() - t);
        if (side === 'checkpoint') bytes = fs.statSync(durable).size;
        fs.rmSync(floorPath, { force: true });
      }
    }
    store.close();
    return { ...times, bytes };
  },
};

function runStep(name, options) {
  const r = spawnSync(process.execPath, ['--expose-gc', '--max-old-space-size=16384', __filename, '--step', name,
    '--options', JSON.stringify(options)], { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (r.status !== 0) throw new Error(`durable step ${name} failed:\n${r.stderr.slice(-4000)}`);
  if (r.stderr.trim()) process.stderr.write(r.stderr);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

// A child of the sharing trial: opens, searches, says so, and reads its memory when asked (while
// its siblings are alive, as proportional set sizes share pages among the processes mapping them).
function shareChild() {
  const { snapshot, map } = JSON.parse(arg('options'));
  const store = openStore(snapshot, map);
  for (const q of queries()) for (const op of Object.values(KINDS)) op(store, q);
  settledRss();
  process.send({ ready: true, mapped: mapsFile(snapshot) });
  process.on('message', (m) => {
    if (m === 'measure') process.send({ smaps: smaps(), documents: store.size() });
    else process.exit(0);
  });
}

async function share(snapshot, processes, map) {
  const children = Array.from({ length: processes }, () =>
    fork(__filename, ['--share-child', '--options', JSON.stringify({ snapshot, map })], { execArgv: ['--expose-gc'] }));
  const next = (child) => new Promise((resolve, reject) => {
    child.once('message', resolve);
    child.once('exit', (code) => reject(new Error(`a sharing child exited (${code})`)));
  });
  try {
    const ready = await Promise.all(children.map(next));
    const measured = await Promise.all(children.map((c) => {
      const m = next(c);
      c.send('measure');
      return m;
    }));
    return { mapped: ready.every((r) => r.mapped), smaps: measured.map((m) => m.smaps) };
  } finally {
    for (const c of children) {
      c.removeAllListeners('exit');
      if (c.connected) c.send('exit');
    }
  }
}

// Drops the file's pages from the page cache (posix_fadvise DONTNEED, as dd's nocache flag asks),
// and says how much of it is still cached.
function dropPages(file) {
  spawnSync('dd', [`if=${file}`, 'iflag=nocache', 'count=0', 'status=none']);
  const r = spawnSync('fincore', ['--bytes', '--noheadings', '--output', 'RES', file], { encoding: 'utf8' });
  return r.status === 0 ? Number(r.stdout.trim()) : NaN;
}

function mapSupported(work) {
  const { VectorStore } = require(ROOT);
  const file = path.join(work, 'probe.snapshot');
  const s = new VectorStore(2);
  s.upsert([{ id: 'a', text: 'probe', metadata: { embedding: [1, 0] } }]);
  s.finalize();
  s.save(file);
  const r = spawnSync(process.execPath, ['-e', `
    const fs = require('fs');
    require(${JSON.stringify(ROOT)}).VectorStore.open(${JSON.stringify(file)}, { map: true });
    process.exit(fs.readFileSync('/proc/self/maps', 'utf8').includes(fs.realpathSync(${JSON.stringify(file)})) ? 0 : 3);`],
  { encoding: 'utf8' });
  fs.rmSync(file, { force: true });
  if (r.status === 0) return { ok: true };
  return { ok: false, why: r.status === 3 ? 'open took map: true but did not map the file' : (/Error[^\n]*/.exec(r.stderr)?.[0] ?? r.stderr.trim()) };
}

function corpusDir(documents) {
  const name = `corpus-${documents}-${DIM}-full`;
  // A million documents' corpus is the one npm run bench -- --million writes, outside the repository.
  const root = documents >= 1000000 ? process.env.HYBRIDSTORE_BENCH_CACHE || path.join(os.homedir(), '.cache', 'hybridstore-bench')
    : path.join(ROOT, '.cache');
  return ensureCorpus(path.join(root, name), { documents, dimension: DIM, precision: 'full', log: (l) => process.stdout.write(l + '\n') });
}

// A figure over rounds: its median and range.
const span = (xs, f) => (xs.length > 1 ? `${f(median(xs))} (${f(sorted(xs)[0])}-${f(sorted(xs).at(-1))})` : f(xs[0]));
const ms = (x) => (x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x >= 1 ? x.toFixed(2) : x.toFixed(3));
const times = (x) => `${x.toFixed(x < 0.1 ? 4 : x < 10 ? 3 : 1)}x`;
const ratios = (a, b) => a.map((x, i) => x / b[i]);
const mib = (b) => `${(b / 2 ** 20).toFixed(0)} MiB`;

async function main() {
  if (process.argv.includes('--share-child')) return shareChild();
  const step = arg('step');
  if (step) {
    process.stdout.write(JSON.stringify(steps[step](JSON.parse(arg('options')))) + '\n');
    return;
  }
  const documents = Number(arg('size', arg('documents', 100000)));
  const shareDocuments = Number(arg('share', 100000));
  const rounds = Number(arg('rounds', 5));
  const lean = process.argv.includes('--lean');
  const only = arg('only', 'opens,cold,share,searches,journal,upserts,save').split(',');
  const out = (s = '') => process.stdout.write(s + '\n');
  const rows = [];
  const row = (what, figure, target, met) => {
    rows.push({ what, figure, target, met });
    out(`  ${what}: ${figure}${target ? `  [target ${target}${met === undefined ? '' : met ? ': met' : ': missed'}]` : ''}`);
  };
  const notMeasured = (what, target, why) => row(what, `not measured (${why})`, target);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'hybridstore-bench-durable-'));
  try {
    const map = mapSupported(work);
    out(`Machine: ${os.cpus()[0].model}, ${os.availableParallelism?.() ?? os.cpus().length} threads, ${(os.totalmem() / 2 ** 30).toFixed(0)} GiB, ` +
      `Node ${process.version}; load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}; ${new Date().toISOString()}`);
    out(`Mapped open (map: true): ${map.ok ? 'in this build' : `not in this build (${map.why})`}; ${rounds} rounds`);
    const snapshots = {};
    const snapshotOf = (n) => {
      if (snapshots[n]) return snapshots[n];
      const dir = corpusDir(n);
      const snapshot = path.join(work, `store-${n}.snapshot`);
      const load = runStep('load', { dir, snapshot, lean });
      snapshots[n] = { dir, snapshot, load, bytes: fs.statSync(snapshot).size, jsonBytes: corpusBytes(dir) };
      out(`${n.toLocaleString('en-US')} documents x ${DIM}${lean ? ', embeddingText: false' : ''}: ${(snapshots[n].jsonBytes / 1e9).toFixed(2)} GB of JSON, ` +
        `snapshot ${(snapshots[n].bytes / 1e9).toFixed(2)} GB`);
      return snapshots[n];
    };

    if (only.includes('opens')) {
      const s = snapshotOf(documents);
      out(`\n== Opens of ${documents.toLocaleString('en-US')} documents, warm page cache, each in a fresh process`);
      const t = { loadDir: [], copy: [], map: [] };
      for (let r = 0; r < rounds; r++) {
        t.loadDir.push(runStep('load', { dir: s.dir, lean }).ms);
        t.copy.push(runStep('open', { snapshot: s.snapshot, map: false }).ms);
        if (map.ok) {
          const o = runStep('open', { snapshot: s.snapshot, map: true });
          if (!o.mapped) out(`  (an open with map: true of ${s.snapshot} did not map it)`);
          t.map.push(o.ms);
        }
      }
      row('loadDir of the JSON', `${span(t.loadDir, ms)} ms`);
      row('copying open', `${span(t.copy, ms)} ms (${span(t.copy.map((x) => s.bytes / 1e6 / x), (x) => x.toFixed(2))} GB/s)`);
      if (map.ok) {
        row('mapped open', `${span(t.map, ms)} ms`);
        const c = ratios(t.map, t.copy);
        row('mapped open / copying open', `${span(c, times)}; ${span(t.map, ms)} against ${span(t.copy, ms)} ms`, '<= 0.05x', median(c) <= 0.05);
        const l = ratios(t.map, t.loadDir);
        row('mapped open / loadDir of its JSON', `${span(l, times)}; against ${span(t.loadDir, ms)} ms`, '<= 0.02x', median(l) <= 0.02);
      } else {
        notMeasured('mapped open / copying open', '<= 0.05x', 'no map option');
        notMeasured('mapped open / loadDir of its JSON', '<= 0.02x', 'no map option');
      }
    }

    if (only.includes('cold')) {
      const s = snapshotOf(documents);
      out(`\n== First searches after an open of ${documents.toLocaleString('en-US')} documents whose file's pages were dropped`);
      for (const kind of map.ok ? ['map', 'copy'] : ['copy']) {
        const opens = [];
        const first = { vector: [], keyword: [], hybrid: [] };
        let left = [];
        for (let r = 0; r < Math.min(rounds, 3); r++) {
          left.push(dropPages(s.snapshot));
          const o = runStep('open', { snapshot: s.snapshot, map: kind === 'map', cold: true });
          opens.push(o.ms);
          for (const k of Object.keys(first)) first[k].push(o.first[k]);
        }
        const cached = left.every(Number.isFinite) ? `, ${mib(Math.max(...left))} of ${mib(s.bytes)} cached when it started` : '';
        row(`${kind === 'map' ? 'mapped' : 'copying'} open, cold${cached}`, `${span(opens, ms)} ms; first search ` +
          Object.entries(first).map(([k, xs]) => `${k} ${span(xs.map((x) => x.first), ms)} ms (again ${span(xs.map((x) => x.again), ms)})`).join(', '));
      }
      if (!map.ok) notMeasured('mapped open, cold, and its first searches', 'reported', 'no map option');
    }

    if (only.includes('share')) {
      const s = snapshotOf(shareDocuments);
      out(`\n== Four processes searching one snapshot of ${shareDocuments.toLocaleString('en-US')} documents (${QUERIES} queries of each kind)`);
      const one = [];
      const sums = { copy: [], map: [] };
      for (let r = 0; r < Math.min(rounds, 3); r++) {
        one.push((await share(s.snapshot, 1, false)).smaps[0].Rss);
        for (const kind of map.ok ? ['copy', 'map'] : ['copy']) {
          const m = await share(s.snapshot, 4, kind === 'map');
          if (kind === 'map' && !m.mapped) out('  (a sharing process opened with map: true did not map the file)');
          sums[kind].push(m.smaps.reduce((a, x) => a + x.Pss, 0));
        }
      }
      row('one copying process, resident', span(one, mib));
      row('four copying processes, summed PSS', `${span(sums.copy, mib)}, ${span(ratios(sums.copy, one), times)} one's resident`);
      if (map.ok) {
        const x = ratios(sums.map, one);
        row('four mapping processes, summed PSS / one copying process resident', `${span(x, times)}; ${span(sums.map, mib)} against ${span(one, mib)}`, '<= 1.5x', median(x) <= 1.5);
      } else notMeasured('four mapping processes, summed PSS / one copying process resident', '<= 1.5x', 'no map option');
    }

    if (only.includes('searches')) {
      const s = snapshotOf(shareDocuments);
      out(`\n== Searches at k = 10 on ${shareDocuments.toLocaleString('en-US')} documents, mapped against copied, after a first pass (medians of ${QUERIES} queries a round)`);
      if (map.ok) {
        const r = runStep('searches', { snapshot: s.snapshot, rounds });
        if (!r.mapped) out('  (the store opened with map: true did not map the file)');
        for (const [kind, x] of Object.entries(r.searches)) {
          const q = ratios(x.mapped, x.copied);
          row(`searchVector: mapped / copied`.replace('searchVector', { vector: 'searchVector', keyword: 'searchBM25', hybrid: 'searchHybrid' }[kind]),
            `${span(q, times)}; ${span(x.mapped, ms)} against ${span(x.copied, ms)} ms${x.mismatches ? `; ${x.mismatches} of ${QUERIES} answers differ` : ''}`,
            '<= 1.1x', median(q) <= 1.1);
        }
      } else for (const kind of ['searchVector', 'searchBM25', 'searchHybrid']) notMeasured(`${kind}: mapped / copied`, '<= 1.1x', 'no map option');
    }

    if (only.includes('journal')) {
      out('\n== Durable upserts (bench/journal.js)');
      const r = spawnSync(process.execPath, [path.join(__dirname, 'journal.js'), arg('changes', '3000'), '--rounds', String(rounds),
        '--replay', arg('replay', '20000'), '--json'], { encoding: 'utf8', maxBuffer: 1 << 26 });
      if (r.status !== 0) throw new Error(`bench/journal.js failed:\n${r.stderr.slice(-4000)}`);
      const lines = r.stdout.trim().split('\n');
      for (const line of lines.slice(0, -1)) out(line);
      const j = JSON.parse(lines.at(-1));
      const us = (x) => x.toFixed(1);
      row('in-memory upsert of a 384-dimension document', `${span(j.memory, us)} µs`, '<= 50 µs', median(j.memory) <= 50);
      const os_ = ratios(j.os, j.memory);
      row("sync: 'os' upsert / in-memory upsert", `${span(os_, times)}; ${span(j.os, us)} µs`, '<= 1.5x', median(os_) <= 1.5);
      if (j.flushes) {
        row("sync: 'always' upsert, changes per flush", `${j.flushes.always.toFixed(2)}; ${span(j.always, us)} µs`, '>= 1', j.flushes.always >= 1);
        row('upsertAsync under 32 callers, changes per flush', `${j.flushes.group.toFixed(1)}; ${span(j.group, us)} µs a change`, '>= 20', j.flushes.group >= 20);
      } else {
        notMeasured('changes per flush', '>= 1 and >= 20 under 32 callers', 'strace did not run');
      }
      row(`replay of ${j.replayed.toLocaleString('en-US')} journaled upserts`, `${span(j.replay, (x) => Math.round(x).toLocaleString('en-US'))} a second`,
        '>= 200,000 a second', median(j.replay) >= 200000);
    }

    if (only.includes('upserts')) {
      const s = snapshotOf(documents);
      out(`\n== Upserts of the corpus's documents into the ${documents.toLocaleString('en-US')}-document store, medians of 1,000 calls a side`);
      const u = { new: { memory: [], os: [], always: [] }, replaced: { memory: [], os: [], always: [] } };
      for (let r = 0; r < Math.min(rounds, 3); r++) {
        const x = runStep('upserts', { dir: s.dir, snapshot: s.snapshot, work, documents });
        for (const kind of Object.keys(u)) for (const side of Object.keys(u[kind])) u[kind][side].push(x[kind][side]);
      }
      const us = (x) => x.toFixed(1);
      for (const kind of Object.keys(u)) {
        const label = kind === 'new' ? 'a new document' : 'a document it holds (replaced)';
        row(`in-memory upsert of ${label}`, `${span(u[kind].memory, us)} µs`, '<= 50 µs', median(u[kind].memory) <= 50);
        const x = ratios(u[kind].os, u[kind].memory);
        row(`sync: 'os' upsert of ${label} / in memory`, `${span(x, times)}; ${span(u[kind].os, us)} µs`, '<= 1.5x', median(x) <= 1.5);
        row(`sync: 'always' upsert of ${label}`, `${span(u[kind].always, us)} µs`);
      }
    }

    if (only.includes('save')) {
      const s = snapshotOf(documents);
      out(`\n== save and checkpoint of ${documents.toLocaleString('en-US')} documents against a plain write and fsync of as many bytes`);
      // The disk's speed swings from round to round (a shared virtual disk): twice the rounds, and the
      // best of each side beside the median of the rounds' ratios.
      const r = runStep('save', { snapshot: s.snapshot, work, rounds: rounds * 2, documents });
      row('plain write and fsync', `${span(r.floor, ms)} ms (${(r.bytes / 1e9).toFixed(2)} GB)`);
      for (const side of ['save', 'checkpoint']) {
        const x = ratios(r[side], r.floor);
        const best = sorted(r[side])[0] / sorted(r.floor)[0];
        row(`${side} / plain write and fsync`, `${span(x, times)}, best against best ${times(best)}; ${span(r[side], ms)} ms`, '<= 1.2x', median(x) <= 1.2);
      }
    }

    out(`\n| Target | Figure: median (range) of ${rounds} rounds | Target | Met |`);
    out('|---|---|---|---|');
    for (const r of rows) out(`| ${r.what} | ${r.figure} | ${r.target || '-'} | ${r.met === undefined ? '-' : r.met ? 'yes' : 'no'} |`);
    out(`load average at the end ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
