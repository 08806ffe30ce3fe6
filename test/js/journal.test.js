'use strict';
// Durable stores: the journal beside the snapshot, its replay, checkpoints, the one-writer lock, close, a
// failed write, and crashes at random instants.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { ROOT, VectorStore, runChild, tmpDir, withTmpfs, doc, rng } = require('./helpers');
const stream = require('./journal-stream');
const { crc32c } = require('./snapshot-file');

const vec = (r) => Array.from({ length: 4 }, () => r() * 2 - 1);
const quiet = { journal: true, log: false };

function state(store) {
  return [...stream.storeState(store)].sort();
}

test('every kind of change survives close and reopen, and searches answer as before', () => {
  const dir = tmpDir();
  const file = path.join(dir, 'store.hyb');
  const r = rng(5);
  const live = VectorStore.open(file, { ...quiet, dimension: 4 });
  live.upsert(doc('a', 'red apple', vec(r), { g: 1, v: 0 }));
  live.upsert([doc('b', 'green apple pie', vec(r), { g: 2, v: 0 }), doc('c', 'red car', vec(r), { g: 1, v: 0 })]);
  live.upsert(doc('a', 'red apple again', vec(r), { g: 3, v: 1 }));
  assert.strictEqual(live.remove(['b', 'nothing']), 1);
  live.upsert([doc('d', 'blue apple', vec(r), { g: 1, v: 0 }), doc('e', 'apple', vec(r), { g: 2, v: 0 })]);
  assert.strictEqual(live.remove({ filter: { g: 2 } }), 1);
  live.setBM25Parameters(1.7, 0.3, 0.5);
  const q = vec(r);
  const expected = {
    state: state(live),
    bm25: live.searchBM25('apple red', 10).map((h) => [h.id, h.score]),
    vector: live.searchVector(q, 10).map((h) => [h.id, h.score]),
  };
  live.close();
  // Closed: later changes throw, searches still answer.
  assert.throws(() => live.upsert(doc('z', 'z', vec(r))), { code: 'HYBRIDSTORE_CLOSED', message: /closed/ });
  assert.throws(() => live.remove('a'), { code: 'HYBRIDSTORE_CLOSED' });
  assert.throws(() => live.setBM25Parameters(1, 0.5), { code: 'HYBRIDSTORE_CLOSED' });
  assert.throws(() => live.checkpoint(), { code: 'HYBRIDSTORE_CLOSED' });
  assert.strictEqual(live.searchBM25('apple', 1).length, 1);

  for (const round of ['replayed', 'checkpointed']) {
    const again = VectorStore.open(file, quiet);
    assert.deepStrictEqual(state(again), expected.state, round);
    assert.deepStrictEqual(again.searchBM25('apple red', 10).map((h) => [h.id, h.score]), expected.bm25, round);
    assert.deepStrictEqual(again.searchVector(q, 10).map((h) => [h.id, h.score]), expected.vector, round);
    if (round === 'replayed') {
      again.checkpoint();
      assert.strictEqual(fs.statSync(file + '.journal').size, 32, 'a checkpoint leaves an empty journal');
    }
    again.close();
  }
  // The snapshot itself opens without the journal, as any snapshot does.
  assert.deepStrictEqual(state(VectorStore.open(file)), expected.state);
});

