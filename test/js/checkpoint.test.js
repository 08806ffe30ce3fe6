'use strict';
// Durable stores: the automatic checkpoint on a thread of its own, with changes and searches going on beside
// it, and batches the capacity refuses kept out of the journal.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { VectorStore, runChild, tmpDir, withTmpfs, doc, rng } = require('./helpers');

const quiet = { journal: true, log: false };

function ids(store) {
  return Array.from(store.documents(), (d) => d.id).sort();
}

// A snapshot being written: its temporary file beside the store's.
function writing(dir) {
  return fs.readdirSync(dir).some((name) => name.startsWith('.s.hyb.tmp-'));
}

test('the change that passes checkpointBytes returns at once; changes and searches made while the checkpoint is written succeed and are kept', async () => {
  const dir = tmpDir();
  const file = path.join(dir, 's.hyb');
  const dimension = 128;
  const r = rng(21);
  const vec = () => Array.from({ length: dimension }, () => r() * 2 - 1);
  // Large enough that writing and flushing its snapshot takes a while.
  const base = Array.from({ length: 30000 }, (_, i) => doc('b' + i, `base ${i % 97} w${i % 13}`, vec(), { g: i % 4 }));
  // Also a store opened mapped: the checkpoint reads the rows and postings that lie in the file it replaces.
  // A write that ends before the next call (a loaded machine can stall this thread that long) shows
  // nothing of what went on beside it; such a round is run again, its answers checked all the same.
  const attempt = async (sync, map) => {
    fs.rmSync(file, { force: true });
    fs.rmSync(file + '.journal', { force: true });
    const what = `sync: '${sync}'${map ? ', mapped' : ''}`;
    let s;
    const expected = new Set(base.map((d) => d.id));
    if (map) {
      const plain = new VectorStore(dimension);
      plain.upsert(base);
      plain.finalize();
      plain.save(file);
      s = VectorStore.open(file, { ...quiet, sync, map, checkpointBytes: 1 << 20 });
    } else {
      s = VectorStore.open(file, { ...quiet, sync, dimension, checkpointBytes: 1 << 20 });
    }
    const journal = fs.statSync(file + '.journal').ino;
    const snapshot = fs.statSync(file).ino;
    // Past the size: the checkpoint starts, and the call returns before its snapshot is in place.
    if (map) {
      const more = Array.from({ length: 3000 }, (_, i) => doc('m' + i, `more ${i}`, vec(), { g: i % 4 }));
      s.upsert(more);
      for (const d of more) expected.add(d.id);
    } else {
      s.upsert(base);
    }
    // Calls that returned while the old snapshot still stood: the new one is renamed over it at the end of
    // its write.
    const during = { searches: 0, changes: 0 };
    const writing = () => fs.statSync(file).ino === snapshot;
    const change = (f) => {
      const x = f();
      if (writing()) ++during.changes;
      return x;
    };
    const changeLater = async (f) => {
      const x = await f();
      if (writing()) ++during.changes;
      return x;
    };
    const search = (f) => {
      const x = f();
      if (writing()) ++during.searches;
      return x;
    };
    for (let i = 0; i < 3000 && fs.statSync(file + '.journal').ino === journal; ++i) {
      const embedding = vec();
      assert.strictEqual(search(() => s.searchVector(base[i].metadata.embedding, 1))[0].id, i < 1 ? 'b0' : 'b' + i);
      // Changes of every kind, documents the snapshot holds among them, sync and async.
      change(() => s.upsert(doc('n' + i, `new ${i} w${i % 13}`, embedding, { g: i % 4 })));
      expected.add('n' + i);
      assert.strictEqual(change(() => s.remove(['b' + i])), 1);
      expected.delete('b' + i);
      if (i % 7 === 0) {
        assert.strictEqual(await changeLater(() => s.removeAsync('b' + (15000 + i))), 1);
        expected.delete('b' + (15000 + i));
        const replaced = await changeLater(() => s.upsertAsync(doc('b' + (20000 + i), 'replaced', vec(), { g: 9 })));
        assert.deepStrictEqual(replaced, { added: 1, replaced: 1 });
      }
      if (i % 11 === 0) change(() => s.setBM25Parameters(1.2 + (i % 3) / 10, 0.75, 1));
      // Searches see them.
      assert.strictEqual(search(() => s.searchVector(embedding, 1))[0].id, 'n' + i);
      assert.strictEqual(search(() => s.searchBM25(`new ${i}`, 1))[0].id, 'n' + i);
      assert.strictEqual(s.has('b' + i), false);
      assert.strictEqual((await s.searchAsync(embedding, 1))[0].id, 'n' + i);
    }
    assert.notStrictEqual(fs.statSync(file + '.journal').ino, journal, `${what}: the checkpoint ended with a new journal`);
    if (process.env.HYBRIDSTORE_CRASH_FIGURES) console.log(what, during);
    // The snapshot holds the base batch (and what came before its view), the new journal the rest.
    assert.ok(fs.statSync(file + '.journal').size < fs.statSync(file).size / 4);
    const live = ids(s);
    assert.deepStrictEqual(live, [...expected].sort());
    const q = vec();
    const answers = (x) => ({
      vector: x.searchVector(q, 20).map((h) => [h.id, h.score]),
      bm25: x.searchBM25('base w3 new', 20).map((h) => [h.id, h.score]),
      filtered: x.searchVector(q, 10, { filter: { g: 9 } }).map((h) => [h.id, h.score]),
    });
    const before = answers(s);
    s.close();
    const again = VectorStore.open(file, quiet);
    assert.deepStrictEqual(ids(again), live, what);
    assert.deepStrictEqual(answers(again), before, what);
    again.close();
    return during;
  };
  for (const [sync, map] of [['os', false], ['always', false], ['os', true]]) {
    const what = `sync: '${sync}'${map ? ', mapped' : ''}`;
    let during;
    for (let round = 0; round < 5; ++round) {
      during = await attempt(sync, map);
      // With sync: 'always' the first flush of the journal may wait for the snapshot's bytes too (ext4's
      // ordered data), so only searches need to have gone on.
      if (during.searches > 0 && (sync !== 'os' || during.changes > 0)) break;
    }
    assert.ok(during.searches > 0, `${what}: searches went on while the snapshot was being written`);
    if (sync === 'os') assert.ok(during.changes > 0, `${what}: changes went on while the snapshot was being written`);
  }
});

