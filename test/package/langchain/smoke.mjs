// Smoke test of hybridstore/langchain through import; prints one line. Without @langchain/core
// installed, the main entry still loads and the subpath rejects with an error naming the package.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { VectorStore } from 'hybridstore';

let core = true;
try {
  createRequire(import.meta.url).resolve('@langchain/core/vectorstores');
} catch {
  core = false;
}

if (!core) {
  assert.equal(typeof VectorStore, 'function');
  await assert.rejects(import('hybridstore/langchain'), (e) => e.code === 'HYBRIDSTORE_MISSING_PEER' && /needs the package @langchain\/core/.test(e.message));
  console.log('smoke (langchain, ES module, without @langchain/core): ok, the subpath names the missing package');
} else {
  const { HybridStoreVectorStore, HybridStoreRetriever } = await import('hybridstore/langchain');
  const { FakeEmbeddings } = await import('@langchain/core/utils/testing');
  const { BaseRetriever } = await import('@langchain/core/retrievers');
  const store = await HybridStoreVectorStore.fromTexts(['red apples', 'green pears', 'blue sky'], [{ n: 1 }, { n: 2 }, { n: 3 }], new FakeEmbeddings(), { ids: ['a', 'p', 's'] });
  const retriever = new HybridStoreRetriever({ vectorStore: store, mode: 'keyword', k: 2 });
  assert.ok(retriever instanceof BaseRetriever);
  assert.deepEqual((await retriever.invoke('pears')).map((d) => d.id), ['p']);
  await store.delete({ ids: ['p'] });
  assert.deepEqual((await retriever.invoke('pears')).map((d) => d.id), []);
  assert.equal((await store.similaritySearch('sky', 5, { n: { $gte: 2 } })).length, 1);
  console.log('smoke (langchain, ES module): ok');
}
