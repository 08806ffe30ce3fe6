// Compiled by tsc --strict (module nodenext) as a CommonJS module, then run.
import { VectorStore, type SearchResult } from 'hybridstore';
import hybridstore = require('hybridstore');

const store = new VectorStore(2);
store.addDocument({ id: 'a', text: 'typed words', metadata: { embedding: [1, 0] } });
store.finalize();
const hits: SearchResult[] = store.searchBM25(['typed'], 1);
if (hits[0]?.id !== 'a' || hybridstore.VectorStore !== VectorStore) throw new Error('unexpected result');
console.log('smoke (TypeScript, CommonJS): ok');