test('a checkpoint started by a flush of the Promise forms: its callers go on while it is written, and close waits for it', async () => {
  const dir = tmpDir();
  const file = path.join(dir, 's.hyb');
  const r = rng(4);
  const vec = () => Array.from({ length: 64 }, () => r() * 2 - 1);
  const s = VectorStore.open(file, { ...quiet, dimension: 64, checkpointBytes: 1 << 16 });
  await s.upsertAsync(Array.from({ length: 20000 }, (_, i) => doc('b' + i, 'base', vec())));
  const results = await Promise.all(Array.from({ length: 64 }, (_, i) => s.upsertAsync(doc('n' + i, 'new', vec()))));
  assert.ok(results.every((x) => x.added === 1));
  s.close();
  assert.ok(!writing(dir));
  assert.ok(!fs.existsSync(file + '.journal.next'));
  const again = VectorStore.open(file, quiet);
  assert.strictEqual(again.size(), 20064);
  again.close();
});

test('a batch that the capacity refuses is not journaled: a reopen with a larger capacity does not show it', async () => {
  for (const sync of ['always', 'os']) {
    const file = path.join(tmpDir(), 's.hyb');
    const s = VectorStore.open(file, { ...quiet, sync, dimension: 2, capacity: 3 });
    const d = (id) => doc(id, id, [1, id.length]);
    // Called in one turn: the second batch's turn comes after the first's two documents.
    const settled = await Promise.allSettled([
      s.upsertAsync([d('a'), d('b')]),
      s.upsertAsync([d('c'), d('dd')]),
      s.upsertAsync(d('e')),
      s.upsertAsync([d('a'), d('f')]), // replaces a: fits
      s.upsertAsync([d('g'), d('h')]),
    ]);
    assert.deepStrictEqual(settled.map((x) => x.status), ['fulfilled', 'rejected', 'fulfilled', 'rejected', 'rejected'], sync);
    for (const x of settled.filter((x) => x.status === 'rejected')) assert.strictEqual(x.reason.code, 'HYBRIDSTORE_CAPACITY_EXCEEDED');
    // Replacing within the capacity is taken.
    assert.deepStrictEqual(await s.upsertAsync([d('a'), d('b')]), { added: 2, replaced: 2 });
    assert.deepStrictEqual(ids(s), ['a', 'b', 'e']);
    s.close();
    const bigger = VectorStore.open(file, { ...quiet, capacity: 10 });
    assert.deepStrictEqual(ids(bigger), ['a', 'b', 'e'], sync);
    bigger.close();
  }
});

