'use strict';
// Snapshots opened mapped (map: true): rows, int8 codes and document bytes read
// where they lie in the file. A mapped store answers as the copying open's and
// as a store rebuilt from its documents, lives on alike, and outlives nothing
// it points into; a file edited past its checksums is refused, never read
// outside the mapping.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { ROOT, VectorStore, rng, tmpDir, runChild } = require('./helpers');
const { parse, write, HEADER, EMBEDDINGS, LENGTHS, BYTES, TOKENS, TERMS, POSTINGS, SPANS, CODES, BOUNDS, WHOLE } =
  require('./snapshot-file');

// Rows of 16 KiB: the matrix's chunks hold 512 rows, so that 1100 documents
// fill two chunks, read in place, and part of a third, copied.
const DIM = 4096;
const CHUNK_ROWS = 512;
const COUNT = 1100;
const WORDS = ['river', 'stone', 'Cat', 'dogs', 'light', 'dark', 'the', 'running', 'é', 'naïve'];

function withDir(body) {
  const dir = tmpDir('hybridstore-mapped-');
  return Promise.resolve()
    .then(() => body(dir))
    .finally(() => fs.rmSync(dir, { recursive: true, force: true }));
}

// Small whole numbers keep the embedding text short; a few zero rows and
// subnormal values (rows kept whole without the text).
function vector(r) {
  const kind = r();
  const v = new Array(DIM);
  for (let j = 0; j < DIM; j++) v[j] = kind < 0.03 ? 0 : Math.floor(r() * 7) - 3;
  if (kind > 0.97) v[1] = 1e-44;
  return v;
}

function document(r, id) {
  const text = Array.from({ length: 1 + Math.floor(r() * 5) }, () => WORDS[Math.floor(r() * WORDS.length)]).join(' ');
  const g = Math.floor(r() * 8);
  return { id, text, metadata: r() < 0.5 ? { g, embedding: vector(r), tag: 'a"é' } : { embedding: vector(r), g } };
}

function built(seed, options) {
  const r = rng(seed);
  const store = new VectorStore(DIM, { log: false, ...options });
  for (let i = 0; i < COUNT; i++) store.addDocument(document(r, `d${i}`));
  store.finalize();
  store.setBM25Parameters(1.3, 0.55, 0.4);
  return store;
}

// Changes that touch the mapped part (replacing and removing its documents)
// and add to it, one by one and in batches; none compacts (fewer than an
// eighth of the slots removed).
function change(store, r, step) {
  const id = () => `d${Math.floor(r() * COUNT)}`;
  const p = r();
  if (p < 0.4) store.upsert(document(r, id()));
  else if (p < 0.55) store.upsert([document(r, id()), document(r, `n${step}`), document(r, id())]);
  else if (p < 0.9) store.remove(id());
  else store.remove([id(), id()]);
}

// A store made anew from the documents a store holds, in its order.
function rebuilt(store, options) {
  const again = new VectorStore(DIM, { log: false, ...options });
  for (const d of store.documents()) again.addDocument({ id: d.id, text: d.text, metadata: JSON.parse(d.metadata_json) });
  again.finalize();
  again.setBM25Parameters(1.3, 0.55, 0.4);
  return again;
}

// Everything a caller reads, as text to compare byte for byte.
function everything(store) {
  const r = rng(5);
  const out = [store.size()];
  for (let i = 0; i < 2; i++) {
    const q = new Float32Array(vector(r));
    q[0] += 1;
    const text = `${WORDS[i]} ${WORDS[i + 4]} ${WORDS[i + 7]}`;
    out.push(store.searchVector(q, 12), store.searchVector(q, 6, { embedding: false }),
      store.searchVector(q, 5, { filter: { g: { $in: [0, 2] } } }), store.searchBM25(text, 20),
      store.searchBM25(text, 4, { embedding: false, terms: true, filter: { g: 3 } }),
      store.searchHybrid(q, text, 9, 0.3, 0.7), store.searchHybrid(q, text, 5, { explain: true, embedding: false }),
      store.searchVectorBatch([q, q.map((x) => -x)], 4), store.count({ g: 1 }));
  }
  for (let i = 0; i < COUNT; i += 37) out.push(store.get(`d${i}`));
  out.push([...store.documents({ embedding: false })].length, store.get('d5'), store.get('n3'));
  return JSON.stringify(out);
}

