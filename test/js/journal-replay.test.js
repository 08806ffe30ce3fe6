'use strict';
// The replay of a journal leaves exactly the store that the journaled calls made live: seeded streams of
// upserts (ids repeated within and across calls, batches), removes by id and by filter, BM25 changes,
// checkpoints and the Promise forms, on stores of every mode and at the capacity's edge; records larger
// than the replay reads at once; a change the capacity refused when its turn came.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { VectorStore, doc, rng, tmpDir, runChild, SANITIZED } = require('./helpers');
const { crc32c } = require('./snapshot-file');

const DIM = 6;
const WORDS = ['river', 'stone', 'cat', 'dogs', 'light', 'dark', 'the', 'running', 'é'];

function vector(r) {
  return Array.from({ length: DIM }, () => (r() < 0.05 ? 0 : r() * 2 - 1));
}

function document(r, id, v) {
  const text = Array.from({ length: Math.floor(r() * 7) }, () => WORDS[Math.floor(r() * WORDS.length)]).join(' ');
  return doc(id, text, vector(r), { g: Math.floor(r() * 4), v, tag: r() < 0.3 ? 'a"\u2028é' : 'x' });
}

// One seeded change, made on the store; a change the capacity refuses is refused the same way each time.
async function change(store, r, step, ids) {
  const id = () => `d${Math.floor(r() * ids)}`;
  const p = r();
  const refused = (e) => {
    if (e.code !== 'HYBRIDSTORE_CAPACITY_EXCEEDED') throw e;
    return 1;
  };
  try {
    if (p < 0.3) store.upsert(document(r, id(), step));
    else if (p < 0.45) store.upsert(Array.from({ length: 1 + Math.floor(r() * 12) }, () => document(r, id(), step)));
    else if (p < 0.55) await store.upsertAsync(r() < 0.5 ? document(r, id(), step) : [document(r, id(), step), document(r, id(), step)]);
    else if (p < 0.72) store.remove(r() < 0.5 ? id() : [id(), id(), 'missing']);
    else if (p < 0.77) await store.removeAsync([id()]);
    else if (p < 0.82) store.remove({ filter: { g: Math.floor(r() * 4) } });
    else if (p < 0.85) store.setBM25Parameters(0.8 + r(), r(), r() < 0.5 ? 0 : r());
    else if (p < 0.86 && step % 3 === 0) store.checkpoint();
    else store.upsert(document(r, id(), step));
  } catch (e) {
    return refused(e);
  }
  return 0;
}

// Everything a caller can read, as text to compare byte for byte.
function everything(store) {
  const r = rng(3);
  const out = [store.size(), store.stats().documents, store.stats().terms];
  for (let i = 0; i < 3; i++) {
    const q = new Float32Array(vector(r));
    q[0] += 0.5;
    const text = `${WORDS[i]} ${WORDS[i + 3]} ${WORDS[i + 5]}`;
    out.push(store.searchVector(q, 15), store.searchVector(q, 5, { filter: { g: { $in: [0, 2] } } }),
      store.searchBM25(text), store.searchBM25(text, 4, { terms: true, embedding: false }),
      store.searchHybrid(q, text, 9, 0.3, 0.7), store.searchVectorBatch([q, q.map((x) => -x)], 4));
  }
  out.push([...store.documents()]);
  return JSON.stringify(out);
}

const MODES = [
  { label: 'default', options: {} },
  { label: 'embeddingText: false', options: { embeddingText: false } },
  { label: "scan: 'int8'", options: { scan: 'int8' } },
  { label: 'analyzer, embeddingText: false, int8', options: { analyzer: 'english', embeddingText: false, scan: 'int8' } },
  { label: 'at the capacity', options: { capacity: 40 }, ids: 70 },
  { label: 'at the capacity, int8, automatic checkpoints', options: { capacity: 30, scan: 'int8' }, ids: 45, checkpointBytes: 6000 },
];

