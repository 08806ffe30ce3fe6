/** One search hit. */
export interface SearchResult {
  /** Inner product (vector search), BM25+ score (keyword search) or fused rank score (hybrid search). */
  score: number;
  id: string;
  /** The document's "text" (or "content") field. */
  text: string;
  /** The raw JSON text of the document's "metadata" object, embedding included. */
  metadata_json: string;
}

/** A document as addDocument takes it. Only `embedding` must be present in `metadata`. */
export interface Document {
  id: string;
  text: string;
  metadata: { embedding: number[] | Float32Array; [key: string]: unknown };
}

/** A query vector, read as float32 values; at least `dimension` of them, of which only the first `dimension` count. */
export type QueryVector = Float32Array | Float64Array | number[];

/** One line a load wrote to the standard error stream, with the file it concerns ("" if none). */
export interface LoadError {
  path: string;
  message: string;
}

/** What a load did: the *.json files seen, the documents added, and every line it reported. */
export interface LoadReport {
  files: number;
  documents: number;
  errors: LoadError[];
}

export interface LoadProgress {
  files: number;
  filesDone: number;
  documents: number;
}

export interface LoadOptions {
  /** 'adaptive' (default, as loadDir) or 'mmap' (as loadDirMMap). */
  mode?: 'adaptive' | 'mmap';
  /** Called on the JavaScript thread as the load advances; last with filesDone === files. */
  onProgress?: (progress: LoadProgress) => void;
}

/** A value a metadata property is compared with. */
export type FilterScalar = string | number | boolean;

/**
 * Conditions on one top-level metadata property; several operators mean all of them.
 * A document lacking the property (or holding null, an array or an object there) never matches
 * `$eq`, `$in` or a range, and always matches `$ne` and `$nin`. Ranges compare numbers with numbers
 * and strings with strings (by UTF-8 bytes, so ISO dates compare as dates); nothing else.
 */
export interface FieldCondition {
  $eq?: FilterScalar;
  $ne?: FilterScalar;
  $in?: FilterScalar[];
  $nin?: FilterScalar[];
  $gt?: number | string;
  $gte?: number | string;
  $lt?: number | string;
  $lte?: number | string;
}

/**
 * A metadata filter: `{ field: value }` is equality, `{ field: { $op: operand } }` a condition, several
 * fields in one object must all hold; `$and` / `$or` combine filters. An unknown operator or an operand of
 * the wrong type throws an Error naming it.
 */
export type Filter = {
  $and?: Filter[];
  $or?: Filter[];
} & {
  [field: string]: FilterScalar | FieldCondition | Filter[] | undefined;
};

export interface VectorSearchOptions {
  /** Scale the query to unit length first (default true). */
  normalize?: boolean;
  /** Only documents whose metadata passes; the results are the k best among them. */
  filter?: Filter;
}

export interface KeywordSearchOptions {
  filter?: Filter;
}

export interface HybridSearchOptions {
  filter?: Filter;
  /** How many of each ranking are fused (default k, at least k). */
  candidates?: number;
}

export interface SearchOptions extends VectorSearchOptions, HybridSearchOptions {}

/** What upsert did: documents stored, and stored documents they replaced. */
export interface UpsertResult {
  added: number;
  replaced: number;
}

/** A stored document as get returns it. */
export interface StoredDocument {
  id: string;
  text: string;
  /** The raw JSON text of its metadata object, embedding included. */
  metadata_json: string;
}

/** Options of VectorStore.open and openAsync. */
export interface OpenOptions {
  /** The most documents the opened store accepts (default: the saved store's); at least the documents saved. */
  capacity?: number;
  /** How many threads the opened store may use (default: every hardware thread). */
  threads?: number;
}

/** Options of the VectorStore constructor. */
export interface VectorStoreOptions {
  /** The most documents the store accepts; adding more throws "Document add error: Store capacity exceeded". */
  capacity?: number;
  /** How many threads loads, finalize and searches may use; 1 runs everything on the calling thread. */
  threads?: number;
}

/**
 * An in-memory store of documents with embeddings. Add documents (or load a directory),
 * then finalize; searches answer only on a finalized store and return [] before. Documents
 * come and go at any time with upsert and remove; every search then answers as a store
 * freshly built from the stored documents, in the order they were stored, would.
 */
export class VectorStore {
  /**
   * @param dimension the length of every embedding (an unsigned 32-bit number).
   * @param options.capacity the most documents the store accepts, 1 to 4294967295 (default 1,000,000);
   *   memory grows with the documents actually added, not with the capacity.
   * @param options.threads how many threads loads and searches may use, 1 to 1024 (default: every hardware thread).
   * @throws TypeError when options is not an object or an option is not a number; RangeError when an option is
   *   not a whole number in its range.
   */
  constructor(dimension: number, options?: VectorStoreOptions);