test('open with journal: its options and what it refuses', () => {
  const dir = tmpDir();
  const file = path.join(dir, 's.hyb');
  assert.throws(() => VectorStore.open(file, quiet), { code: 'HYBRIDSTORE_OPEN_FAILED', message: /no snapshot.*dimension/ });
  assert.strictEqual(fs.existsSync(file), false);
  const cases = [
    [{ sync: 'always' }, /options\.sync is an option of a durable store/],
    [{ dimension: 4 }, /options\.dimension is an option of a durable store/],
    [{ ...quiet, sync: 'never' }, /options\.sync must be 'always' or 'os', got 'never'/],
    [{ ...quiet, sync: 1 }, /options\.sync must be 'always' or 'os'/],
    [{ ...quiet, dimension: 0 }, /dimension/],
    [{ ...quiet, checkpointBytes: -1 }, /checkpointBytes/],
    [{ ...quiet, journal: 'yes' }, /options\.journal/],
    [{ ...quiet, dimension: 4, syncs: 'os' }, /syncs/],
  ];
  for (const [options, message] of cases) assert.throws(() => VectorStore.open(file, options), { message }, JSON.stringify(options));
  const s = VectorStore.open(file, { ...quiet, dimension: 4, sync: 'os' });
  assert.strictEqual(s.isFinalized(), true);
  assert.strictEqual(s.size(), 0);
  // A durable store takes its changes by upsert and remove: addDocument keeps the finalized store's rule.
  assert.throws(() => s.addDocument(doc('x', 'x', [1, 0, 0, 0])), /finalized/);
  assert.throws(() => s.save(file), { message: /checkpoint\(\)/ });
  s.upsert(doc('x', 'x', [1, 0, 0, 0]));
  s.close();
  assert.throws(() => VectorStore.open(file, { ...quiet, dimension: 8 }), { code: 'HYBRIDSTORE_OPEN_FAILED', message: /dimension 4, not the 8/ });
  const plain = new VectorStore(4);
  assert.throws(() => plain.checkpoint(), /no journal/);
  assert.doesNotThrow(() => plain.close());
});

test('one writer: a second durable open is refused at once, naming the path and the holder; readers open the snapshot', async () => {
  const dir = tmpDir();
  const file = path.join(dir, 's.hyb');
  const first = VectorStore.open(file, { ...quiet, dimension: 4 });
  first.upsert(doc('a', 'a', [1, 0, 0, 0]));
  assert.throws(() => VectorStore.open(file, quiet), {
    code: 'HYBRIDSTORE_LOCKED',
    message: new RegExp(`'${file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}'.*held by process ${process.pid} \\(this process\\)`),
  });
  await assert.rejects(VectorStore.openAsync(file, quiet), { code: 'HYBRIDSTORE_LOCKED' });
  first.close();

  // Across processes: a child holds it until killed.
  const child = spawn(process.execPath, ['-e', `
    const { VectorStore } = require(${JSON.stringify(ROOT)});
    const s = VectorStore.open(${JSON.stringify(file)}, { journal: true, log: false });
    s.upsert({ id: 'b', text: 'b', metadata: { embedding: [0, 1, 0, 0] } });
    process.stdout.write('ready\\n');
    setInterval(() => {}, 1000);`], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve) => child.stdout.once('data', resolve));
  assert.throws(() => VectorStore.open(file, quiet), { code: 'HYBRIDSTORE_LOCKED', message: new RegExp(`held by process ${child.pid}[^(]*;`) });
  // A reader of the snapshot alone: what the last checkpoint holds.
  assert.deepStrictEqual(VectorStore.open(file).size(), 0);
  child.kill('SIGKILL');
  await new Promise((resolve) => child.once('exit', resolve));
  // The dead holder's lock went with it, and its journal replays.
  const after = VectorStore.open(file, quiet);
  assert.deepStrictEqual(state(after).map((e) => e[0]), ['a', 'b']);
  after.close();
});

// Writes a store of three records (upsert, batch upsert, remove) and gives the journal's length after each.
function threeRecords(dir) {
  const file = path.join(dir, 's.hyb');
  const ends = [];
  const s = VectorStore.open(file, { ...quiet, dimension: 4 });
  ends.push(fs.statSync(file + '.journal').size);
  s.upsert(doc('a', 'alpha', [1, 0, 0, 0], { g: 0, v: 0 }));
  ends.push(fs.statSync(file + '.journal').size);
  s.upsert([doc('b', 'beta', [0, 1, 0, 0], { g: 0, v: 1 }), doc('c', 'gamma', [0, 0, 1, 0], { g: 0, v: 1 })]);
  ends.push(fs.statSync(file + '.journal').size);
  s.remove('a');
  ends.push(fs.statSync(file + '.journal').size);
  s.close();
  return { file, ends, bytes: fs.readFileSync(file + '.journal') };
}

