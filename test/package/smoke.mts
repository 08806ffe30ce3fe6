// Compiled by tsc --strict (module nodenext) as an ES module, then run.
import hybridstore, { VectorStore, type HybridStoreError, type OpenOptions, type SearchResult, type StoreStats } from 'hybridstore';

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
const upserted: { added: number; replaced: number } = store.upsert([{ id: 'b', text: 'more', metadata: { embedding: [0, 1] } }]);
const removed: number = store.remove(['a']);
const kept = store.get('b');
if (upserted.added !== 1 || removed !== 1 || kept?.text !== 'more' || store.has('a')) throw new Error('unexpected living store');
// open takes the constructor's options; errors carry a code.
const openOptions: OpenOptions = { scan: 'int8', filterMemory: 0, log: false, threads: 1 };
try {
  VectorStore.open('/nonexistent/smoke.snap', openOptions);
  throw new Error('opened a missing snapshot');
} catch (e) {
  if ((e as HybridStoreError).code !== 'HYBRIDSTORE_OPEN_FAILED') throw e;
}
console.log('smoke (TypeScript, ES module): ok');