test('a replayed journal leaves the store that the same calls made live, in every mode and at the capacity', async () => {
  const dir = tmpDir('hybridstore-replay-');
  try {
    for (const [m, { label, options, ids = 50, checkpointBytes = 2 ** 40 }] of MODES.entries()) {
      for (const seed of [1, 2]) {
        const file = path.join(dir, `s${m}-${seed}.hyb`);
        const live = VectorStore.open(file, { journal: true, log: false, sync: 'os', dimension: DIM, checkpointBytes, threads: 1 + (seed % 3), ...options });
        const r = rng(1000 * m + seed);
        const steps = 260;
        let expected = '', refusals = 0;
        const mid = path.join(dir, `mid${m}-${seed}.hyb`);
        for (let step = 0; step < steps; step++) {
          refusals += await change(live, r, step, ids);
          if (step === steps / 2) {
            // The files as they stand mid-stream replay to the store as it stands.
            expected = everything(live);
            fs.copyFileSync(file, mid);
            fs.copyFileSync(file + '.journal', mid + '.journal');
          }
        }
        if (options.capacity) assert.ok(refusals > 0, `${label}: the capacity refused changes`);
        const halfway = VectorStore.open(mid, { journal: true, log: false });
        assert.equal(everything(halfway), expected, `${label}, seed ${seed}, halfway`);
        halfway.close();
        expected = everything(live);
        live.close();
        const replayed = VectorStore.open(file, { journal: true, log: false });
        assert.equal(everything(replayed), expected, `${label}, seed ${seed}`);
        // It lives on as the live one would: the same changes again on both sides of a reopen.
        const r2 = rng(77 + seed);
        for (let step = 0; step < 40; step++) await change(replayed, r2, steps + step, ids);
        const after = everything(replayed);
        replayed.close();
        const again = VectorStore.open(file, { journal: true, log: false });
        assert.equal(everything(again), after, `${label}, seed ${seed}, replayed twice`);
        again.close();
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a change the capacity refused in its turn stays journaled and is refused again: the changes after it replay, without a line', async () => {
  const dir = tmpDir('hybridstore-replay-');
  try {
    const file = path.join(dir, 's.hyb');
    for (const sync of ['os', 'always']) {
      fs.rmSync(file, { force: true });
      fs.rmSync(file + '.journal', { force: true });
      const live = VectorStore.open(file, { journal: true, log: false, sync, dimension: DIM, capacity: 3 });
      const r = rng(4);
      live.upsert([doc('a', 'a', vector(r)), doc('b', 'b', vector(r)), doc('c', 'c', vector(r))]);
      await assert.rejects(live.upsertAsync(doc('d', 'd', vector(r))), { code: 'HYBRIDSTORE_CAPACITY_EXCEEDED' });
      live.remove('a');
      live.upsert(doc('e', 'e', vector(r)));
      const expected = everything(live);
      live.close();
      const child = runChild(`const s = VectorStore.open(${JSON.stringify(file)}, { journal: true });
        console.log(JSON.stringify(Array.from(s.documents(), (d) => d.id))); s.close();`);
      assert.equal(child.status, 0, child.stderr);
      assert.equal(child.stderr, '', `sync: '${sync}': no line`);
      assert.deepEqual(JSON.parse(child.stdout), ['b', 'c', 'e'], `sync: '${sync}'`);
      assert.equal(fs.existsSync(file + '.journal.damaged'), false);
      const replayed = VectorStore.open(file, { journal: true, log: false });
      assert.equal(everything(replayed), expected, `sync: '${sync}'`);
      replayed.close();
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('records larger than the replay reads at once, and many upserts made as one batch, replay as made', () => {
  const dir = tmpDir('hybridstore-replay-');
  try {
    const file = path.join(dir, 's.hyb');
    const live = VectorStore.open(file, { journal: true, log: false, sync: 'os', dimension: DIM, checkpointBytes: 2 ** 40, capacity: 3000 });
    const r = rng(9);
    // 3 MiB texts: a batch of twelve is one record past a 32 MiB read, and a few of them pass what the
    // replay makes at once; small upserts and removes between them, with ids that the large ones repeat.
    const big = (id) => doc(id, `${WORDS[Math.floor(r() * WORDS.length)]} `.repeat(1 << 19) + id, vector(r), { g: 1 });
    for (let round = 0; round < 2; round++) {
      for (let i = 0; i < 700; i++) live.upsert(document(r, `s${Math.floor(r() * 900)}`, i));
      live.upsert(Array.from({ length: 12 }, (_, k) => big(k % 3 === 0 ? `s${k}` : `big${round}-${k}`)));
      live.remove([`s${round}`, `big${round}-1`]);
      for (let k = 0; k < 6; k++) live.upsert(big(`alone${k % 4}`));
    }
    const expected = everything(live);
    live.close();
    assert.ok(fs.statSync(file + '.journal').size > 100 * 2 ** 20);
    const replayed = VectorStore.open(file, { journal: true, log: false });
    assert.equal(everything(replayed), expected);
    replayed.close();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});


// A journal's records (length, kind, sequence number, payload, CRC-32C), and a journal written from them.
function records(bytes) {
  const out = [];
  for (let at = 32; at < bytes.length;) {
    const length = bytes.readUInt32LE(at);
    out.push({ kind: bytes.readUInt32LE(at + 4), seq: bytes.readBigUInt64LE(at + 8), payload: Buffer.from(bytes.subarray(at + 16, at + 16 + length)) });
    at += 20 + length;
  }
  return out;
}
function journal(header, list) {
  const parts = [header];
  for (const { kind, seq, payload } of list) {
    const frame = Buffer.alloc(16);
    frame.writeUInt32LE(payload.length, 0);
    frame.writeUInt32LE(kind, 4);
    frame.writeBigUInt64LE(seq, 8);
    const crc = Buffer.alloc(4);
    crc.writeUInt32LE(crc32c(Buffer.concat([frame, payload])), 0);
    parts.push(frame, payload, crc);
  }
  return Buffer.concat(parts);
}

test('a damaged or hostile record among upserts made together stops the replay there: every record before it made, none after', () => {
  const dir = tmpDir('hybridstore-replay-');
  try {
    const file = path.join(dir, 's.hyb');
    const live = VectorStore.open(file, { journal: true, log: false, sync: 'os', dimension: DIM });
    const r = rng(21);
    for (let i = 0; i < 50; i++) live.upsert(document(r, `d${i % 45}`, i));
    live.close();
    const snapshot = fs.readFileSync(file);
    const bytes = fs.readFileSync(file + '.journal');
    const list = records(bytes);
    assert.equal(list.length, 50);
    const offsetOf = (k) => 32 + list.slice(0, k).reduce((n, x) => n + 20 + x.payload.length, 0);
    // A row one value short: the record reads, but no document of this store is like it.
    const shortRow = (p) => {
      const countAt = p.length - DIM * 4 - 4;  // the document's count of values, before its values
      assert.equal(p.readUInt32LE(countAt), DIM);
      const q = Buffer.from(p.subarray(0, p.length - 4));
      q.writeUInt32LE(DIM - 1, countAt);
      return q;
    };
    const cases = [
      ['checksum', (b) => { b[offsetOf(30) + 40] ^= 1; return b; }, 'its checksum does not match'],
      ['row', () => journal(bytes.subarray(0, 32), list.map((x, k) => (k === 30 ? { ...x, payload: shortRow(x.payload) } : x))), 'its change cannot be read'],
      ['sequence', () => journal(bytes.subarray(0, 32), list.map((x, k) => (k === 30 ? { ...x, seq: x.seq + 5n } : x))), 'sequence number'],
      ['kind', () => journal(bytes.subarray(0, 32), list.map((x, k) => (k === 30 ? { ...x, kind: 7 } : x))), 'its change cannot be read'],
    ];
    for (const [what, edit, reason] of cases) {
      fs.writeFileSync(file, snapshot);
      fs.writeFileSync(file + '.journal', edit(Buffer.from(bytes)));
      fs.rmSync(file + '.journal.damaged', { force: true });
      const child = runChild(`const s = VectorStore.open(${JSON.stringify(file)}, { journal: true });
        console.log(JSON.stringify(Array.from(s.documents(), (d) => [d.id, JSON.parse(d.metadata_json).v]))); s.close();`);
      assert.equal(child.status, 0, child.stderr);
      // d0..d29 as the first 30 records left them.
      assert.deepEqual(JSON.parse(child.stdout), Array.from({ length: 30 }, (_, i) => [`d${i}`, i]), what);
      // The row's own line (the store's, as for any document refused) may come first.
      const lines = child.stderr.trim().split('\n');
      assert.equal(lines.length, what === 'row' ? 2 : 1, child.stderr);
      const line = lines[lines.length - 1];
      assert.ok(line.includes(`is damaged at offset ${offsetOf(30)} (${reason}`), `${what}: ${line}`);
      assert.ok(line.includes('20 records not applied'), `${what}: ${line}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('an open that runs out of memory while replaying throws and leaves the journal to replay whole', {
  skip: (SANITIZED && 'under a sanitizer') || (spawnSync('sh', ['-c', 'command -v prlimit']).status !== 0 && 'needs prlimit'),
}, () => {
  const dir = tmpDir('hybridstore-replay-');
  try {
    const file = path.join(dir, 's.hyb');
    const live = VectorStore.open(file, { journal: true, log: false, sync: 'os', dimension: DIM });
    const r = rng(8);
    for (let i = 0; i < 20; i++) live.upsert(document(r, `d${i}`, i));
    const expected = everything(live);
    live.close();
    // Warmed up with a store of its own, then limited to a little more address space than it holds:
    // too little for the memory the replayed documents take.
    const child = runChild(`
      const warm = VectorStore.open(${JSON.stringify(path.join(dir, 'warm.hyb'))}, { journal: true, dimension: ${DIM}, threads: 1, log: false });
      warm.upsert({ id: 'w', text: 'w', metadata: { embedding: [1, 0, 0, 0, 0, 0] } });
      warm.close();
      const held = Number(/VmSize:\\s+(\\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
      require('child_process').execFileSync('prlimit', ['--pid', String(process.pid), '--as=' + (held + 16384) * 1024], { stdio: 'ignore' });
      try {
        const s = VectorStore.open(${JSON.stringify(file)}, { journal: true, threads: 1 });
        console.log(JSON.stringify({ size: s.size() }));
      } catch (e) {
        console.log(JSON.stringify({ code: e.code, message: e.message }));
      }`);
    assert.equal(child.status, 0, child.stderr);
    const got = JSON.parse(child.stdout);
    assert.equal(child.stderr, '', 'no line of damage');
    assert.equal(fs.existsSync(file + '.journal.damaged'), false);
    if (got.size !== undefined) {
      assert.equal(got.size, 20, 'the limit left room after all: every record made');
    } else {
      assert.equal(got.code, 'HYBRIDSTORE_JOURNAL_FAILED', child.stdout);
      assert.match(got.message, /Cannot replay journal '.*s\.hyb\.journal': out of memory/);
    }
    // With the memory there, every record replays.
    const again = VectorStore.open(file, { journal: true, log: false });
    assert.equal(everything(again), expected);
    again.close();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