test('a record cut short at the end of the journal is dropped, at every cut, and the next changes follow the last whole one', () => {
  const { file, ends, bytes } = threeRecords(tmpDir());
  const [, afterA, afterBatch, afterRemove] = ends;
  const expected = (cutAt) => (cutAt >= afterRemove ? ['b', 'c'] : cutAt >= afterBatch ? ['a', 'b', 'c'] : cutAt >= afterA ? ['a'] : []);
  // Every cut inside the last two records: the batch is wholly there or wholly absent.
  for (let cut = afterA; cut <= afterRemove; ++cut) {
    fs.writeFileSync(file + '.journal', bytes.subarray(0, cut));
    const s = VectorStore.open(file, quiet);
    assert.deepStrictEqual(state(s).map((e) => e[0]), expected(cut), `cut at ${cut}`);
    const whole = cut >= afterRemove ? afterRemove : cut >= afterBatch ? afterBatch : afterA;
    assert.strictEqual(fs.statSync(file + '.journal').size, whole, `cut at ${cut}: truncated to the last whole record`);
    s.upsert(doc('n', 'new', [0, 0, 0, 1], { g: 0, v: 2 }));
    s.close();
    const again = VectorStore.open(file, quiet);
    assert.deepStrictEqual(state(again).map((e) => e[0]), [...expected(cut), 'n'].sort(), `cut at ${cut}, then a change`);
    again.close();
  }
  // The line, in a child whose standard error we read.
  fs.writeFileSync(file + '.journal', bytes.subarray(0, afterRemove - 3));
  const r = runChild(`const s = VectorStore.open(${JSON.stringify(file)}, { journal: true }); console.log(s.size());`);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout.trim(), '3');
  const lines = r.stderr.trim().split('\n');
  assert.strictEqual(lines.length, 1, r.stderr);
  assert.match(lines[0], new RegExp(`Journal '.*s\\.hyb\\.journal' ends with a record cut short at offset ${afterBatch} .*dropped`));
});

test('a damaged record before the last stops the replay there, with a line naming the file, the offset and the records not applied', () => {
  const dir = tmpDir();
  const { file, ends, bytes } = threeRecords(dir);
  const [, afterA, afterBatch] = ends;
  const damaged = Buffer.from(bytes);
  damaged[afterA + 20] ^= 0x40;  // inside the batch's payload
  fs.writeFileSync(file + '.journal', damaged);
  const r = runChild(`const s = VectorStore.open(${JSON.stringify(file)}, { journal: true });
    console.log(JSON.stringify(Array.from(s.documents(), (d) => d.id))); s.close();`);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), ['a'], 'the store as of the record before the damage');
  const lines = r.stderr.trim().split('\n');
  assert.strictEqual(lines.length, 1, r.stderr);
  assert.match(lines[0], new RegExp(`Journal '.*s\\.hyb\\.journal' is damaged at offset ${afterA} \\(its checksum does not match\\): replay stopped there, 2 records not applied; the journal as it was is kept as '.*\\.damaged'`));
  assert.deepStrictEqual(fs.readFileSync(file + '.journal.damaged'), damaged);
  // Recovered: the store goes on from there, and opens without a line again.
  const again = runChild(`const s = VectorStore.open(${JSON.stringify(file)}, { journal: true });
    s.upsert({ id: 'z', text: 'z', metadata: { embedding: [1, 1, 0, 0] } }); s.close();
    console.log(JSON.stringify(Array.from(VectorStore.open(${JSON.stringify(file)}, { journal: true }).documents(), (d) => d.id)));`);
  assert.strictEqual(again.stderr, '');
  assert.deepStrictEqual(JSON.parse(again.stdout), ['a', 'z']);

  // A bad length or kind, and a sequence number out of order, stop the replay as well; none crashes.
  const table = [
    ['length', (b) => b.writeUInt32LE(3, afterA)],
    ['kind', (b) => { b.writeUInt32LE(99, afterA + 4); rechecksum(b, afterA, afterBatch); }],
    ['sequence', (b) => { b.writeBigUInt64LE(7n, afterA + 8); rechecksum(b, afterA, afterBatch); }],
    ['payload', (b) => { b.writeUInt32LE(1000, afterA + 16); rechecksum(b, afterA, afterBatch); }],
  ];
  for (const [what, edit] of table) {
    const b = Buffer.from(bytes);
    edit(b);
    fs.writeFileSync(file + '.journal', b);
    fs.rmSync(file + '.journal.damaged', { force: true });
    const d = tmpDir();
    fs.copyFileSync(file, path.join(d, 's.hyb'));
    fs.copyFileSync(file + '.journal', path.join(d, 's.hyb.journal'));
    const s = VectorStore.open(path.join(d, 's.hyb'), quiet);
    assert.ok(s.size() <= 3, what);
    assert.strictEqual(s.has('b'), false, `${what}: nothing after the damage`);
    s.close();
  }
});