test('a full disk fails the automatic checkpoint: a line says so, nothing is lost, changes go on, and it is tried again once space is back', async (t) => {
  await withTmpfs(t, '256k', async (mount) => {
    const file = path.join(mount, 's.hyb');
    const r = runChild(`
      const file = ${JSON.stringify(file)};
      const s = VectorStore.open(file, { journal: true, dimension: 4, sync: 'os', checkpointBytes: 6000 });
      const docOf = (i) => ({ id: 'd' + i, text: 'x'.repeat(300), metadata: { embedding: [1, i, 0, 0] } });
      const acked = [];
      let i = 0;
      const upsert = () => { s.upsert(docOf(i)); acked.push('d' + i++); };
      const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
      // The journal just short of the size, its last page taken: the next records fit in it.
      while (fs.statSync(file + '.journal').size < 5600) upsert();
      const filler = fs.openSync(${JSON.stringify(path.join(mount, 'filler'))}, 'w');
      try { for (;;) fs.writeSync(filler, Buffer.alloc(4096)); } catch (e) { if (e.code !== 'ENOSPC') throw e; }
      fs.closeSync(filler);
      upsert(); // past the size: the checkpoint starts, and cannot write its snapshot
      pause(300);
      upsert(); // finds it failed: the line
      let threw = null;
      try { s.checkpoint(); } catch (e) { threw = e.code; }
      const journal = fs.statSync(file + '.journal').ino;
      fs.rmSync(${JSON.stringify(path.join(mount, 'filler'))});
      // Tried again once the journal has grown by a quarter of the size.
      for (let k = 0; k < 40 && fs.statSync(file + '.journal').ino === journal; ++k) { upsert(); pause(20); }
      const restarted = fs.statSync(file + '.journal').ino !== journal;
      s.close();
      console.log(JSON.stringify({ acked, threw, restarted }));
    `);
    assert.strictEqual(r.status, 0, r.stderr);
    const { acked, threw, restarted } = JSON.parse(r.stdout);
    const lines = r.stderr.split('\n').filter((l) => l.includes('Automatic checkpoint'));
    assert.strictEqual(lines.length, 1, r.stderr);
    assert.match(lines[0], /Automatic checkpoint of '.*s\.hyb' failed: Cannot save snapshot '.*s\.hyb': .*No space left on device; the journal goes on growing, and the checkpoint is tried again once it has grown by a quarter of its size/);
    assert.strictEqual(threw, 'HYBRIDSTORE_SAVE_FAILED');
    assert.ok(restarted, 'the checkpoint was tried again and took');
    const again = VectorStore.open(file, quiet);
    assert.deepStrictEqual(ids(again), [...acked].sort());
    again.close();
  });
});

test('saveAsync of a durable store makes the changes waiting for a flush first: the copy is not written while they are made', async () => {
  const dir = tmpDir();
  const file = path.join(dir, 's.hyb');
  const copy = path.join(dir, 'copy.hyb');
  const r = rng(8);
  const s = VectorStore.open(file, { ...quiet, dimension: 16 });
  s.upsert(Array.from({ length: 3000 }, (_, i) => doc('d' + i, `red fox ${i % 10}`, Array.from({ length: 16 }, () => r()))));
  for (let round = 0; round < 5; ++round) {
    // Called in one turn: the removal and the upsert wait for their flush, which ends while the copy is written.
    const removed = s.removeAsync(['d' + round, 'd' + (100 + round)]);
    const added = s.upsertAsync(doc('n' + round, 'red fox new', Array.from({ length: 16 }, () => r())));
    const saved = s.saveAsync(copy);
    assert.strictEqual(await removed, 2);
    await added;
    await saved;
    const c = VectorStore.open(copy);
    assert.deepStrictEqual(ids(c), ids(s), `round ${round}`);
    assert.deepStrictEqual(c.searchBM25('red fox new', 20), s.searchBM25('red fox new', 20));
  }
  s.close();
});

