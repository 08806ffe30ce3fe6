'use strict';
// Smoke test of hybridstore/langchain through require(); prints one line. With @langchain/core
// installed: add, search, add, delete, search through the adapter. Without it: the main entry
// still loads, and the subpath throws an error naming the missing package.
const assert = require('node:assert/strict');
const { VectorStore } = require('hybridstore');

let core = true;
try {
  require.resolve('@langchain/core/vectorstores');
} catch {
  core = false;
}

if (!core) {
  assert.equal(typeof VectorStore, 'function');
  assert.throws(() => require('hybridstore/langchain'), (e) => e.code === 'HYBRIDSTORE_MISSING_PEER' && /needs the package @langchain\/core/.test(e.message));
  console.log('smoke (langchain, CommonJS, without @langchain/core): ok, the subpath names the missing package');
} else {
  const { Embeddings } = require('@langchain/core/embeddings');
  const { Document } = require('@langchain/core/documents');
  const { HybridStoreVectorStore } = require('hybridstore/langchain');
  // One dimension per word of a small vocabulary: deterministic, and near for shared words.
  const WORDS = ['cat', 'dog', 'sea', 'star', 'river', 'night'];
  class WordEmbeddings extends Embeddings {
    embed(text) {
      return WORDS.map((w) => (text.toLowerCase().includes(w) ? 1 : 0.01));
    }
    async embedDocuments(texts) {
      return texts.map((t) => this.embed(t));
    }
    async embedQuery(text) {
      return this.embed(text);
    }
  }
  (async () => {
    const store = await HybridStoreVectorStore.fromDocuments(
      [new Document({ id: 'cat', pageContent: 'The cat sleeps', metadata: { kind: 'animal' } }),
        new Document({ id: 'sea', pageContent: 'The sea at night', metadata: { kind: 'place' } })],
      new WordEmbeddings(),
    );
    assert.deepEqual((await store.similaritySearch('a cat', 1)).map((d) => d.id), ['cat']);
    await store.addDocuments([new Document({ id: 'dog', pageContent: 'A dog and a cat', metadata: { kind: 'animal' } })]);
    assert.deepEqual((await store.similaritySearch('dog', 1, { kind: 'animal' })).map((d) => d.id), ['dog']);
    await store.delete({ ids: ['cat'] });
    assert.deepEqual((await store.asRetriever({ mode: 'keyword', k: 5 }).invoke('cat')).map((d) => d.id), ['dog']);
    assert.deepEqual((await store.asRetriever({ mode: 'hybrid', k: 5 }).invoke('sea')).map((d) => d.id)[0], 'sea');
    console.log('smoke (langchain, CommonJS): ok');
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
