// Compiled by tsc --strict (module nodenext) as an ES module, then run.
import hybridstore, { VectorStore, type SearchResult, type StoreStats } from 'hybridstore';

const store: VectorStore = new hybridstore.VectorStore(2);
store.addDocument({ id: 'a', text: 'typed words', metadata: { embedding: [1, 0], page: 3 } });
store.finalize();
const hits: SearchResult[] = store.search(new Float32Array([1, 0]), 1, 'words');
const german = new VectorStore(1, { analyzer: { language: 'german', stopWords: ['der'], removeDiacritics: false } });
german.addDocument({ id: 'h', text: 'Die Häuser', metadata: { embedding: [1] } });
german.finalize();
if (german.searchBM25('Haus')[0]?.id !== 'h') throw new Error('unexpected analysis');
if (hits.length !== 1 || hits[0].id !== 'a' || !(store instanceof VectorStore)) throw new Error('unexpected result');
const later: SearchResult[] = await store.searchBM25Async('typed words', { terms: true });
const stats: StoreStats = store.stats();
const batch: SearchResult[][] = await store.searchVectorBatchAsync([new Float32Array([0, 1])], 1);
if (later[0]?.terms?.join() !== 'typed,words' || store.dimension !== 2 || stats.documents !== 1 || batch[0].length !== 1) {
  throw new Error('unexpected result');
}
console.log('smoke (TypeScript, ES module): ok');