// Texts compared, a failure showing where they part rather than both whole.
function same(actual, expected, label) {
  if (actual === expected) return;
  let at = 0;
  while (actual[at] === expected[at]) at++;
  assert.fail(`${label}: they differ at ${at}: ${actual.slice(Math.max(0, at - 200), at + 200)}\n  expected ${expected.slice(Math.max(0, at - 200), at + 200)}`);
}

const MODES = [{}, { scan: 'int8' }, { embeddingText: false }, { embeddingText: false, scan: 'int8' }, { analyzer: 'english' }];

test('a mapped store answers as the copied one and a rebuilt one, in every mode, before and after changes', () =>
  withDir((dir) => {
    for (const [i, options] of MODES.entries()) {
      const label = JSON.stringify(options);
      const store = built(10 + i, options);
      const file = path.join(dir, `s${i}.snap`);
      store.save(file);
      const scan = options.scan ?? 'float32';
      const copied = VectorStore.open(file, { scan, log: false });
      const mapped = VectorStore.open(file, { scan, map: true, log: false });
      const verified = VectorStore.open(file, { scan, map: true, verify: true, log: false });
      const expected = everything(store);
      same(everything(copied), expected, label);
      same(everything(mapped), expected, label);
      same(everything(verified), expected, label);
      // Two chunks of rows (and of int8 codes) in place, with the document bytes and the postings.
      const bytes = mapped.stats().bytes;
      const rows = 2 * CHUNK_ROWS * DIM * 4 + (scan === 'int8' ? 2 * CHUNK_ROWS * (DIM + 12) : 0);
      const lengthOf = (section) => Number(fs.readFileSync(file).readBigUInt64LE(HEADER + section * 32 + 16));
      assert.equal(bytes.mapped, rows + lengthOf(BYTES) + lengthOf(POSTINGS), label);
      assert.ok(bytes.embeddings < copied.stats().bytes.embeddings - 2 * CHUNK_ROWS * DIM * 4 + 1, label);
      assert.equal(copied.stats().bytes.mapped, 0, label);
      // The posting lists are views: the index keeps only its dictionary and lengths.
      assert.ok(bytes.keywordIndex < copied.stats().bytes.keywordIndex - lengthOf(POSTINGS) / 2, label);
      if (scan === 'int8') assert.ok(mapped.scanStats().rows > 0, label);

      // The same changes to each; the mapped part is never written.
      const streams = [rng(70 + i), rng(70 + i), rng(70 + i)];
      for (let step = 0; step < 40; step++) {
        change(store, streams[0], step);
        change(copied, streams[1], step);
        change(mapped, streams[2], step);
      }
      const now = everything(store);
      same(everything(copied), now, label);
      same(everything(mapped), now, label);
      assert.ok(mapped.stats().removedDocuments > 0 && mapped.stats().bytes.mapped > 0, label);
      same(everything(rebuilt(mapped, options)), now, label);

      // Removing an eighth compacts: the mapped part is copied to memory.
      for (const s of [store, copied, mapped]) s.remove({ filter: { g: { $in: [1, 2] } } });
      assert.equal(mapped.stats().removedDocuments, 0, label);
      assert.equal(mapped.stats().bytes.mapped, 0, label);
      const compacted = everything(store);
      same(everything(mapped), compacted, label);
      same(everything(copied), compacted, label);

      // Saved again by rename over the file it was mapped from: it goes on
      // answering, and a new mapped open reads the new file.
      const again = path.join(dir, `again${i}.snap`);
      store.save(again);
      const reopened = VectorStore.open(again, { scan, map: true, log: false });
      for (const s of [store, reopened]) s.upsert(document(rng(99), 'late'));
      reopened.save(again);
      same(everything(reopened), everything(store), label);
      same(everything(VectorStore.open(again, { scan, map: true, log: false })), everything(store), label);
      same(everything(mapped), compacted, label);
    }
  }));

