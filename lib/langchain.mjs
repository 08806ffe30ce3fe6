// hybridstore/langchain through import: the adapter over the ES modules of @langchain/core,
// the ones the application imports too.
import adapter from './langchain-adapter.js';

let core;
try {
  core = await Promise.all([
    import('@langchain/core/vectorstores'),
    import('@langchain/core/documents'),
    import('@langchain/core/retrievers'),
  ]);
} catch (e) {
  throw adapter.isMissing(e) ? adapter.missingPeer(e) : e;
}
const [{ VectorStore }, { Document }, { BaseRetriever }] = core;

export const { HybridStoreVectorStore, HybridStoreRetriever } = adapter.createAdapter({ VectorStore, Document, BaseRetriever });
