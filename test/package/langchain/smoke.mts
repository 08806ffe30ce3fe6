// Compiled by tsc --strict (module nodenext) as an ES module, then run (with @langchain/core).
import { HybridStoreVectorStore, HybridStoreRetriever, type HybridStoreFilter } from 'hybridstore/langchain';
import { VectorStore } from 'hybridstore';
import { FakeEmbeddings } from '@langchain/core/utils/testing';
import type { DocumentInterface } from '@langchain/core/documents';

const filter: HybridStoreFilter = { n: { $lt: 3 } };
const store = await HybridStoreVectorStore.fromTexts(['one fish', 'two fish', 'red fish'], [{ n: 1 }, { n: 2 }, { n: 3 }],
  new FakeEmbeddings(), { storeOptions: { threads: 1 } });
const native: VectorStore | null = store.store;
const retriever: HybridStoreRetriever = store.asRetriever({ mode: 'hybrid', k: 3, filter });
const docs: DocumentInterface[] = await retriever.invoke('fish');
const scored: [DocumentInterface, number][] = await store.keywordSearchWithScore('red', 1);
if (docs.length !== 2 || scored[0]?.[0].pageContent !== 'red fish' || native === null) throw new Error('unexpected result');
console.log('smoke (langchain, TypeScript, ES module): ok');