// Long posting lists, whose block bounds a mapped store makes on the first
// keyword search of each term rather than at its open: a top few of many
// matches skips blocks by them.
test('a mapped store\'s keyword and hybrid searches equal the copied store\'s on first use, also many at once and after changes', () =>
  withDir(async (dir) => {
    const dim = 8, count = 4000;
    const words = [['common', 0.9], ['often', 0.5], ['some', 0.2], ['few', 0.05], ['rare', 0.01]];
    const make = (r, id) => {
      const text = words.flatMap(([w, p]) => (r() < p ? Array(1 + Math.floor(r() ** 4 * 12)).fill(w) : [])).join(' ') || 'none';
      return { id, text, metadata: { g: Math.floor(r() * 4), embedding: Array.from({ length: dim }, () => r() - 0.5) } };
    };
    const r = rng(31);
    const store = new VectorStore(dim, { log: false });
    for (let i = 0; i < count; i++) store.addDocument(make(r, `d${i}`));
    store.finalize();
    const file = path.join(dir, 'long.snap');
    store.save(file);
    const qr = rng(32);
    const queries = Array.from({ length: 24 }, (_, i) => ({
      vector: Float32Array.from({ length: dim }, () => qr() - 0.5),
      text: [words[i % 5][0], words[(i + 1) % 5][0], i % 3 ? 'common' : 'few rare'].join(' '),
      k: 1 + (i % 4),
      filter: i % 6 === 5 ? { g: { $in: [0, 1] } } : undefined,
    }));
    const searches = (s) => queries.flatMap((q) => [
      s.searchBM25(q.text, q.k, { filter: q.filter }), s.searchHybrid(q.vector, q.text, q.k, { filter: q.filter })]);
    const copied = VectorStore.open(file, { log: false });
    const expected = JSON.stringify(searches(copied));

    // Many Promise searches of the same terms at once, each the first of its terms.
    const mapped = VectorStore.open(file, { map: true, log: false });
    const answers = await Promise.all(queries.flatMap((q) => [
      mapped.searchBM25Async(q.text, q.k, { filter: q.filter }),
      mapped.searchHybridAsync(q.vector, q.text, q.k, { filter: q.filter })]));
    same(JSON.stringify(answers), expected, 'concurrent first searches');
    same(JSON.stringify(searches(mapped)), expected, 'later searches');

    // Changes to the long lists (appended to, marked removed) before any search.
    const later = VectorStore.open(file, { map: true, log: false });
    const c1 = rng(33), c2 = rng(33);
    for (let step = 0; step < 60; step++) {
      for (const [s, cr] of [[copied, c1], [later, c2]]) {
        if (cr() < 0.5) s.upsert(make(cr, cr() < 0.5 ? `n${step}` : `d${Math.floor(cr() * count)}`));
        else s.remove(`d${Math.floor(cr() * count)}`);
      }
    }
    assert.ok(later.stats().bytes.mapped > 0);
    same(JSON.stringify(searches(later)), JSON.stringify(searches(copied)), 'after changes');
  }));

test('result strings outlive the mapped store they came from', () => withDir((dir) => {
  const file = path.join(dir, 's.snap');
  const source = built(3, {});
  source.save(file);
  const expected = JSON.stringify(source.searchVector(new Float32Array(DIM).fill(1), 30));
  // In a child, for a string read from a vanished mapping would end the process.
  const r = runChild(`(async () => {
    const file = ${JSON.stringify(file)};
    const query = new Float32Array(${DIM}).fill(1);
    const keep = (() => VectorStore.open(file, { map: true }).searchVector(query, 30))();
    const texts = (() => [...VectorStore.open(file, { map: true }).documents()].map((d) => d.metadata_json))();
    // The file replaced and the stores collected (finalizers run on a later turn).
    fs.copyFileSync(file, file + '.copy');
    fs.renameSync(file + '.copy', file);
    for (let i = 0; i < 4; i++) {
      global.gc();
      await new Promise(setImmediate);
    }
    console.log(JSON.stringify([keep, texts.length, texts[1000]]));
  })();`, { nodeArgs: ['--expose-gc'] });
  assert.equal(r.status, 0, r.stderr);
  const [keep, count, text] = JSON.parse(r.stdout);
  assert.equal(JSON.stringify(keep), expected);
  assert.equal(count, COUNT);
  assert.equal(text, source.get('d1000').metadata_json);
}));