  /** Loads every *.json file of a directory and finalizes (files below 5 MiB read by the parser threads). */
  loadDir(path: string): LoadReport;
  /** As loadDir, every file read by the parser threads (read, not mapped: a file shortened meanwhile is safe). */
  loadDirMMap(path: string): LoadReport;
  /** Same as loadDir. */
  loadDirAdaptive(path: string): LoadReport;
  /**
   * Loads on threads of its own, the event loop running meanwhile. While it runs, addDocument, finalize and
   * the other loaders throw; searches return []. Rejects where loadDir would throw.
   */
  loadDirAsync(path: string, options?: LoadOptions): Promise<LoadReport>;

  /** Adds one document; throws on a malformed document or a finalized store. */
  addDocument(document: Document): void;

  /** Hybrid search with equal weights when `text` is a non-empty string, otherwise searchVector. */
  search(query: QueryVector, k: number, text?: string | boolean, options?: SearchOptions): SearchResult[];
  search(query: QueryVector, k: number, options: SearchOptions): SearchResult[];
  /** The k documents with the largest inner product; the query is scaled to unit length unless normalize is false. */
  searchVector(query: QueryVector, k: number, options?: VectorSearchOptions | boolean): SearchResult[];
  /**
   * Many vector queries in one scan: an array of queries (each as searchVector takes it) or one Float32Array
   * of m x dimension values. Returns m result lists, each exactly what searchVector(query, k, options) returns.
   */
  searchVectorBatch(queries: QueryVector[] | Float32Array, k: number, options?: VectorSearchOptions): SearchResult[][];
  /** BM25+ keyword search over a query text or a list of terms; every match, or only the k best. */
  searchBM25(query: string | string[], k?: number, options?: KeywordSearchOptions): SearchResult[];
  searchBM25(query: string | string[], options: KeywordSearchOptions): SearchResult[];
  /** Weighted reciprocal rank fusion of the vector and keyword rankings (weights default to 0.5). */
  searchHybrid(query: QueryVector, text: string, k: number, vectorWeight?: number, keywordWeight?: number,
    options?: HybridSearchOptions): SearchResult[];
  searchHybrid(query: QueryVector, text: string, k: number, vectorWeight: number, options: HybridSearchOptions): SearchResult[];
  searchHybrid(query: QueryVector, text: string, k: number, options: HybridSearchOptions): SearchResult[];

  /** Same as finalize. */
  normalize(): void;
  /** Scales every embedding to unit length; addDocument and loads then refuse, upsert still adds. */
  finalize(): void;
  isFinalized(): boolean;
  /** Number of stored documents. */
  size(): number;
  /** BM25+ parameters; delta is 1.0 when omitted. Defaults: 1.2, 0.75, 1.0. */
  setBM25Parameters(k1: number, b: number, delta?: number): void;

  /**
   * Stores documents on an open or a finalized store, first removing every stored document with the same id;
   * on a finalized store each embedding is scaled to unit length as finalize scales it, and the documents are
   * searchable when the call returns. Documents are read by addDocument's rules and messages; an array is
   * all-or-nothing, and a bad document in it adds none of them and is named by its index ("documents[2]: ...").
   * Throws "A load is in progress on this store" while a load or a save runs.
   */
  upsert(documents: Document | Document[]): UpsertResult;
  /** Removes every stored document with the id (or any of the ids); returns how many were removed. */
  remove(ids: string | string[]): number;
  /** The first stored document with the id, or null. */
  get(id: string): StoredDocument | null;
  /** Whether a document with the id is stored. */
  has(id: string): boolean;

  /**
   * Writes a snapshot of the finalized store to path: to a temporary file beside it, flushed to the disk and
   * renamed over path, so that path never holds a partial snapshot. Throws an Error naming the path and what failed.
   */
  save(path: string): void;
  /** As save, on a thread of its own; until it settles, upsert, remove, addDocument and the loads throw. */
  saveAsync(path: string): Promise<void>;
  /**
   * A finalized, living store read from a snapshot, answering every search as the saved store did. A truncated,
   * damaged, foreign or newer-version file throws an Error naming the file and what is wrong.
   */
  static open(path: string, options?: OpenOptions): VectorStore;
  /** As open, reading on a thread of its own. */
  static openAsync(path: string, options?: OpenOptions): Promise<VectorStore>;
}