// Recomputes the CRC of the record at [from, to).
function rechecksum(b, from, to) {
  b.writeUInt32LE(crc32c(b.subarray(from, to - 4)), to - 4);
}

// Kills a child making changes at random instants and checks each reopen: the acknowledged changes, plus
// at most the one in flight.
async function crashRounds({ seed, sync, checkpointBytes, rounds, callers = 0 }) {
  const dir = tmpDir();
  const file = path.join(dir, 's.hyb');
  const ackFile = path.join(dir, 'acks');
  const r = rng(seed);
  let start = 0;
  const figures = { kills: 0, acknowledged: 0, lost: 0, inFlightKept: 0, duringCheckpoint: 0 };
  for (let round = 0; round < rounds; ++round) {
    fs.writeFileSync(ackFile, '');
    const child = spawn(process.execPath, [path.join(__dirname, 'journal-stream.js'), ROOT, file, ackFile, String(seed), String(start), sync, String(checkpointBytes), String(callers)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve, reject) => {
      child.stdout.once('data', resolve);
      child.once('exit', (code) => reject(new Error(`child exited with ${code}`)));
    });
    await new Promise((resolve) => setTimeout(resolve, 5 + r() * 120));
    child.kill('SIGKILL');
    await new Promise((resolve) => child.once('exit', resolve));
    ++figures.kills;
    // Killed while a checkpoint wrote its snapshot or its new journal: the file it was writing is left.
    if (fs.readdirSync(dir).some((name) => name.startsWith('.s.hyb.tmp-') || name === 's.hyb.journal.next')) ++figures.duringCheckpoint;
    const acks = fs.readFileSync(ackFile, 'utf8').split('\n').filter((l) => l !== '').map(Number);
    const acked = acks.length ? Math.max(...acks) + 1 : start;
    // Acknowledged in order: every change before the last acknowledged one was.
    assert.strictEqual(acks.length, acked - start, `round ${round}: acknowledged in the order made`);
    figures.acknowledged += acked - start;
    const s = VectorStore.open(file, quiet);
    const got = stream.storeState(s);
    s.close();
    const same = (m) => m.size === got.size && [...m].every(([k, v]) => got.get(k) === v);
    // Changes in flight: one, or one per caller.
    const extra = [...Array(Math.max(1, callers) + 1).keys()].find((n) => same(stream.model(seed, acked + n)));
    if (extra === undefined) {
      ++figures.lost;
      assert.fail(`round ${round}: the reopened store holds neither the ${acked} acknowledged changes nor those plus changes in flight`);
    }
    start = acked + extra;
    if (extra > 0) ++figures.inFlightKept;
  }
  return figures;
}