test('a durable store opens mapped: its journal replayed onto the mapping, its checkpoints new files', () =>
  withDir((dir) => {
    const file = path.join(dir, 'durable.snap');
    const store = built(4, { scan: 'int8' });
    store.save(file);
    let durable = VectorStore.open(file, { journal: true, map: true, scan: 'int8', log: false });
    assert.ok(durable.stats().bytes.mapped > 0);
    const r1 = rng(8), r2 = rng(8);
    for (let step = 0; step < 30; step++) {
      change(store, r1, step);
      change(durable, r2, step);
      if (step === 10) durable.checkpoint();
      if (step === 20) {
        durable.close();
        durable = VectorStore.open(file, { journal: true, map: true, scan: 'int8', log: false });
      }
    }
    assert.equal(everything(durable), everything(store));
    durable.close();
    assert.equal(everything(VectorStore.open(file, { journal: true, map: true, scan: 'int8', log: false })),
      everything(store));
  }));

test('a reader mapping a file goes on answering while another process checkpoints it, and a new open sees the new file', () =>
  withDir(async (dir) => {
    const file = path.join(dir, 'shared.snap');
    const store = built(6, {});
    store.save(file);
    const reader = VectorStore.open(file, { map: true });
    const before = everything(reader);
    // The writer: durable, mapped too; changes, checkpoints (a new file by rename), then waits.
    const script = `const { VectorStore } = require(${JSON.stringify(ROOT)});
      const s = VectorStore.open(${JSON.stringify(file)}, { journal: true, map: true, log: false });
      s.remove('d0'); s.remove('d1');
      s.upsert({ id: 'late', text: 'river late', metadata: { embedding: new Array(${DIM}).fill(1) } });
      s.checkpoint();
      process.stdout.write('checkpointed ' + s.size() + '\\n');
      process.stdin.once('data', () => { s.close(); process.exit(0); });`;
    const child = spawn(process.execPath, ['-e', script], { stdio: ['pipe', 'pipe', 'inherit'] });
    try {
    const line = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (b) => {
        out += b;
        if (out.includes('\n')) resolve(out.trim());
      });
      child.on('exit', (code) => reject(new Error(`the writer ended (${code}) before its checkpoint`)));
    });
    assert.equal(line, `checkpointed ${COUNT - 1}`);
    assert.equal(everything(reader), before);
    const fresh = VectorStore.open(file, { map: true });
    assert.equal(fresh.size(), COUNT - 1);
    assert.equal(fresh.get('d0'), null);
    assert.equal(fresh.get('late').text, 'river late');
    // While the writer holds the lock, a second durable open is refused; readers map alike.
    assert.throws(() => VectorStore.open(file, { journal: true, map: true }), { code: 'HYBRIDSTORE_LOCKED' });
    child.stdin.write('\n');
    await new Promise((resolve) => child.on('exit', resolve));
    assert.equal(everything(reader), before);
    } finally {
      if (child.exitCode === null) child.kill('SIGKILL');
    }
  }));

