// Smoke test of an installed package through import: named, default and shared with require().
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import hybridstore, { VectorStore } from 'hybridstore';

assert.equal(hybridstore.VectorStore, VectorStore);
assert.equal(createRequire(import.meta.url)('hybridstore').VectorStore, VectorStore);
const store = new VectorStore(2);
store.addDocument({ id: 'a', text: 'alpha beta', metadata: { embedding: [1, 0] } });
store.addDocument({ id: 'b', text: 'beta gamma', metadata: { embedding: [0, 1] } });
store.finalize();
assert.deepEqual(store.searchVector(new Float32Array([0.1, 1]), 1).map((r) => r.id), ['b']);
assert.deepEqual(store.searchBM25('alpha').map((r) => r.id), ['a']);
console.log('smoke (ES module): ok');