// Automatic checkpoints run on a thread of their own, the changes going on beside them: some kills land
// while one writes.
for (const [sync, checkpointBytes, callers] of [['always', 0, 0], ['os', 4096, 0], ['always', 2048, 0], ['always', 8192, 8], ['os', 1024, 8]]) {
  const what = `sync: '${sync}'${checkpointBytes ? ', automatic checkpoints' : ''}${callers ? `, ${callers} callers of the Promise forms` : ''}`;
  test(`crashes at random instants (${what}): the reopened store holds the acknowledged changes and at most those in flight`, async () => {
    const figures = await crashRounds({ seed: 11 + callers + checkpointBytes, sync, checkpointBytes, rounds: checkpointBytes ? 20 : 12, callers });
    if (process.env.HYBRIDSTORE_CRASH_FIGURES) console.log(what, JSON.stringify(figures));
    assert.strictEqual(figures.lost, 0);
    assert.ok(figures.acknowledged > figures.kills, `some changes were made: ${JSON.stringify(figures)}`);
  });
}

test('upsertAsync and removeAsync: concurrent callers share a flush, each change made in the order called, and sync calls come after them', async () => {
  const file = path.join(tmpDir(), 's.hyb');
  const s = VectorStore.open(file, { ...quiet, dimension: 4 });
  const r = rng(9);
  const docs = Array.from({ length: 64 }, (_, i) => doc('d' + i, 'text ' + i, vec(r), { g: i % 2, v: i }));
  const first = s.upsertAsync(docs[0]);
  // Made when the flush that holds it is done, not before.
  assert.strictEqual(s.has('d0'), false);
  assert.deepStrictEqual(await first, { added: 1, replaced: 0 });
  assert.strictEqual(s.has('d0'), true);
  const results = await Promise.all(docs.slice(1, 33).map((d) => s.upsertAsync(d)));
  assert.ok(results.every((x) => x.added === 1));
  // In the order called: an upsert and a removal of the same id in one turn.
  const [, removed, again] = await Promise.all([s.upsertAsync(docs[40]), s.removeAsync(['d40', 'nope']), s.upsertAsync([docs[41], docs[42]])]);
  assert.strictEqual(removed, 1);
  assert.deepStrictEqual(again, { added: 2, replaced: 0 });
  // A synchronous change makes the waiting ones first.
  const waiting = s.removeAsync('d41');
  assert.strictEqual(s.remove('d42'), 1);
  assert.strictEqual(s.has('d41'), false);
  assert.strictEqual(await waiting, 1);
  assert.strictEqual(await s.removeAsync({ filter: { g: 1 } }), 16);
  // Refusals reject, as the synchronous forms throw.
  await assert.rejects(s.upsertAsync(doc('bad', 'x', [1, 2])), { code: 'HYBRIDSTORE_DIMENSION_MISMATCH' });
  await assert.rejects(s.removeAsync(42), { code: 'ERR_INVALID_ARG_TYPE' });
  const pending = s.upsertAsync(docs[50]);
  s.close(); // flushes and makes what waits
  assert.deepStrictEqual(await pending, { added: 1, replaced: 0 });
  await assert.rejects(s.upsertAsync(docs[51]), { code: 'HYBRIDSTORE_CLOSED' });
  const expected = state(s);
  const reopened = VectorStore.open(file, quiet);
  assert.deepStrictEqual(state(reopened), expected);
  assert.deepStrictEqual(expected.map((e) => e[0]).sort(), ['d0', ...[...Array(17).keys()].map((i) => 'd' + i * 2).slice(1), 'd50'].sort());
  reopened.close();
  // On a store without a journal they are the synchronous change as a Promise.
  const plain = new VectorStore(4);
  assert.deepStrictEqual(await plain.upsertAsync(docs[0]), { added: 1, replaced: 0 });
  assert.strictEqual(plain.has('d0'), true);
  assert.strictEqual(await plain.removeAsync('d0'), 1);
});

