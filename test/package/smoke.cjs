'use strict';
// Smoke test of an installed package through require(); prints one line.
const assert = require('node:assert/strict');
const hybridstore = require('hybridstore');
const { VectorStore } = require('hybridstore');

assert.equal(hybridstore.VectorStore, VectorStore);
const store = new VectorStore(3);
store.addDocument({ id: 'cat', text: 'The cat sat on the mat.', metadata: { embedding: [0.1, 0.9, 0.2] } });
store.addDocument({ id: 'dog', text: 'Dogs chase cats.', metadata: { embedding: [0.8, 0.1, 0.3] } });
store.finalize();
const query = new Float32Array([0.2, 0.8, 0.1]);
assert.deepEqual(store.searchVector(query, 2).map((r) => r.id), ['cat', 'dog']);
assert.deepEqual(store.searchBM25('the mat', 5).map((r) => r.id), ['cat']);
assert.equal(store.searchHybrid(query, 'dogs', 2, 0.5, 0.5).length, 2);

// Long enough for the vector kernels' wide loops and their tails, checked against a plain loop.
const dimension = 389;
const rows = Array.from({ length: 64 }, (_, i) => Array.from({ length: dimension }, (_, j) => Math.sin(i * 7.3 + j * 0.61)));
const wide = new VectorStore(dimension);
rows.forEach((embedding, i) => wide.addDocument({ id: `d${i}`, text: `row ${i}`, metadata: { embedding } }));
wide.finalize();
const q = Float32Array.from({ length: dimension }, (_, j) => Math.cos(j * 0.37));
const norm = (v) => Math.hypot(...v);
const expected = rows.map((r, i) => ({ id: `d${i}`, score: r.reduce((s, x, j) => s + x * q[j], 0) / norm(r) / norm(q) }))
  .sort((a, b) => b.score - a.score).slice(0, 5);
const got = wide.searchVector(q, 5);
assert.deepEqual(got.map((r) => r.id), expected.map((r) => r.id));
got.forEach((r, i) => assert.ok(Math.abs(r.score - expected[i].score) < 1e-4, `${r.score} vs ${expected[i].score}`));
// The analyzer's libraries are in the binary: stemming and Unicode folding.
const analysed = new VectorStore(1, { analyzer: 'english' });
analysed.addDocument({ id: 'boom', text: 'Sonic-booms over the CAFÉ', metadata: { embedding: [1] } });
analysed.finalize();
assert.deepEqual(analysed.searchBM25('sonic boom cafe').map((r) => r.id), ['boom']);
console.log(`smoke (CommonJS): ok, ${require('hybridstore/package.json').version}`);