// Edits of what a search follows, each checksum made anew: both opens refuse
// the file, naming what is wrong.
const u32 = (b, at, f) => b.writeUInt32LE(f(b.readUInt32LE(at)) >>> 0, at);
const EDITS = [
  ['a document count raised', (s) => { s.header.documents += 1; }, /section lengths do not match the counts/],
  ['the dimension halved, the rows the same', (s) => { s.header.dimension /= 2; }, /section lengths do not match the counts/],
  ['the dimension halved with the rows', (s) => {
    s.header.dimension /= 2;
    s.sections[EMBEDDINGS] = s.sections[EMBEDDINGS].subarray(0, s.sections[EMBEDDINGS].length / 2);
  }, /the int8 codes' lengths do not match the counts|not of unit length|embedding in its metadata holds/],
  ['an id longer', (s) => u32(s.sections[LENGTHS], 12 * 700, (x) => x + 1), /the document bytes do not match their lengths/],
  ['a text 4 GiB long', (s) => u32(s.sections[LENGTHS], 12 * 3 + 4, () => 0xffffffff), /a document larger than any store holds/],
  ['a metadata length wrapped', (s) => {
    u32(s.sections[LENGTHS], 12 * 2 + 8, (x) => x + 2 ** 31);
    u32(s.sections[LENGTHS], 12 * 5 + 8, (x) => x - 2 ** 31);
  }, /a document larger than any store holds|the document bytes do not match/],
  ['an embedding span past its metadata', (s) => u32(s.sections[SPANS], 16 * 900 + 12, (x) => x + 100000),
    /an embedding span lies outside its document/],
  ['an embedding span backwards', (s) => u32(s.sections[SPANS], 16 * 1 + 0, (x) => x + 1 + 2 ** 30),
    /an embedding span lies outside its document/],
  ['a posting of a slot past the documents', (s) => u32(s.sections[POSTINGS], 8 * 5, () => COUNT + 7),
    /a posting list is malformed/],
  ['a posting slot 2^32 - 1', (s) => u32(s.sections[POSTINGS], 8 * 17, () => 0xffffffff), /a posting list is malformed/],
  ['a term longer than the terms', (s) => u32(s.sections[TERMS], 0, () => 0x7fffffff), /a term is malformed/],
  ['a term with more postings than there are', (s) => u32(s.sections[TERMS], 4, (x) => x + s.header.postings),
    /a term is malformed/],
  ['a term count raised', (s) => { s.header.terms += 1; }, /the terms are cut short/],
  ['postings one short', (s) => {
    s.sections[POSTINGS] = s.sections[POSTINGS].subarray(8);
    s.header.postings -= 1;
  }, /the terms and postings do not match|a term is malformed/],
  ['a token count raised', (s) => u32(s.sections[TOKENS], 4 * 11, (x) => x + 1), /the token counts do not add up/],
  ['int8 codes a row short', (s) => { s.sections[CODES] = s.sections[CODES].subarray(DIM); },
    /the int8 codes' lengths do not match the counts/],
  ['int8 bounds a row short', (s) => { s.sections[BOUNDS] = s.sections[BOUNDS].subarray(12); },
    /the int8 codes' lengths do not match the counts/],
  ['a row kept whole past the documents', (s) => {
    s.sections[WHOLE] = Buffer.alloc(4 + 4 * DIM);
    s.sections[WHOLE].writeUInt32LE(COUNT, 0);
  }, /the original rows kept whole are not in slot order, each below the document count/],
];

function refusedBy(file, message, name) {
  return (e) => {
    assert.ok(e instanceof Error, name);
    assert.equal(e.code, 'HYBRIDSTORE_OPEN_FAILED', name);
    assert.match(e.message, new RegExp(`^Cannot open snapshot '${file}': `), name);
    assert.match(e.message, message, name);
    return true;
  };
}

test('files edited past their checksums, in what a search follows, are refused by the copying and the mapped open', () =>
  withDir(async (dir) => {
    const lean = path.join(dir, 'lean.snap');
    built(21, { embeddingText: false, scan: 'int8' }).save(lean);
    const snap = parse(lean);
    for (const [name, edit, message] of EDITS) {
      const copy = { raw: snap.raw, header: { ...snap.header }, sections: snap.sections.map((x) => Buffer.from(x)) };
      edit(copy, snap);
      const file = path.join(dir, 'edited.snap');
      write(file, copy);
      for (const options of [{ scan: 'int8' }, { scan: 'int8', map: true }, { map: true }, { map: true, verify: true }]) {
        assert.throws(() => VectorStore.open(file, options), refusedBy(file, message, name), `${name} ${JSON.stringify(options)}`);
      }
      await assert.rejects(VectorStore.openAsync(file, { map: true, scan: 'int8' }), refusedBy(file, message, name), name);
    }
  }));

test('a section that does not start at a 64-byte boundary is refused by the mapped open', () => withDir((dir) => {
  const file = path.join(dir, 's.snap');
  built(22, {}).save(file);
  const b = fs.readFileSync(file);
  // The analyzer section is empty: moved by one byte, it still lies inside the file.
  const e = HEADER + 7 * 32;
  b.writeBigUInt64LE(b.readBigUInt64LE(e + 8) - 1n, e + 8);
  const { crc32c } = require('./snapshot-file');
  b.writeUInt32LE(crc32c(b.subarray(HEADER, HEADER + 8 * 32)), HEADER + 8 * 32);
  fs.writeFileSync(file, b);
  assert.equal(VectorStore.open(file).size(), COUNT);
  assert.throws(() => VectorStore.open(file, { map: true }),
    refusedBy(file, /the analyzer do not start at a 64-byte boundary/, 'misaligned'));
}));

test('verify: true checks every checksum and value of a mapped file, as the copying open does', () => withDir((dir) => {
  const file = path.join(dir, 's.snap');
  built(23, { scan: 'int8' }).save(file);
  const bytes = fs.readFileSync(file);
  const sectionAt = (i) => Number(bytes.readBigUInt64LE(HEADER + i * 32 + 8));
  const flips = [[EMBEDDINGS, 8 * DIM * 4 + 5, /the checksum of its embeddings does not match/],
    [BYTES, 100, /the checksum of its document bytes does not match/],
    [CODES, 3, /the checksum of its int8 codes does not match/]];
  for (const [section, at, message] of flips) {
    const b = Buffer.from(bytes);
    b[sectionAt(section) + at] ^= 4;
    const flipped = path.join(dir, 'flipped.snap');
    fs.writeFileSync(flipped, b);
    assert.throws(() => VectorStore.open(flipped, { scan: 'int8' }), refusedBy(flipped, message, 'copying'));
    assert.throws(() => VectorStore.open(flipped, { scan: 'int8', map: true, verify: true }), refusedBy(flipped, message, 'verify'));
    // Without verify, a flipped byte is a value that no bound depends on: the store opens and answers.
    const mapped = VectorStore.open(flipped, { scan: 'int8', map: true });
    assert.equal(mapped.size(), COUNT);
    everything(mapped);
  }
  // Values edited past their checksums: the copying open and verify name them; the mapped open reads on safely.
  const snap = parse(file);
  snap.sections[EMBEDDINGS].writeFloatLE(NaN, (CHUNK_ROWS + 3) * DIM * 4);
  snap.sections[CODES].writeInt8(-128, 7 * DIM);
  const edited = path.join(dir, 'edited.snap');
  write(edited, snap);
  const message = new RegExp(`embedding row ${CHUNK_ROWS + 3} is not of unit length`);
  assert.throws(() => VectorStore.open(edited, { scan: 'int8' }), refusedBy(edited, message, 'copying'));
  assert.throws(() => VectorStore.open(edited, { scan: 'int8', map: true, verify: true }), refusedBy(edited, message, 'verify'));
  everything(VectorStore.open(edited, { scan: 'int8', map: true }));
}));

test('seeded random edits of the small sections never make a mapped store read outside its file', () =>
  withDir((dir) => {
    const file = path.join(dir, 's.snap');
    built(24, { embeddingText: false, scan: 'int8' }).save(file);
    const snap = parse(file);
    const r = rng(77);
    let opened = 0;
    for (let round = 0; round < 60; round++) {
      const copy = { raw: snap.raw, header: { ...snap.header }, sections: snap.sections.map((x) => Buffer.from(x)) };
      for (let k = 0; k < 1 + Math.floor(r() * 3); k++) {
        const section = [LENGTHS, SPANS, TERMS, POSTINGS, TOKENS][Math.floor(r() * 5)];
        const b = copy.sections[section];
        const at = Math.floor(r() * (b.length / 4)) * 4;
        const v = [0, 1, 0xffffffff, 0x80000000, b.readUInt32LE(at) + 1, b.readUInt32LE(at) ^ (1 << Math.floor(r() * 32))];
        b.writeUInt32LE(v[Math.floor(r() * v.length)] >>> 0, at);
      }
      const edited = path.join(dir, 'edited.snap');
      write(edited, copy);
      for (const options of [{ scan: 'int8', map: true }, { map: true }]) {
        let store;
        try {
          store = VectorStore.open(edited, { ...options, log: false });
        } catch (e) {
          assert.equal(e.code, 'HYBRIDSTORE_OPEN_FAILED', e.message);
          continue;
        }
        opened++;
        everything(store);
        store.upsert(document(r, 'd3'));
        store.remove({ filter: { g: { $in: [1, 2] } } });
        everything(store);
      }
    }
    assert.ok(opened > 0, 'some edits leave a file that opens');
  }));

test('open refuses map and verify that are not booleans', () => withDir((dir) => {
  const file = path.join(dir, 's.snap');
  const store = new VectorStore(3);
  store.finalize();
  store.save(file);
  assert.throws(() => VectorStore.open(file, { map: 'yes' }), { name: 'TypeError', message: /options\.map must be a boolean/ });
  assert.throws(() => VectorStore.open(file, { map: true, verify: 1 }), { name: 'TypeError', message: /options\.verify must be a boolean/ });
  assert.throws(() => new VectorStore(3, { map: true }), /map/);
  assert.equal(VectorStore.open(file, { map: true }).size(), 0);
  const r = runChild(`const s = VectorStore.open(${JSON.stringify(file)}, { map: true, verify: true }); console.log(s.stats().bytes.mapped);`);
  assert.equal(r.stdout.trim(), '0', r.stderr);
}));
