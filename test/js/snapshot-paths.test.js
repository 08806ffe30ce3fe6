'use strict';
// The paths a store reads and writes: what is not a regular file is refused at
// once, never waited on; a save clears what a killed save left, fits names
// near the file system's limit and writes through symbolic links.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawn, spawnSync, execFileSync } = require('child_process');
const { ROOT, VectorStore, doc, tmpDir } = require('./helpers');

function withDir(body) {
  const dir = tmpDir('hybridstore-snapshot-paths-');
  return Promise.resolve()
    .then(() => body(dir))
    .finally(() => fs.rmSync(dir, { recursive: true, force: true }));
}

function small(seed = 0) {
  const store = new VectorStore(2, { log: false });
  for (let i = 0; i < 5; i++) store.addDocument(doc(`d${i}`, `river ${seed} ${i}`, [1 + i, seed + 1]));
  store.finalize();
  return store;
}

// A child that would block for ever is killed: the script prints its outcome, or the test fails on the timeout.
function runLimited(script) {
  const body = `const { VectorStore } = require(${JSON.stringify(ROOT)});\n${script}`;
  const r = spawnSync(process.execPath, ['-e', body], { encoding: 'utf8', timeout: 20000 });
  assert.equal(r.signal, null, `the child blocked and was killed (stderr: ${r.stderr})`);
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('open and openAsync refuse a FIFO at once, and leave the host pool free', () => withDir((dir) => {
  const fifo = path.join(dir, 'pipe.snap');
  execFileSync('mkfifo', [fifo]);
  const plain = path.join(dir, 'plain.txt');
  fs.writeFileSync(plain, 'still read');
  const out = runLimited(`
    const errors = [];
    try { VectorStore.open(${JSON.stringify(fifo)}); } catch (e) { errors.push(e.message); }
    (async () => {
      // More than the host pool's four threads: a blocked one would hold up the file read after them.
      for (const r of await Promise.allSettled(Array.from({ length: 6 }, () => VectorStore.openAsync(${JSON.stringify(fifo)}))))
        errors.push(r.reason.message);
      const text = await require('fs').promises.readFile(${JSON.stringify(plain)}, 'utf8');
      console.log(JSON.stringify({ errors, text }));
    })();`);
  assert.equal(out.errors.length, 7);
  for (const m of out.errors) assert.equal(m, `Cannot open snapshot '${fifo}': it is not a regular file`);
  assert.equal(out.text, 'still read');
}));

test('a save over a FIFO or a directory is refused before anything is written', () => withDir(async (dir) => {
  const store = small();
  const fifo = path.join(dir, 'pipe.snap');
  execFileSync('mkfifo', [fifo]);
  const sub = path.join(dir, 'sub.snap');
  fs.mkdirSync(sub);
  for (const target of [fifo, sub]) {
    const refusal = { message: `Cannot save snapshot '${target}': it is not a regular file`, code: 'HYBRIDSTORE_SAVE_FAILED' };
    assert.throws(() => store.save(target), refusal);
    await assert.rejects(store.saveAsync(target), refusal);
  }
  assert.ok(fs.lstatSync(fifo).isFIFO());
  assert.deepEqual(fs.readdirSync(dir).sort(), ['pipe.snap', 'sub.snap']);
  assert.deepEqual(fs.readdirSync(sub), []);
}));

test('a load names a FIFO among its files and goes on with the others, in every mode', () => withDir((dir) => {
  execFileSync('mkfifo', [path.join(dir, 'pipe.json')]);
  fs.writeFileSync(path.join(dir, 'a.json'), JSON.stringify(doc('a', 'river', [1, 0])));
  const out = runLimited(`
    (async () => {
      const out = [];
      for (const method of ['loadDir', 'loadDirMMap', 'loadDirAdaptive']) {
        const store = new VectorStore(2, { log: false });
        const report = store[method](${JSON.stringify(dir)});
        out.push([method, store.size(), report.errors]);
      }
      for (const mode of ['mmap', 'adaptive']) {
        const store = new VectorStore(2, { log: false });
        const report = await store.loadDirAsync(${JSON.stringify(dir)}, { mode });
        out.push([mode, store.size(), report.errors]);
      }
      console.log(JSON.stringify(out));
    })();`);
  const fifo = path.join(dir, 'pipe.json');
  for (const [how, size, errors] of out) {
    assert.equal(size, 1, how);
    assert.equal(errors.length, 1, how);
    assert.equal(errors[0].path, fifo, how);
    assert.match(errors[0].message, new RegExp(`^Error \\w+ .*${fifo}: (it is n|N)ot a regular file$`), how);
  }
}));

test('a save removes what a killed save to the same path left, and nothing of others', () => withDir(async (dir) => {
  const target = path.join(dir, 'store.snap');
  // What a save killed mid-write leaves: a full-size temporary file beside the target.
  const leftovers = ['.store.snap.tmp-4194303-0', '.store.snap.tmp-12-7'];
  for (const name of leftovers) fs.writeFileSync(path.join(dir, name), Buffer.alloc(1 << 20, 7));
  const others = ['.other.snap.tmp-12-0', '.store.snap.tmp-notes', 'store.snap.tmp-12-0'];
  for (const name of others) fs.writeFileSync(path.join(dir, name), 'keep');
  fs.mkdirSync(path.join(dir, '.store.snap.tmp-13-0'));
  const store = small(1);
  store.save(target);
  assert.deepEqual(fs.readdirSync(dir).sort(), [...others, '.store.snap.tmp-13-0', 'store.snap'].sort());
  fs.writeFileSync(path.join(dir, leftovers[0]), 'again');
  await store.saveAsync(target);
  assert.equal(fs.existsSync(path.join(dir, leftovers[0])), false);
  assert.deepEqual(VectorStore.open(target).searchBM25('river'), store.searchBM25('river'));
}));

test('the temporary file of a save killed mid-write is removed by the next save', () => withDir(async (dir) => {
  const target = path.join(dir, 'big.snap');
  // A child saving a store of some 100 MB over and over, killed once its temporary file has bytes.
  const child = spawn(process.execPath, ['-e', `
    const { VectorStore } = require(${JSON.stringify(ROOT)});
    const store = new VectorStore(256, { log: false });
    const e = new Float32Array(256).fill(1);
    for (let i = 0; i < 100000; i++) store.addDocument({ id: 'd' + i, text: 'river', metadata: { embedding: e } });
    store.finalize();
    for (;;) store.save(${JSON.stringify(target)});`], { stdio: 'ignore' });
  let leftover;
  try {
    for (let i = 0; i < 6000 && !leftover; i++) {
      await new Promise((r) => setTimeout(r, 5));
      const name = fs.readdirSync(dir).find((n) => n.startsWith('.big.snap.tmp-'));
      if (name && fs.statSync(path.join(dir, name), { throwIfNoEntry: false })?.size > (1 << 20)) leftover = name;
    }
  } finally {
    child.kill('SIGKILL');
    await new Promise((r) => child.once('exit', r));
  }
  assert.ok(leftover, 'the child never began a save');
  assert.ok(fs.readdirSync(dir).includes(leftover));
  const store = small(6);
  store.save(target);
  assert.deepEqual(fs.readdirSync(dir), ['big.snap']);
  assert.deepEqual(VectorStore.open(target).searchBM25('river'), store.searchBM25('river'));
}));

test('saves to one path at once, from several stores, each leave a whole snapshot', () => withDir(async (dir) => {
  const target = path.join(dir, 'shared.snap');
  const stores = Array.from({ length: 8 }, (_, i) => small(i));
  for (let round = 0; round < 5; round++) {
    const results = await Promise.allSettled(stores.map((s) => s.saveAsync(target)));
    for (const r of results) assert.equal(r.status, 'fulfilled', r.reason && r.reason.message);
    const answer = JSON.stringify(VectorStore.open(target).searchBM25('river'));
    assert.ok(stores.some((s) => JSON.stringify(s.searchBM25('river')) === answer));
    assert.deepEqual(fs.readdirSync(dir), ['shared.snap']);
  }
}));

test('a target name near the file system limit saves and opens', () => withDir(async (dir) => {
  const store = small(2);
  for (const length of [255, 254, 240, 230]) {
    const name = 'n'.repeat(length - 5) + '.snap';
    const target = path.join(dir, name);
    store.save(target);
    await store.saveAsync(target);
    assert.deepEqual(VectorStore.open(target).searchBM25('river'), store.searchBM25('river'));
    assert.deepEqual(fs.readdirSync(dir), [name]);
    fs.rmSync(target);
  }
  // Two long names alike but for their ends each get their own snapshot.
  const a = path.join(dir, 'x'.repeat(250) + 'a');
  const b = path.join(dir, 'x'.repeat(250) + 'b');
  store.save(a);
  small(3).save(b);
  assert.deepEqual(VectorStore.open(a).searchBM25('river'), store.searchBM25('river'));
  assert.equal(fs.readdirSync(dir).length, 2);
}));

test('a save over a symbolic link writes through it; a link to what is no file is refused', () => withDir(async (dir) => {
  const store = small(4);
  const real = path.join(dir, 'data', 'v1.snap');
  fs.mkdirSync(path.dirname(real));
  small(5).save(real);
  const link = path.join(dir, 'current.snap');
  fs.symlinkSync(path.join('data', 'v1.snap'), link);
  store.save(link);
  assert.ok(fs.lstatSync(link).isSymbolicLink());
  assert.equal(fs.readlinkSync(link), path.join('data', 'v1.snap'));
  assert.deepEqual(VectorStore.open(real).searchBM25('river'), store.searchBM25('river'));
  assert.deepEqual(fs.readdirSync(path.dirname(real)), ['v1.snap']);
  // A chain of links, the last one dangling: the file is made where it points.
  const hop = path.join(dir, 'hop.snap');
  fs.symlinkSync('current2.snap', hop);
  fs.symlinkSync(path.join('data', 'v2.snap'), path.join(dir, 'current2.snap'));
  await store.saveAsync(hop);
  assert.ok(fs.lstatSync(hop).isSymbolicLink());
  assert.deepEqual(VectorStore.open(path.join(dir, 'data', 'v2.snap')).searchBM25('river'), store.searchBM25('river'));
  // A link to a directory, and a loop of links.
  const toDir = path.join(dir, 'dir.snap');
  fs.symlinkSync('data', toDir);
  assert.throws(() => store.save(toDir), { message: `Cannot save snapshot '${toDir}': it is not a regular file` });
  const loop = path.join(dir, 'loop.snap');
  fs.symlinkSync('loop.snap', loop);
  assert.throws(() => store.save(loop), new RegExp(`^Error: Cannot save snapshot '${loop}': .*symbolic links`));
  assert.deepEqual(fs.readdirSync(path.dirname(real)).sort(), ['v1.snap', 'v2.snap']);
}));

// A save holds the file it replaces open past the rename and closes it after returning: each such
// descriptor must go, else every save would keep a whole snapshot's blocks on the disk.
test('the files that saves and checkpoints replace are all let go', { skip: !fs.existsSync('/proc/self/fd') }, () =>
  withDir(async (dir) => {
    const file = path.join(dir, 'kept.snap');
    const link = path.join(dir, 'link.snap');
    const durable = path.join(dir, 'durable.snap');
    const store = small();
    store.save(file);
    fs.symlinkSync(file, link);
    const living = VectorStore.open(durable, { journal: true, dimension: 2, log: false });
    for (let i = 0; i < 4; i++) {
      store.save(i % 2 ? file : link);
      await store.saveAsync(file);
      living.upsert(doc(`u${i}`, `stream ${i}`, [i + 1, 1]));
      living.checkpoint();
      await living.checkpointAsync();
    }
    const replaced = () => fs.readdirSync('/proc/self/fd').filter((fd) => {
      try {
        const to = fs.readlinkSync(`/proc/self/fd/${fd}`);
        return to.startsWith(dir) && /(kept|durable)\.snap \(deleted\)$/.test(to);
      } catch {
        return false;  // closed meanwhile
      }
    });
    // The closes run on threads of their own: a while is given them.
    for (let i = 0; i < 500 && replaced().length > 0; i++) await new Promise((resolve) => setTimeout(resolve, 10));
    assert.deepEqual(replaced(), []);
    living.close();
    assert.deepEqual(VectorStore.open(file).searchBM25('river', 5).map((r) => r.id),
      small().searchBM25('river', 5).map((r) => r.id));
  }));