test('checkpointAsync writes the snapshot off the JavaScript thread; changes made before it settles are kept', async () => {
  const file = path.join(tmpDir(), 's.hyb');
  const s = VectorStore.open(file, { ...quiet, dimension: 4 });
  s.upsert([doc('a', 'a', [1, 0, 0, 0]), doc('b', 'b', [0, 1, 0, 0])]);
  s.remove('a');
  const journal = fs.statSync(file + '.journal').ino;
  const done = s.checkpointAsync();
  s.upsert(doc('c', 'c', [0, 0, 1, 0]));
  assert.strictEqual(s.searchVector([0, 0, 1, 0], 1)[0].id, 'c');
  assert.strictEqual(await done, undefined);
  // Settled with the new journal in place: it holds c's record only.
  assert.notStrictEqual(fs.statSync(file + '.journal').ino, journal);
  assert.ok(!fs.existsSync(file + '.journal.next'));
  s.upsert(doc('d', 'd', [0, 0, 0, 1]));
  s.close();
  // The snapshot holds what was made before the call, the journal the rest.
  assert.deepStrictEqual(Array.from(VectorStore.open(file).documents(), (d) => d.id), ['b']);
  const again = await VectorStore.openAsync(file, quiet);
  assert.deepStrictEqual(Array.from(again.documents(), (d) => d.id), ['b', 'c', 'd']);
  // Two at once: the second starts once the first is written, its snapshot holding what came between (and
  // what came after it, when it waited for the first).
  const first = again.checkpointAsync();
  again.remove('b');
  const second = again.checkpointAsync();
  again.upsert(doc('e', 'e', [1, 1, 0, 0]));
  assert.deepStrictEqual(await Promise.all([first, second]), [undefined, undefined]);
  const held = Array.from(VectorStore.open(file).documents(), (d) => d.id).join();
  assert.ok(held === 'c,d' || held === 'c,d,e', held);
  again.close();
});

test('a full disk: the change throws and is not made, nothing acknowledged is lost, and changes work once space is back', async (t) => {
  await withTmpfs(t, '256k', async (mount) => {
    const file = path.join(mount, 's.hyb');
    const s = VectorStore.open(file, { ...quiet, dimension: 4 });
    // Fill what is left, then write until the journal cannot take a change.
    const filler = path.join(mount, 'filler');
    const fd = fs.openSync(filler, 'w');
    try {
      for (;;) fs.writeSync(fd, Buffer.alloc(4096));
    } catch (e) {
      assert.strictEqual(e.code, 'ENOSPC');
    }
    fs.closeSync(fd);
    const acked = [];
    let failed = null;
    for (let i = 0; i < 200 && failed === null; ++i) {
      const id = 'd' + i;
      try {
        s.upsert(doc(id, 'x'.repeat(300), [1, i, 0, 0]));
        acked.push(id);
      } catch (e) {
        failed = { id, e };
      }
    }
    assert.ok(failed, 'the disk filled');
    assert.strictEqual(failed.e.code, 'HYBRIDSTORE_JOURNAL_FAILED');
    assert.match(failed.e.message, /Cannot write to journal '.*s\.hyb\.journal' \(the change was not made\): No space left on device/);
    assert.strictEqual(s.has(failed.id), false, 'the refused change is not in memory');
    assert.strictEqual(s.size(), acked.length);
    await assert.rejects(s.upsertAsync(doc(failed.id, 'x'.repeat(3000), [1, 0, 0, 0])), { code: 'HYBRIDSTORE_JOURNAL_FAILED', message: /No space left on device/ });
    assert.strictEqual(s.has(failed.id), false);
    fs.rmSync(filler);
    s.upsert(doc(failed.id, 'after', [0, 1, 0, 0]));
    s.close();
    const again = VectorStore.open(file, quiet);
    assert.deepStrictEqual(Array.from(again.documents(), (d) => d.id).sort(), [...acked, failed.id].sort());
    assert.strictEqual(again.get(failed.id).text, 'after');
    again.close();
  });
});