test('a new journal that cannot be made: the line says so, the journal goes on whole, the replay skips what the new snapshot holds', () => {
  const dir = tmpDir();
  const file = path.join(dir, 's.hyb');
  // In the way of the new journal's file.
  fs.mkdirSync(file + '.journal.next');
  const r = runChild(`
    const file = ${JSON.stringify(file)};
    const s = VectorStore.open(file, { journal: true, dimension: 4, sync: 'os', checkpointBytes: 4096 });
    const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
    for (let i = 0; i < 60; ++i) {
      s.upsert({ id: 'd' + (i % 25), text: 'v' + i + ' ' + 'x'.repeat(200), metadata: { embedding: [1, i, 0, 0] } });
      if (i % 10 === 9) s.remove('d' + (i % 7));
      pause(5);
    }
    // The snapshot made at the open held nothing.
    const replaced = VectorStore.open(file).size() > 0;
    s.close();
    console.log(JSON.stringify({ replaced }));
  `);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.ok(JSON.parse(r.stdout).replaced, 'the snapshot was written');
  const lines = r.stderr.split('\n').filter((l) => l !== '');
  assert.ok(lines.length >= 1, r.stderr);
  for (const line of lines) assert.match(line, /Checkpoint of '.*s\.hyb': cannot start a new journal '.*s\.hyb\.journal\.next' \(Is a directory\); the journal goes on as it is, the records the snapshot holds skipped at replay/);
  if (process.env.HYBRIDSTORE_CRASH_FIGURES) console.log({ lines: lines.length });
  // Tried again only once the journal has grown by a quarter of the size: not at every change.
  assert.ok(lines.length < 20, `${lines.length} lines`);
  const model = new Map();
  for (let i = 0; i < 60; ++i) {
    model.set('d' + (i % 25), 'v' + i);
    if (i % 10 === 9) model.delete('d' + (i % 7));
  }
  const again = VectorStore.open(file, quiet);
  assert.deepStrictEqual(Array.from(again.documents(), (d) => [d.id, d.text.split(' ')[0]]).sort(), [...model].sort());
  again.close();
});

test('checkpointAsync: changes and searches go on while it writes; its snapshot holds every change made before the call, also one an automatic checkpoint was running for', async () => {
  const dir = tmpDir();
  const file = path.join(dir, 's.hyb');
  const dimension = 64;
  const r = rng(31);
  const vec = () => Array.from({ length: dimension }, () => r() * 2 - 1);
  const snapshotIds = () => ids(VectorStore.open(file, { log: false }));
  for (const [sync, automatic] of [['os', false], ['always', false], ['os', true]]) {
    const what = `sync: '${sync}'${automatic ? ', an automatic checkpoint running' : ''}`;
    fs.rmSync(file, { force: true });
    fs.rmSync(file + '.journal', { force: true });
    const s = VectorStore.open(file, { ...quiet, sync, dimension, checkpointBytes: automatic ? 1 << 20 : 1 << 30 });
    const expected = new Set();
    const base = Array.from({ length: 20000 }, (_, i) => doc('b' + i, `base ${i % 97}`, vec(), { g: i % 4 }));
    s.upsert(base); // with automatic: past the size, a checkpoint starts and the call returns
    for (const d of base) expected.add(d.id);
    // Made before the call, after the automatic checkpoint's view: the snapshot must hold them too.
    for (let i = 0; i < 50; ++i) {
      s.upsert(doc('p' + i, `before ${i}`, vec()));
      expected.add('p' + i);
    }
    assert.strictEqual(s.remove('b0'), 1);
    expected.delete('b0');
    await s.upsertAsync(doc('q', 'before async', vec())); // made by a flush of its own
    expected.add('q');
    const held = [...expected].sort();
    let settled = false;
    const done = s.checkpointAsync().then(() => {
      settled = true;
    });
    let during = 0;
    for (let i = 0; i < 2000 && !settled; ++i) {
      const embedding = vec();
      if (!settled) ++during;
      s.upsert(doc('n' + i, `new ${i}`, embedding, { g: i % 4 }));
      expected.add('n' + i);
      assert.strictEqual(s.remove(['b' + (i + 1)]), 1);
      expected.delete('b' + (i + 1));
      if (i % 5 === 0) {
        assert.deepStrictEqual(await s.upsertAsync(doc('a' + i, 'async', vec())), { added: 1, replaced: 0 });
        expected.add('a' + i);
      }
      assert.strictEqual(s.searchVector(embedding, 1)[0].id, 'n' + i);
      assert.strictEqual((await s.searchAsync(embedding, 1))[0].id, 'n' + i);
    }
    await done;
    assert.ok(during > 0, `${what}: changes went on before checkpointAsync settled`);
    assert.ok(!fs.existsSync(file + '.journal.next'), what);
    const snapshot = snapshotIds();
    if (!automatic) {
      assert.deepStrictEqual(snapshot, held, `${what}: the snapshot holds what was made before the call`);
    } else {
      // Started once the running one ended: it holds what was made before the call, and perhaps some after.
      const has = new Set(snapshot);
      assert.ok(!has.has('b0') && has.has('q') && held.filter((id) => id[0] === 'p').every((id) => has.has(id)), what);
    }
    const live = ids(s);
    assert.deepStrictEqual(live, [...expected].sort(), what);
    const q = vec();
    const answers = (x) => ({
      vector: x.searchVector(q, 20).map((h) => [h.id, h.score]),
      bm25: x.searchBM25('base new', 20).map((h) => [h.id, h.score]),
    });
    const before = answers(s);
    s.close();
    const again = VectorStore.open(file, quiet);
    assert.deepStrictEqual(ids(again), live, what);
    assert.deepStrictEqual(answers(again), before, what);
    again.close();
  }
});

