// Typings of hybridstore/langchain (needs @langchain/core).
import { VectorStore as LangChainVectorStore } from '@langchain/core/vectorstores';
import type { MaxMarginalRelevanceSearchOptions, VectorStoreRetriever, VectorStoreRetrieverInput } from '@langchain/core/vectorstores';
import { BaseRetriever, type BaseRetrieverInput } from '@langchain/core/retrievers';
import type { DocumentInterface } from '@langchain/core/documents';
import type { EmbeddingsInterface } from '@langchain/core/embeddings';
import type { Callbacks } from '@langchain/core/callbacks/manager';
import type { Filter, Fusion, MinScores, VectorStore, VectorStoreOptions } from './index.js';

/** A store filter object, or a function run in JavaScript over the ranked documents. */
export type HybridStoreFilter = Filter | ((document: DocumentInterface) => boolean);

export interface HybridStoreArgs {
  /** The hybridstore store to work on; otherwise one is made on the first add (or with `dimension`). */
  store?: VectorStore;
  /** The embedding length, to make the store at once. */
  dimension?: number;
  /** Options of the store made here. */
  storeOptions?: VectorStoreOptions;
  /** fromTexts / fromDocuments: the ids of the documents. */
  ids?: string[];
}

export interface HybridSearchWeights {
  vectorWeight?: number;
  keywordWeight?: number;
  /** How many of each ranking are fused (default k). */
  candidates?: number;
  /** The store's fusion choice (default: reciprocal rank, rank constant 60). */
  fusion?: Fusion;
  /** Only results scoring at least this (fused), or the bounds of each side and of the fused scores. */
  minScore?: number | MinScores;
}

export type RetrieverMode = 'hybrid' | 'vector' | 'keyword';

export interface HybridStoreRetrieverInput extends BaseRetrieverInput, HybridSearchWeights {
  vectorStore: HybridStoreVectorStore;
  /** 'hybrid' (default): the query's embedding and its text; 'vector'; 'keyword' (BM25+). */
  mode?: RetrieverMode;
  /** Documents returned (default 4). */
  k?: number;
  filter?: HybridStoreFilter;
}

/** A LangChain vector store over a hybridstore store; documents keep their ids, and re-adding an id replaces it. */
export declare class HybridStoreVectorStore extends LangChainVectorStore {
  FilterType: HybridStoreFilter;
  /** The hybridstore store (null until the first add when no store or dimension was given). */
  store: VectorStore | null;
  storeOptions?: VectorStoreOptions;
  constructor(embeddings: EmbeddingsInterface, args?: HybridStoreArgs);
  _vectorstoreType(): string;
  /** Upserts the documents under options.ids, else their own ids, else new UUIDs; resolves to the ids. */
  addVectors(vectors: number[][], documents: DocumentInterface[], options?: { ids?: string[] }): Promise<string[]>;
  addDocuments(documents: DocumentInterface[], options?: { ids?: string[] }): Promise<string[]>;
  /** Removes the ids, or every document the store's filter object selects (a function filter is refused). */
  delete(params: { ids: string[] } | { filter: Filter }): Promise<void>;
  /** Cosine similarity, best first. */
  similaritySearchVectorWithScore(query: number[], k: number, filter?: HybridStoreFilter): Promise<[DocumentInterface, number][]>;
  /** BM25+ over the query's terms, best first. */
  keywordSearchWithScore(query: string, k?: number, filter?: HybridStoreFilter): Promise<[DocumentInterface, number][]>;
  /** The query's embedding and text, fused by weighted reciprocal rank (scores are fused ranks). */
  hybridSearchWithScore(query: string, k?: number, filter?: HybridStoreFilter, weights?: HybridSearchWeights): Promise<[DocumentInterface, number][]>;
  /**
   * Maximal marginal relevance: k (default 4) picks among the query's first max(k, fetchK) (default 20)
   * documents, each maximising lambda (default 0.5) * its cosine to the query - (1 - lambda) * its largest
   * cosine to the picks before it. The filter must be an object (a function cannot narrow the pool).
   */
  maxMarginalRelevanceSearch(query: string, options: MaxMarginalRelevanceSearchOptions<this['FilterType']>,
    callbacks?: Callbacks): Promise<DocumentInterface[]>;
  asRetriever(fields: Omit<HybridStoreRetrieverInput, 'vectorStore'> & { mode: RetrieverMode }): HybridStoreRetriever;
  asRetriever(kOrFields?: number | Partial<VectorStoreRetrieverInput<this>>, filter?: HybridStoreFilter, callbacks?: Callbacks,
    tags?: string[], metadata?: Record<string, unknown>, verbose?: boolean): VectorStoreRetriever<this>;
  static fromTexts(texts: string[], metadatas: object[] | object, embeddings: EmbeddingsInterface, dbConfig?: HybridStoreArgs): Promise<HybridStoreVectorStore>;
  static fromDocuments(docs: DocumentInterface[], embeddings: EmbeddingsInterface, dbConfig?: HybridStoreArgs): Promise<HybridStoreVectorStore>;
}

/** A retriever over a HybridStoreVectorStore: hybrid, vector or keyword ranking. */
export declare class HybridStoreRetriever extends BaseRetriever {
  lc_namespace: string[];
  vectorStore: HybridStoreVectorStore;
  mode: RetrieverMode;
  k: number;
  filter?: HybridStoreFilter;
  vectorWeight: number;
  keywordWeight: number;
  candidates?: number;
  fusion?: Fusion;
  minScore?: number | MinScores;
  constructor(fields: HybridStoreRetrieverInput);
  _getRelevantDocuments(query: string): Promise<DocumentInterface[]>;
}
