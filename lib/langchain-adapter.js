'use strict';
// The LangChain.js adapter, made from the @langchain/core classes that its entry loaded
// (langchain.js through require, langchain.mjs through import), so that it extends the very
// classes the application uses and instanceof checks hold on either side.
const { randomUUID } = require('crypto');
const { VectorStore: NativeStore } = require('./index.js');

const PEER = '@langchain/core';
const MODES = ['hybrid', 'vector', 'keyword'];

// The error for an application that imports the adapter without the peer installed.
function missingPeer(cause) {
  const error = new Error(
    `hybridstore/langchain needs the package ${PEER}, which is not installed: run \`npm install ${PEER}\` ` +
      "in the application (the main entry, require('hybridstore'), works without it).",
    { cause },
  );
  return coded(error, 'HYBRIDSTORE_MISSING_PEER');
}

// The adapter's own errors carry codes as the store's do.
function coded(error, code) {
  error.code = code;
  return error;
}

function isMissing(error) {
  return (
    error != null &&
    (error.code === 'MODULE_NOT_FOUND' || error.code === 'ERR_MODULE_NOT_FOUND') &&
    String(error.message).includes(PEER)
  );
}

function createAdapter({ VectorStore, Document, BaseRetriever }) {
  // A filter function runs in JavaScript over every ranked document; an object filter is the
  // store's own (`{ field: value }`, `$eq` ... `$nin`, `$and`, `$or`).
  function split(filter) {
    if (filter === undefined || filter === null) return { native: undefined, test: null };
    if (typeof filter === 'function') return { native: undefined, test: filter };
    return { native: filter, test: null };
  }

  class HybridStoreVectorStore extends VectorStore {
    static lc_name() {
      return 'HybridStoreVectorStore';
    }

    // args.store: a hybridstore VectorStore to work on; otherwise one is made with
    // args.dimension, or with the length of the first vectors added, and args.storeOptions.
    constructor(embeddings, args = {}) {
      super(embeddings, args);
      this.storeOptions = args.storeOptions;
      this.store = args.store ?? (args.dimension !== undefined ? new NativeStore(args.dimension, args.storeOptions) : null);
    }

    _vectorstoreType() {
      return 'hybridstore';
    }

    async addVectors(vectors, documents, options = {}) {
      if (!Array.isArray(vectors) || !Array.isArray(documents) || vectors.length !== documents.length) {
        const message = `addVectors: vectors and documents must be arrays of one length, got ${vectors?.length} and ${documents?.length}`;
        throw coded(new TypeError(message), 'ERR_INVALID_ARG_TYPE');
      }
      const ids = options.ids ?? documents.map((d) => d.id ?? randomUUID());
      if (!Array.isArray(ids) || ids.length !== documents.length) {
        throw coded(new TypeError(`addVectors: options.ids must be an array of ${documents.length} ids`), 'ERR_INVALID_ARG_TYPE');
      }
      if (documents.length === 0) return [];
      const batch = documents.map((d, i) => {
        const metadata = d.metadata ?? {};
        if (Object.prototype.hasOwnProperty.call(metadata, 'embedding')) {
          throw coded(
            new Error(`addVectors: documents[${i}].metadata has a property "embedding", which the store keeps the vector in`),
            'ERR_INVALID_ARG_VALUE',
          );
        }
        return { id: String(ids[i]), text: d.pageContent, metadata: { ...metadata, embedding: vectors[i] } };
      });
      if (this.store === null) this.store = new NativeStore(vectors[0].length, this.storeOptions);
      this.store.upsert(batch);
      // An open store answers no search: from here on it lives, and upserts go on.
      if (!this.store.isFinalized()) this.store.finalize();
      return batch.map((d) => d.id);
    }

    async addDocuments(documents, options = {}) {
      const vectors = await this.embeddings.embedDocuments(documents.map((d) => d.pageContent));
      return this.addVectors(vectors, documents, options);
    }

    // delete({ ids }) removes those ids; delete({ filter }) every document the store's filter selects.
    async delete(params = {}) {
      const hasIds = params?.ids !== undefined;
      const hasFilter = params?.filter !== undefined;
      if (hasIds === hasFilter || (hasIds && !Array.isArray(params.ids))) {
        const message = 'delete: pass { ids: [...] }, the ids to remove, or { filter }, the store filter of the documents to remove';
        throw coded(new TypeError(message), 'ERR_INVALID_ARG_TYPE');
      }
      if (hasFilter && typeof params.filter === 'function') {
        const message = 'delete: a filter function cannot delete; pass the store\'s filter object ({ field: value }, $in, ...)';
        throw coded(new TypeError(message), 'ERR_INVALID_ARG_TYPE');
      }
      if (this.store === null) return;
      if (hasFilter) this.store.remove({ filter: params.filter });
      else if (params.ids.length > 0) this.store.remove(params.ids.map(String));
    }

    async similaritySearchVectorWithScore(query, k, filter) {
      const { native, test } = split(filter);
      return this.#ranked(test, k, (n) =>
        this.#call('searchVector', Float32Array.from(query), n, native === undefined ? undefined : { filter: native }),
      );
    }

    // BM25+ over the query's terms, best first, with their keyword scores.
    async keywordSearchWithScore(query, k = 4, filter) {
      const { native, test } = split(filter);
      return this.#ranked(test, k, (n) => this.#call('searchBM25', query, n, native === undefined ? {} : { filter: native }));
    }

    // The vector ranking of the query's embedding and the keyword ranking of its text, fused (by
    // weighted reciprocal rank unless `fusion` says otherwise); scores are fused scores, not similarities.
    async hybridSearchWithScore(query, k = 4, filter, { vectorWeight = 0.5, keywordWeight = 0.5, candidates, fusion, minScore } = {}) {
      const { native, test } = split(filter);
      if (this.store === null || this.store.size() === 0) return [];
      const vector = Float32Array.from(await this.embeddings.embedQuery(query));
      return this.#ranked(test, k, (n) => {
        const options = {};
        if (native !== undefined) options.filter = native;
        if (candidates !== undefined) options.candidates = Math.max(candidates, n);
        if (fusion !== undefined) options.fusion = fusion;
        if (minScore !== undefined) options.minScore = minScore;
        return this.#call('searchHybrid', vector, query, n, vectorWeight, keywordWeight, options);
      });
    }

    // Maximal marginal relevance over the store's exact ranking: k picks among the query's first
    // max(k, fetchK) documents, each maximising lambda * cosine to the query - (1 - lambda) * its
    // largest cosine to the picks before it. asRetriever({ searchType: 'mmr', searchKwargs }) calls it.
    async maxMarginalRelevanceSearch(query, options = {}) {
      const { k = 4, fetchK = 20, lambda = 0.5, filter } = options ?? {};
      const { native, test } = split(filter);
      if (test !== null) {
        // The pool is the store's own first fetchK: a function cannot narrow it before the picks.
        throw coded(new TypeError('maxMarginalRelevanceSearch: filter must be a metadata filter object, not a function'), 'ERR_INVALID_ARG_TYPE');
      }
      if (this.store === null || this.store.size() === 0) return [];
      const vector = Float32Array.from(await this.embeddings.embedQuery(query));
      const searchOptions = { mmr: { lambda, candidates: fetchK } };
      if (native !== undefined) searchOptions.filter = native;
      const results = await this.#call('searchVector', vector, k, searchOptions);
      return results.map((r) => this.#document(r));
    }

    // asRetriever({ mode: 'hybrid' | 'vector' | 'keyword', ... }) gives a HybridStoreRetriever;
    // every other call LangChain's own similarity retriever.
    asRetriever(kOrFields, ...rest) {
      if (kOrFields !== null && typeof kOrFields === 'object' && 'mode' in kOrFields) {
        return new HybridStoreRetriever({ ...kOrFields, vectorStore: this });
      }
      return super.asRetriever(kOrFields, ...rest);
    }

    static async fromTexts(texts, metadatas, embeddings, dbConfig = {}) {
      const docs = texts.map(
        (text, i) => new Document({ pageContent: text, metadata: (Array.isArray(metadatas) ? metadatas[i] : metadatas) ?? {} }),
      );
      return this.fromDocuments(docs, embeddings, dbConfig);
    }

    static async fromDocuments(docs, embeddings, dbConfig = {}) {
      const store = new this(embeddings, dbConfig);
      await store.addDocuments(docs, dbConfig.ids ? { ids: dbConfig.ids } : {});
      return store;
    }

    // The Promise form of a search where the store has one, so that the event loop runs meanwhile.
    #call(method, ...args) {
      const async = this.store[`${method}Async`];
      return typeof async === 'function' ? async.apply(this.store, args) : this.store[method](...args);
    }

    async #ranked(test, k, search) {
      if (this.store === null || k <= 0 || this.store.size() === 0) return [];
      // A filter function sees every ranked document, best first, until k pass.
      const results = await search(test === null ? k : this.store.size());
      const out = [];
      for (const r of results) {
        const pair = [this.#document(r), r.score];
        if (test !== null && !test(pair[0])) continue;
        out.push(pair);
        if (out.length === k) break;
      }
      return out;
    }

    #document(result) {
      const metadata = JSON.parse(result.metadata_json);
      delete metadata.embedding;
      return new Document({ pageContent: result.text, metadata, id: result.id });
    }
  }

  class HybridStoreRetriever extends BaseRetriever {
    static lc_name() {
      return 'HybridStoreRetriever';
    }

    get lc_namespace() {
      return ['hybridstore', 'retrievers'];
    }

    constructor(fields) {
      super(fields);
      if (!(fields?.vectorStore instanceof HybridStoreVectorStore)) {
        throw coded(new TypeError('HybridStoreRetriever: fields.vectorStore must be a HybridStoreVectorStore'), 'ERR_INVALID_ARG_TYPE');
      }
      const mode = fields.mode ?? 'hybrid';
      if (!MODES.includes(mode)) {
        const message = `HybridStoreRetriever: mode must be one of ${MODES.join(', ')}, got ${String(mode)}`;
        throw coded(new TypeError(message), 'ERR_INVALID_ARG_VALUE');
      }
      this.vectorStore = fields.vectorStore;
      this.mode = mode;
      this.k = fields.k ?? 4;
      this.filter = fields.filter;
      this.vectorWeight = fields.vectorWeight ?? 0.5;
      this.keywordWeight = fields.keywordWeight ?? 0.5;
      this.candidates = fields.candidates;
      this.fusion = fields.fusion;
      this.minScore = fields.minScore;
    }

    async _getRelevantDocuments(query) {
      const store = this.vectorStore;
      let pairs;
      if (this.mode === 'keyword') {
        pairs = await store.keywordSearchWithScore(query, this.k, this.filter);
      } else if (this.mode === 'vector') {
        pairs = await store.similaritySearchVectorWithScore(await store.embeddings.embedQuery(query), this.k, this.filter);
      } else {
        pairs = await store.hybridSearchWithScore(query, this.k, this.filter, this);
      }
      return pairs.map(([document]) => document);
    }
  }

  return { HybridStoreVectorStore, HybridStoreRetriever };
}

module.exports = { createAdapter, missingPeer, isMissing, PEER };