test('checkpointAsync settles when the store is closed or dropped before its snapshot is written', async () => {
  const dir = tmpDir();
  const r = rng(32);
  const vec = () => Array.from({ length: 64 }, () => r() * 2 - 1);
  const fill = (s, n) => s.upsert(Array.from({ length: n }, (_, i) => doc('d' + i, 'text ' + i, vec())));
  // Closed: close waits for the checkpoint; the Promise resolves after it.
  const closedFile = path.join(dir, 'closed.hyb');
  const s = VectorStore.open(closedFile, { ...quiet, dimension: 64 });
  fill(s, 20000);
  const done = s.checkpointAsync();
  s.close();
  await assert.rejects(s.checkpointAsync(), { code: 'HYBRIDSTORE_CLOSED' });
  assert.strictEqual(await done, undefined);
  assert.strictEqual(VectorStore.open(closedFile, { log: false }).size(), 20000);
  // Closed while it waits for a running automatic checkpoint: it settles, resolved if it had started, else
  // rejected with CLOSED; the journal holds every change either way.
  const waitingFile = path.join(dir, 'waiting.hyb');
  const w = VectorStore.open(waitingFile, { ...quiet, dimension: 64, checkpointBytes: 1 << 20 });
  fill(w, 20000);
  const waiting = w.checkpointAsync();
  w.close();
  await waiting.catch((e) => assert.strictEqual(e.code, 'HYBRIDSTORE_CLOSED'));
  const reopened = VectorStore.open(waitingFile, quiet);
  assert.strictEqual(reopened.size(), 20000);
  reopened.close();
  // Dropped: the Promise holds the store until it settles.
  const droppedFile = path.join(dir, 'dropped.hyb');
  let dropped = (() => {
    const t = VectorStore.open(droppedFile, { ...quiet, dimension: 64 });
    fill(t, 20000);
    return t.checkpointAsync();
  })();
  global.gc?.();
  assert.strictEqual(await dropped, undefined);
  dropped = null;
  assert.strictEqual(VectorStore.open(droppedFile, { log: false }).size(), 20000);
  assert.ok(!writing(dir) && !fs.readdirSync(dir).some((n) => n.endsWith('.next')));
});

test('a full disk rejects checkpointAsync as checkpoint throws, with no line; nothing is lost and it succeeds once space is back', async (t) => {
  await withTmpfs(t, '256k', async (mount) => {
    const file = path.join(mount, 's.hyb');
    const r = runChild(`
      const file = ${JSON.stringify(file)};
      const filler = ${JSON.stringify(path.join(mount, 'filler'))};
      (async () => {
        const s = VectorStore.open(file, { journal: true, dimension: 4, sync: 'os' });
        const docOf = (i) => ({ id: 'd' + i, text: 'x'.repeat(300), metadata: { embedding: [1, i, 0, 0] } });
        const acked = [];
        for (let i = 0; i < 100; ++i) { s.upsert(docOf(i)); acked.push('d' + i); }
        // What is left taken, but for the pages the journal's next records fit in.
        const fd = fs.openSync(filler, 'w');
        try { for (;;) fs.writeSync(fd, Buffer.alloc(4096)); } catch (e) { if (e.code !== 'ENOSPC') throw e; }
        fs.closeSync(fd);
        fs.truncateSync(filler, fs.statSync(filler).size - 8192);
        const failing = s.checkpointAsync();
        s.upsert(docOf(100)); acked.push('d100');
        let code = null;
        try { await failing; } catch (e) { code = e.code; }
        s.upsert(docOf(101)); acked.push('d101');
        fs.rmSync(filler);
        await s.checkpointAsync();
        s.upsert(docOf(102)); acked.push('d102');
        s.close();
        console.log(JSON.stringify({ acked, code }));
      })();
    `);
    assert.strictEqual(r.status, 0, r.stderr);
    const { acked, code } = JSON.parse(r.stdout);
    assert.strictEqual(code, 'HYBRIDSTORE_SAVE_FAILED');
    assert.doesNotMatch(r.stderr, /checkpoint/i);
    const again = VectorStore.open(file, quiet);
    assert.deepStrictEqual(ids(again), [...acked].sort());
    again.close();
    // The snapshot holds what was made before the second call.
    assert.strictEqual(VectorStore.open(file, { log: false }).size(), 102);
  });
});
