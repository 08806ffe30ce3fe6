'use strict';
// Durable upserts: the cost of one acknowledged upsert of a 384-dimension document, in memory and with a
// journal under each sync setting, the changes each flush covers, and the replay rate of an open.
//   node bench/journal.js [count] [--rounds R] [--replay N] [--json]
// Each round measures every side in turn on fresh stores; figures are medians of the rounds with their
// range. Flushes are counted by strace (fdatasync and fsync, less those of a run making no change),
// in runs of their own, since tracing slows the calls it counts. Replays open a journal of N upserts
// in fresh processes. --json ends the output with one line of the figures.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const DIM = 384;
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const count = Number(process.argv[2] && !process.argv[2].startsWith('--') ? process.argv[2] : 2000);
const rounds = Number(arg('rounds', 3));
const replayCount = Number(arg('replay', 20000));
const CALLERS = 32;
// The journal replayed must stay whole: no checkpoint by size while it is written or replayed.
const NO_CHECKPOINT = 2 ** 50;
// 'always' one flush at a time is slow: fewer of those.
const alwaysCount = () => Math.min(count, 500);

function documents(n) {
  let seed = 1;
  const rand = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 2 ** 32) * 2 - 1;
  return Array.from({ length: n }, (_, i) => ({
    id: 'doc-' + i,
    text: 'a short text of a few words about item ' + i,
    metadata: { embedding: Array.from({ length: DIM }, rand), source: 'bench' },
  }));
}

function timed(store, docs, n) {
  const t = process.hrtime.bigint();
  for (let i = 0; i < n; ++i) store.upsert(docs[i]);
  return Number(process.hrtime.bigint() - t) / 1e3 / n;
}

async function grouped(store, docs, n) {
  let next = 0;
  const caller = async () => {
    while (next < n) await store.upsertAsync(docs[next++]);
  };
  const t = process.hrtime.bigint();
  await Promise.all(Array.from({ length: CALLERS }, caller));
  return Number(process.hrtime.bigint() - t) / 1e3 / n;
}

// The sides, each on a fresh store in dir: µs a change.
const sides = {
  memory: async (VectorStore, dir, docs) => {
    const s = new VectorStore(DIM);
    s.finalize();
    return timed(s, docs, count);
  },
  os: async (VectorStore, dir, docs) => {
    const s = VectorStore.open(path.join(dir, `os-${Math.random()}.hyb`), { journal: true, dimension: DIM, sync: 'os' });
    const us = timed(s, docs, count);
    s.close();
    return us;
  },
  always: async (VectorStore, dir, docs) => {
    const s = VectorStore.open(path.join(dir, `always-${Math.random()}.hyb`), { journal: true, dimension: DIM });
    const us = timed(s, docs, alwaysCount());
    s.close();
    return us;
  },
  group: async (VectorStore, dir, docs) => {
    const s = VectorStore.open(path.join(dir, `group-${Math.random()}.hyb`), { journal: true, dimension: DIM });
    const us = await grouped(s, docs, count);
    s.close();
    return us;
  },
};

// A run of its own, for strace or a replay: node journal.js --run SIDE N DIR
async function run(side, n, dir) {
  const { VectorStore } = require('..');
  const docs = documents(n);
  const file = path.join(dir, `${side}.hyb`);
  if (side === 'replay') {
    const t = process.hrtime.bigint();
    const s = VectorStore.open(file, { journal: true, checkpointBytes: NO_CHECKPOINT });
    const ms = Number(process.hrtime.bigint() - t) / 1e6;
    process.stdout.write(JSON.stringify({ ms, size: s.size() }) + '\n');
    s.close();
    return;
  }
  const s = VectorStore.open(file, { journal: true, dimension: DIM, sync: side === 'write' ? 'os' : 'always', checkpointBytes: NO_CHECKPOINT });
  if (side === 'group') await grouped(s, docs, n);
  else if (n) timed(s, docs, n);
  s.close();
}

