'use strict';
// Mapped opens (open(path, { map: true })) against copying opens of the same snapshot, within one run:
//   node bench/mapped-open.js [--documents N] [--rounds R] [--processes P]
// Each open in a fresh process (warm page cache; medians), the first search after a mapped open, searches
// on a mapped store against a copied one after the first touch, and the memory of P processes that map the
// same snapshot and search it (their summed proportional set size, PSS) against one process's resident set.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');

const ROOT = path.join(__dirname, '..');
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const DIM = 384;
const query = () => {
  const q = new Float32Array(DIM);
  for (let j = 0; j < DIM; j++) q[j] = Math.sin(j * 0.37 + 1);
  return q;
};
const memory = () => {
  const text = fs.readFileSync('/proc/self/smaps_rollup', 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)[1]) * 1024;
  return { rss: kb('Rss'), pss: kb('Pss') };
};

const child = process.argv[2];
if (child === '--open') {
  const { VectorStore } = require(ROOT);
  const [file, map] = process.argv.slice(3);
  let t = process.hrtime.bigint();
  const store = VectorStore.open(file, { map: map === 'map' });
  const open = Number(process.hrtime.bigint() - t) / 1e6;
  t = process.hrtime.bigint();
  store.searchVector(query(), 10);
  const first = Number(process.hrtime.bigint() - t) / 1e6;
  process.stdout.write(JSON.stringify({ open, first }));
  process.exit(0);
}
if (child === '--share') {
  // Opens, searches until every row and some documents were touched, reports its memory, and waits for
  // the parent, so that all the processes' pages are counted at once.
  const { VectorStore } = require(ROOT);
  const [file, map] = process.argv.slice(3);
  const store = VectorStore.open(file, { map: map === 'map' });
  const q = query();
  for (let i = 0; i < 20; i++) {
    q[i] += 0.1;
    store.searchHybrid(q, 'river stone', 10);
  }
  process.stdout.write(`${JSON.stringify(memory())}\n`);
  process.stdin.once('data', () => process.exit(0));
  return;
}

const { VectorStore } = require(ROOT);
const n = Number(arg('documents', 100000));
const rounds = Number(arg('rounds', 7));
const processes = Number(arg('processes', 4));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const range = (xs) => `${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}`;
const WORDS = Array.from({ length: 5000 }, (_, i) => `w${i.toString(36)}`);

async function share(file, map) {
  const kids = Array.from({ length: processes }, () =>
    spawn(process.execPath, [__filename, '--share', file, map], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const reports = await Promise.all(kids.map((k) => new Promise((resolve, reject) => {
    let out = '';
    k.stdout.on('data', (b) => {
      out += b;
      if (out.includes('\n')) resolve(JSON.parse(out));
    });
    k.on('exit', (code) => reject(new Error(`a process ended (${code})`)));
  })));
  // Read again once all are open: the shared pages' PSS divides among them.
  const now = kids.map((k) => {
    const text = fs.readFileSync(`/proc/${k.pid}/smaps_rollup`, 'utf8');
    const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)[1]) * 1024;
    return { rss: kb('Rss'), pss: kb('Pss') };
  });
  for (const k of kids) k.stdin.write('\n');
  await Promise.all(kids.map((k) => new Promise((resolve) => k.on('exit', resolve))));
  return { one: reports[0].rss, pss: now.reduce((s, m) => s + m.pss, 0) };
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hybridstore-bench-mapped-'));
  try {
    const store = new VectorStore(DIM, { capacity: n });
    const e = new Float32Array(DIM);
    let x = 1;
    for (let i = 0; i < n; i++) {
      for (let j = 0; j < DIM; j++) {
        x = (x * 1103515245 + 12345) % 2147483648;
        e[j] = x / 2147483648 - 0.5;
      }
      const text = Array.from({ length: 30 }, (_, k) => WORDS[(i * 31 + k * k * 17) % WORDS.length]).join(' ');
      store.addDocument({ id: `d${i}`, text: `river stone ${text}`, metadata: { embedding: e, g: i % 7 } });
    }
    store.finalize();
    const file = path.join(dir, 'store.snap');
    store.save(file);
    const times = { copy: [], map: [], first: [], copyFirst: [] };
    for (let r = 0; r < rounds; r++) {
      for (const map of ['copy', 'map']) {
        const out = spawnSync(process.execPath, [__filename, '--open', file, map], { encoding: 'utf8' });
        if (out.status !== 0) throw new Error(out.stderr);
        const { open, first } = JSON.parse(out.stdout);
        times[map].push(open);
        times[map === 'map' ? 'first' : 'copyFirst'].push(first);
      }
    }
    // Searches after the first touch, both stores in this process, in turns.
    const copied = VectorStore.open(file);
    const mapped = VectorStore.open(file, { map: true });
    const q = query();
    const per = { copy: [], map: [] };
    for (let r = 0; r < 5; r++) {
      for (const [name, s] of [['copy', copied], ['map', mapped]]) {
        s.searchVector(q, 10);
        const t = process.hrtime.bigint();
        for (let i = 0; i < 50; i++) s.searchVector(q, 10);
        per[name].push(Number(process.hrtime.bigint() - t) / 1e6 / 50);
      }
    }
    const shared = await share(file, 'map');
    const privately = await share(file, 'copy');
    const mb = (b) => (b / 1e6).toFixed(0);
    console.log(`${n} documents of dimension ${DIM} (${mb(fs.statSync(file).size)} MB), medians of ${rounds} opens ` +
      `in fresh processes; load average ${os.loadavg()[0].toFixed(1)}`);
    console.log(`| | copying open | mapped open | ratio |\n|---|---:|---:|---:|`);
    console.log(`| open (ms) | ${median(times.copy).toFixed(1)} | ${median(times.map).toFixed(1)} | ` +
      `${(median(times.map) / median(times.copy)).toFixed(3)} |`);
    console.log(`| first search after the open (ms) | ${median(times.copyFirst).toFixed(2)} | ` +
      `${median(times.first).toFixed(2)} | |`);
    console.log(`| searchVector after the first (ms, range of 5) | ${range(per.copy)} | ${range(per.map)} | ` +
      `${(median(per.map) / median(per.copy)).toFixed(2)} |`);
    console.log(`| ${processes} processes: summed PSS / one's RSS (MB) | ${mb(privately.pss)} / ${mb(privately.one)} ` +
      `= ${(privately.pss / privately.one).toFixed(2)} | ${mb(shared.pss)} / ${mb(shared.one)} = ` +
      `${(shared.pss / shared.one).toFixed(2)} | |`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
})();
