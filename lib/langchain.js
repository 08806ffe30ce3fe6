'use strict';
// hybridstore/langchain through require(): the adapter over this @langchain/core.
const { createAdapter, missingPeer, isMissing } = require('./langchain-adapter.js');

function load(name) {
  try {
    return require(name);
  } catch (e) {
    throw isMissing(e) ? missingPeer(e) : e;
  }
}

module.exports = createAdapter({
  VectorStore: load('@langchain/core/vectorstores').VectorStore,
  Document: load('@langchain/core/documents').Document,
  BaseRetriever: load('@langchain/core/retrievers').BaseRetriever,
});