// fdatasync and fsync calls of a traced run, or null where strace is missing or refused.
function flushes(side, n, dir) {
  fs.rmSync(path.join(dir, `${side}.hyb`), { force: true });
  fs.rmSync(path.join(dir, `${side}.hyb.journal`), { force: true });
  const r = spawnSync('strace', ['-f', '-c', '-e', 'trace=fdatasync,fsync', process.execPath, __filename, '--run', side, String(n), dir],
    { encoding: 'utf8' });
  if (r.error || r.status !== 0) return null;
  let calls = 0;
  for (const m of r.stderr.matchAll(/^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(fdatasync|fsync)\s*$/gm)) calls += Number(m[1]);
  return calls;
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
const range = (xs, d = 1) => `${median(xs).toFixed(d)} (${sorted(xs)[0].toFixed(d)}-${sorted(xs).at(-1).toFixed(d)})`;

async function main() {
  if (process.argv[2] === '--run') return run(process.argv[3], Number(process.argv[4]), process.argv[5]);
  const { VectorStore } = require('..');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hybridstore-bench-journal-'));
  try {
    const docs = documents(count);
    const us = { memory: [], os: [], always: [], group: [] };
    for (let r = 0; r < rounds; r++) {
      const names = Object.keys(sides);
      for (let i = 0; i < names.length; i++) {
        const side = names[(i + r) % names.length];
        us[side].push(await sides[side](VectorStore, dir, docs));
      }
    }
    const label = {
      memory: `in memory (${count} changes)`,
      os: `journal, sync: 'os' (${count})`,
      always: `journal, sync: 'always' (${alwaysCount()})`,
      group: `upsertAsync, ${CALLERS} callers (${count})`,
    };
    console.log(`µs a change, median (range) of ${rounds} rounds:`);
    for (const side of Object.keys(us)) console.log(`  ${label[side].padEnd(32)} ${range(us[side]).padStart(22)} µs`);

    // Changes a flush: what a run of n changes flushes beyond what opening and closing flush.
    let perFlush = null;
    const base = flushes('always', 0, dir);
    if (base !== null) {
      const always = flushes('always', alwaysCount(), dir) - base;
      const group = flushes('group', count, dir) - base;
      perFlush = { always: alwaysCount() / always, group: count / group };
      console.log(`flushes (strace): ${always} for ${alwaysCount()} sync upserts (${perFlush.always.toFixed(2)} changes a flush), ` +
        `${group} for ${count} upsertAsync under ${CALLERS} callers (${perFlush.group.toFixed(1)} a flush); opening and closing flush ${base} times`);
    } else console.log('flushes: not counted (strace is missing or may not trace here)');

    // Replays of one journal of replayCount upserts, each open in a fresh process.
    spawnSync(process.execPath, [__filename, '--run', 'write', String(replayCount), dir], { stdio: 'inherit' });
    const journalBytes = fs.statSync(path.join(dir, 'write.hyb.journal')).size;
    fs.renameSync(path.join(dir, 'write.hyb'), path.join(dir, 'replay.hyb'));
    fs.renameSync(path.join(dir, 'write.hyb.journal'), path.join(dir, 'replay.hyb.journal'));
    const replay = [];
    const replayMs = [];
    for (let r = 0; r < rounds; r++) {
      // Each replay leaves the journal as it found it (no checkpoint at this size), read from the page cache.
      const o = spawnSync(process.execPath, [__filename, '--run', 'replay', '0', dir], { encoding: 'utf8' });
      if (o.status !== 0) throw new Error(o.stderr);
      const { ms, size } = JSON.parse(o.stdout.trim().split('\n').pop());
      if (size !== replayCount) throw new Error(`replay gave ${size} documents of ${replayCount}`);
      replayMs.push(ms);
      replay.push(replayCount / (ms / 1e3));
    }
    console.log(`replay of ${replayCount} journaled upserts (${(journalBytes / 1e6).toFixed(0)} MB of journal): ${range(replay, 0)} a second ` +
      `(open ${range(replayMs)} ms)`);
    if (process.argv.includes('--json')) {
      console.log(JSON.stringify({ ...us, flushes: perFlush, replay, replayed: replayCount, count, alwaysCount: alwaysCount() }));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
