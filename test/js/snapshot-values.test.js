'use strict';
// Snapshots edited and given fresh checksums: open checks what the file holds
// by the rules a store is built with, and refuses, naming the fault, a file
// no store could have written.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { VectorStore, doc, tmpDir } = require('./helpers');

const { parse, write, metadataOf, HEADER, BLOCK, EMBEDDINGS, LENGTHS, BYTES, TOKENS, POSTINGS, SPANS, CODES, BOUNDS,
  FACTORS, ROW_CODES, WHOLE } = require('./snapshot-file');

const DIM = 4;
function saved(dir, build, options = {}) {
  const store = new VectorStore(DIM, { capacity: 100, ...options });
  build(store);
  store.finalize();
  const file = path.join(dir, 'store.snap');
  store.save(file);
  return file;
}
const fill = (store) => {
  store.addDocument(doc('a', 'river stone river', [1, 2, 3, 4], { g: 1 }));
  store.addDocument(doc('b', 'dark light', [0, 1, 0, 0], { g: 2, tags: [1, 2] }));
  store.addDocument(doc('zero', 'the dog', [0, 0, 0, 0]));
};

// Each edit, with the checksums made anew, and the fault the refusal names.
const EDITS = [
  ['dimension 0', (s) => { s.header.dimension = 0; s.sections[EMBEDDINGS] = Buffer.alloc(0); },
    /its dimension is 0; a store's dimension is a whole number from 1 to 65536/],
  ['dimension 2^40 of an empty store', (s) => { s.header.dimension = 2 ** 40; }, /its dimension is 1099511627776/, true],
  ['dimension 2^20 and capacity 2^32-1', (s) => { s.header.dimension = 2 ** 20; s.header.capacity = 2 ** 32 - 1; },
    /its dimension is 1048576/, true],
  ['k1 NaN', (s) => { s.header.k1 = NaN; }, /its BM25 parameters \(k1 NaN, b 0\.75, delta 1\) are not those setBM25Parameters takes/],
  ['k1 negative', (s) => { s.header.k1 = -1; }, /its BM25 parameters/],
  ['b = 7', (s) => { s.header.b = 7; }, /its BM25 parameters \(k1 1\.2, b 7, delta 1\)/],
  ['delta infinite', (s) => { s.header.delta = Infinity; }, /its BM25 parameters/],
  ['an embedding value NaN', (s) => { s.sections[EMBEDDINGS].writeFloatLE(NaN, 4 * DIM + 4); },
    /embedding row 1 is not of unit length: its squared length is NaN\)$/],
  ['an embedding value infinite', (s) => { s.sections[EMBEDDINGS].writeFloatLE(Infinity, 0); }, /embedding row 0 is not of unit length/],
  ['a row twice its length', (s) => {
    const e = s.sections[EMBEDDINGS];
    for (let j = 0; j < DIM; j++) e.writeFloatLE(2 * e.readFloatLE(4 * j), 4 * j);
  }, /embedding row 0 is not of unit length: its squared length is 3\.99999/],
  ['a zero row made small but not zero', (s) => { s.sections[EMBEDDINGS].writeFloatLE(0.01, 8 * DIM); },
    /embedding row 2 is not of unit length/],
  ['every token count 0', (s) => { s.sections[TOKENS].fill(0); s.header.totalTokens = 0; },
    /document 0's token count \(0\) is not the sum of its term frequencies \(3\)/],
  ['token counts swapped between documents', (s) => {
    const t = s.sections[TOKENS];
    const [x, y] = [t.readUInt32LE(0), t.readUInt32LE(4)];
    t.writeUInt32LE(y, 0);
    t.writeUInt32LE(x, 4);
  }, /document 0's token count \(2\) is not the sum of its term frequencies \(3\)/],
  ['a term frequency raised', (s) => {
    const p = s.sections[POSTINGS];
    p.writeUInt32LE(p.readUInt32LE(4) + 1, 4);
  }, /token count .* is not the sum of its term frequencies/],
  ['metadata that is not JSON', (s, snap) => {
    const m = metadataOf(snap, 1);
    const text = s.sections[BYTES].toString('latin1', m.start, m.start + m.length);
    s.sections[BYTES].write(text.replace('"g":2', '"g":@'), m.start, 'latin1');
  }, /document 1's metadata is not JSON/],
  ['metadata that is JSON but not an object', (s, snap) => {
    const m = metadataOf(snap, 1);
    s.sections[BYTES].write(`"${'x'.repeat(m.length - 2)}"`, m.start, 'latin1');
  }, /document 1's metadata is not a JSON object/],
  ['an id that is not UTF-8', (s) => { s.sections[BYTES][0] = 0xff; }, /document 0's id is not UTF-8/],
  ['a text that is not UTF-8', (s) => { s.sections[BYTES][2] = 0xc3; }, /document 0's text is not UTF-8/],
  ['an embedding span moved', (s) => {
    const sp = s.sections[SPANS];
    sp.writeUInt32LE(sp.readUInt32LE(16 + 8) + 1, 16 + 8);
  }, /document 1's embedding span does not match its metadata/],
  ['an embedding span on another array', (s, snap) => {
    const m = metadataOf(snap, 1);
    const text = s.sections[BYTES].toString('latin1', m.start, m.start + m.length);
    const at = text.indexOf('[1,2]');
    const sp = s.sections[SPANS];
    // Where the array of "tags" lies, its cut as the store would make it for a member so named.
    for (const [k, v] of [[0, at], [4, at + 5], [8, at - 1], [12, at + 5]]) sp.writeUInt32LE(v, 16 + k);
  }, /document 1's embedding span does not match its metadata/],
];

test('a file edited past its checksums is refused, naming what no store holds', () => {
  const dir = tmpDir('hybridstore-snapshot-values-');
  try {
    const full = saved(path.join(dir), fill);
    const fullSnap = parse(full);
    const emptyFile = path.join(dir, 'empty.snap');
    const empty = new VectorStore(DIM);
    empty.finalize();
    empty.save(emptyFile);
    const emptySnap = parse(emptyFile);
    // Unedited, written back by the helper: the same store.
    const same = path.join(dir, 'same.snap');
    write(same, parse(full));
    assert.deepEqual(VectorStore.open(same).searchBM25('river'), VectorStore.open(full).searchBM25('river'));
    for (const [name, edit, message, onEmpty] of EDITS) {
      const snap = onEmpty ? emptySnap : fullSnap;
      const copy = { raw: snap.raw, header: { ...snap.header }, sections: snap.sections.map((x) => Buffer.from(x)) };
      edit(copy, snap);
      const file = path.join(dir, 'edited.snap');
      write(file, copy);
      // The mapped open with verify checks what the copying open does.
      for (const options of [{}, { map: true, verify: true }]) {
        assert.throws(() => VectorStore.open(file, options), (e) => {
          assert.ok(e instanceof Error, name);
          assert.equal(e.code, 'HYBRIDSTORE_OPEN_FAILED', name);
          assert.match(e.message, new RegExp(`^Cannot open snapshot '${file}': the file is damaged \\(`), name);
          assert.match(e.message, message, name);
          return true;
        }, `${name} ${JSON.stringify(options)}`);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Format 3, from a store without its embedding text and with the int8 scan;
// opened with the int8 scan, which reads the codes.
const WHOLE_BYTES = 4 + 4 * DIM;
const fillLean = (store) => {
  fill(store);
  store.addDocument(doc('tiny', 'river', [1000, 1e-44, -3e-44, 0]));
};
const EDITS_3 = [
  ['an int8 code of another sign', (s) => { s.sections[CODES].writeInt8(-s.sections[CODES].readInt8(3), 3); },
    /row 0's int8 codes and bounds do not hold for its embedding row/],
  ['an int8 code -128', (s) => { s.sections[CODES].writeInt8(-128, 32 + 1); },
    /row 1's int8 codes and bounds do not hold/],
  ['a code past the dimension', (s) => { s.sections[CODES].writeInt8(1, 64 + DIM); }, /row 2's int8 codes and bounds/],
  ['an error bound of 0', (s) => { s.sections[BOUNDS].writeFloatLE(0, 4 * 4); }, /row 0's int8 codes and bounds/],
  ['a norm bound NaN', (s) => { s.sections[BOUNDS].writeFloatLE(NaN, 4 * 8 + 4); }, /row 1's int8 codes and bounds/],
  ['a negative scale', (s) => { s.sections[BOUNDS].writeFloatLE(-1, 0); }, /row 0's int8 codes and bounds/],
  ['codes a row short', (s) => { s.sections[CODES] = s.sections[CODES].subarray(32); },
    /the int8 codes' lengths do not match the counts/],
  ['codes without their bounds', (s) => { s.sections[BOUNDS] = Buffer.alloc(0); },
    /the int8 codes' lengths do not match the counts/],
  // (Doubled, it would recover values half as large, which scale to the same row: a store that could be.)
  ['a scale factor tripled', (s) => { s.sections[FACTORS].writeDoubleLE(3 * s.sections[FACTORS].readDoubleLE(0), 0); },
    /original row 0's (scale factor is not that of its values|recovery codes are not those of its values)/],
  ['a scale factor one step off', (s) => {
    const f = s.sections[FACTORS];
    f.writeBigUInt64LE(f.readBigUInt64LE(8) + 1n, 8);
  }, /original row 1's /],
  ['a recovery code changed', (s) => { s.sections[ROW_CODES][1] ^= 1; }, /original row 1's /],
  ['recovery codes 3 in a row not kept whole', (s) => { s.sections[ROW_CODES][0] = 0xff; }, /original row 0's /],
  ['a factor on a row left unscaled', (s) => { s.sections[FACTORS].writeDoubleLE(2, 16); },
    /original row 2's record is not that of a row left unscaled/],
  ['a row kept whole beyond the documents', (s) => { s.sections[WHOLE].writeUInt32LE(4, 0); },
    /the original rows kept whole are not in slot order, each below the document count/],
  ['a row kept whole twice', (s) => { s.sections[WHOLE] = Buffer.concat([s.sections[WHOLE], s.sections[WHOLE]]); },
    /the original rows kept whole are not in slot order/],
  ['a value kept whole NaN', (s) => { s.sections[WHOLE].writeFloatLE(NaN, 4); }, /original row 3's values are not finite/],
  ['a value kept whole infinite', (s) => { s.sections[WHOLE].writeFloatLE(-Infinity, 8); }, /original row 3's values are not finite/],
  ['a value kept whole changed', (s) => { s.sections[WHOLE].writeFloatLE(1001, 4); },
    /original row 3's (values do not scale to its embedding row|scale factor is not that of its values)/],
  ['a row kept whole that its codes recover', (s) => {
    const w = Buffer.alloc(WHOLE_BYTES);
    [1, 2, 3, 4].forEach((v, j) => w.writeFloatLE(v, 4 + 4 * j));
    s.sections[WHOLE] = Buffer.concat([w, s.sections[WHOLE]]);
  }, /original row 0's row is kept whole though its codes recover it/],
  ['no rows kept whole', (s) => { s.sections[WHOLE] = Buffer.alloc(0); }, /original row 3's /],
  ['whole rows of a broken length', (s) => { s.sections[WHOLE] = s.sections[WHOLE].subarray(1); },
    /the original rows' lengths do not match the counts/],
  ['scale factors a row short', (s) => { s.sections[FACTORS] = s.sections[FACTORS].subarray(8); },
    /the original rows' lengths do not match the counts/],
  ['the text kept, by the flags, with original rows', (s) => { s.header.flags = 0; },
    /the original rows' lengths do not match the counts/],
  ['the text kept, by the flags, and no original rows', (s) => {
    s.header.flags = 0;
    for (const i of [FACTORS, ROW_CODES, WHOLE]) s.sections[i] = Buffer.alloc(0);
  }, /document 0's embedding in its metadata holds 0 values, not 4/],
  ['an unknown flag', (s) => { s.header.flags |= 2; }, /unknown header fields/],
  ['format 2 with thirteen sections', (s) => { s.header.version = 2; }, /unknown header fields/],
  ['format 3 with eight sections', (s) => { s.sections = s.sections.slice(0, 8); s.header.count = 8; }, /unknown header fields/],
  ['a document with the embedding text', (s, snap) => {
    // Document 2 ("zero") with its four values written into its emptied array.
    const m = metadataOf(snap, 2);
    const text = s.sections[BYTES].toString('latin1', m.start, m.start + m.length);
    const longer = text.replace('[]', '[0,0,0,0]');
    const bytes = s.sections[BYTES];
    s.sections[BYTES] = Buffer.concat([bytes.subarray(0, m.start), Buffer.from(longer, 'latin1'), bytes.subarray(m.start + m.length)]);
    s.sections[LENGTHS].writeUInt32LE(longer.length, 12 * 2 + 8);
    const sp = s.sections[SPANS];
    for (const k of [4, 12]) sp.writeUInt32LE(sp.readUInt32LE(32 + k) + 7, 32 + k);
  }, /document 2's embedding in its metadata holds 4 values, not 0/],
];

test('format 3 sections edited past their checksums are refused, naming what is wrong', async () => {
  const dir = tmpDir('hybridstore-snapshot-values-');
  try {
    const lean = saved(dir, fillLean, { embeddingText: false, scan: 'int8' });
    const snap = parse(lean);
    assert.equal(snap.header.version, 3);
    assert.equal(snap.sections[WHOLE].length, WHOLE_BYTES);
    assert.equal(snap.sections[WHOLE].readUInt32LE(0), 3);
    // Unedited, written back by the helper: the same store.
    const same = path.join(dir, 'same.snap');
    write(same, parse(lean));
    const original = VectorStore.open(lean, { scan: 'int8' });
    assert.deepEqual(VectorStore.open(same, { scan: 'int8' }).searchVector([1, 1, 1, 1], 4), original.searchVector([1, 1, 1, 1], 4));
    for (const [name, edit, message] of EDITS_3) {
      const copy = { raw: snap.raw, header: { ...snap.header }, sections: snap.sections.map((x) => Buffer.from(x)) };
      edit(copy, snap);
      const file = path.join(dir, 'edited.snap');
      write(file, copy);
      const refused = (e) => {
        assert.ok(e instanceof Error, name);
        assert.equal(e.code, 'HYBRIDSTORE_OPEN_FAILED', name);
        assert.match(e.message, new RegExp(`^Cannot open snapshot '${file}': the file is damaged \\(`), name);
        assert.match(e.message, message, name);
        return true;
      };
      assert.throws(() => VectorStore.open(file, { scan: 'int8' }), refused, name);
      assert.throws(() => VectorStore.open(file, { scan: 'int8', map: true, verify: true }), refused, name);
      await assert.rejects(VectorStore.openAsync(file, { scan: 'int8' }), refused, name);
    }
    // A float32 open does not use the codes, but still checks their checksum.
    const bytes = fs.readFileSync(lean);
    const codesAt = Number(bytes.readBigUInt64LE(HEADER + CODES * 32 + 8));
    bytes[codesAt] ^= 1;
    const flipped = path.join(dir, 'flipped.snap');
    fs.writeFileSync(flipped, bytes);
    assert.throws(() => VectorStore.open(flipped), /the checksum of its int8 codes does not match/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the edited files are refused by openAsync alike', async () => {
  const dir = tmpDir('hybridstore-snapshot-values-');
  try {
    const snap = parse(saved(dir, fill));
    snap.header.b = 7;
    const file = path.join(dir, 'b.snap');
    write(file, snap);
    await assert.rejects(VectorStore.openAsync(file), /its BM25 parameters \(k1 1\.2, b 7, delta 1\)/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('what every store may hold opens: zero rows, empty texts, an analyzer without stop words counted', () => {
  const dir = tmpDir('hybridstore-snapshot-values-');
  try {
    for (const options of [{}, { analyzer: 'english' }]) {
      const store = new VectorStore(3, options);
      store.addDocument(doc('z', '', [0, 0, 0]));
      store.addDocument(doc('tiny', 'the of and', [1e-20, 0, 0]));
      store.addDocument(doc('é', 'Ünïcode “quotes” 🙂 running', [3, -4, 1e-30], { nested: { a: [1, { b: null }] }, s: 'x\u0000y' }));
      store.finalize();
      store.upsert(doc('late', 'running dogs', [0.1, 0.2, 0.3]));
      store.setBM25Parameters(0, 1, 0);
      const file = path.join(dir, 'ok.snap');
      store.save(file);
      const opened = VectorStore.open(file);
      assert.deepEqual(opened.searchBM25('running dogs'), store.searchBM25('running dogs'));
      assert.deepEqual(opened.get('é'), store.get('é'));
      assert.deepEqual(opened.searchVector([1, 1, 1], 4, { embedding: false }), store.searchVector([1, 1, 1], 4, { embedding: false }));
    }
    // A loaded file's metadata keeps its raw text: blanks, escapes, brackets in strings, the embedding between others.
    const files = path.join(dir, 'files');
    fs.mkdirSync(files);
    fs.writeFileSync(path.join(files, 'a.json'), `[
      {"id": "x", "text": "river", "metadata": { "note" : "a ] b \\" [c", "\\u00e9": 1,
        "embedding" :  [ 1 , -2.5e-3 ,3E+0 ] , "tags": [[1], {"a": [2]}] }},
      {"id": "y", "text": "stone", "metadata": {"embedding":[0,0,1]}},
      {"id": "z", "text": "dark", "metadata": {"z": null, "embedding": [1,1,1]  }}]`);
    const loaded = new VectorStore(3, { log: false });
    assert.equal(loaded.loadDir(files).documents, 3);
    const file = path.join(dir, 'loaded.snap');
    loaded.save(file);
    const opened = VectorStore.open(file);
    for (const embedding of [true, false]) {
      assert.deepEqual(opened.searchVector([1, 0, 0], 3, { embedding }), loaded.searchVector([1, 0, 0], 3, { embedding }));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a row and a document that cross a block boundary are checked as the others', () => {
  const dir = tmpDir('hybridstore-snapshot-values-');
  try {
    const dim = 384;
    const store = new VectorStore(dim, { capacity: 4000 });
    const e = new Float32Array(dim);
    for (let i = 0; i < 3000; i++) {
      for (let j = 0; j < dim; j++) e[j] = Math.sin(i * 7 + j);
      store.addDocument({ id: `d${i}`, text: `river ${i}`, metadata: { embedding: e, g: i } });
    }
    store.finalize();
    const file = path.join(dir, 'big.snap');
    store.save(file);
    const snap = parse(file);
    // The row and the document whose bytes hold the first block's end.
    const row = Math.floor(BLOCK / (dim * 4));
    assert.ok((row + 1) * dim * 4 > BLOCK && snap.sections[EMBEDDINGS].length > BLOCK);
    let d = 0;
    while (metadataOf(snap, d).start + metadataOf(snap, d).length + 1 <= BLOCK) d++;
    const m = metadataOf(snap, d);
    assert.ok(m.start < BLOCK && m.start + m.length - 2 > BLOCK);
    const edits = [
      [(s) => s.sections[EMBEDDINGS].writeFloatLE(NaN, BLOCK + 8), new RegExp(`embedding row ${row} is not of unit length`)],
      [(s) => { s.sections[BYTES][m.start + m.length - 2] = 0x40; }, new RegExp(`document ${d}'s metadata is not JSON`)],
    ];
    for (const [edit, message] of edits) {
      const copy = { raw: snap.raw, header: { ...snap.header }, sections: snap.sections.map((x) => Buffer.from(x)) };
      edit(copy);
      const edited = path.join(dir, 'edited.snap');
      write(edited, copy);
      assert.throws(() => VectorStore.open(edited), message);
    }
    assert.equal(VectorStore.open(file).size(), 3000);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
