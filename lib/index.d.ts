/**
 * The `code` of every error the store throws or rejects a Promise with: Node's codes for an argument of the
 * wrong type, out of range or outside the known names, a HYBRIDSTORE_ code for the rest (README, Errors).
 */
export type ErrorCode =
  | 'ERR_INVALID_ARG_TYPE' | 'ERR_OUT_OF_RANGE' | 'ERR_INVALID_ARG_VALUE'
  | 'HYBRIDSTORE_UNKNOWN_OPTION' | 'HYBRIDSTORE_INVALID_FILTER' | 'HYBRIDSTORE_OUT_OF_MEMORY'
  | 'HYBRIDSTORE_DIMENSION_MISMATCH' | 'HYBRIDSTORE_MISSING_FIELD' | 'HYBRIDSTORE_WRONG_FIELD_TYPE'
  | 'HYBRIDSTORE_NOT_FINALIZED' | 'HYBRIDSTORE_ALREADY_FINALIZED' | 'HYBRIDSTORE_CAPACITY_EXCEEDED'
  | 'HYBRIDSTORE_INVALID_JSON' | 'HYBRIDSTORE_FILE_IO' | 'HYBRIDSTORE_TOO_LARGE' | 'HYBRIDSTORE_BUSY' | 'HYBRIDSTORE_CHANGED'
  | 'HYBRIDSTORE_LOAD_FAILED' | 'HYBRIDSTORE_SAVE_FAILED' | 'HYBRIDSTORE_OPEN_FAILED' | 'HYBRIDSTORE_INTERNAL'
  | 'HYBRIDSTORE_LOCKED' | 'HYBRIDSTORE_JOURNAL_FAILED' | 'HYBRIDSTORE_CLOSED'
  | 'HYBRIDSTORE_ERROR' | 'HYBRIDSTORE_MISSING_PEER' | 'HYBRIDSTORE_NO_BINARY';

/** An error the store threw: an Error, TypeError or RangeError with its code. */
export interface HybridStoreError extends Error {
  code: ErrorCode;
}

/** One search hit. */
export interface SearchResult {
  /** Inner product (vector search), BM25+ score (keyword search) or fused rank score (hybrid search). */
  score: number;
  id: string;
  /** The document's "text" (or "content") field. */
  text: string;
  /** The JSON text of the document's "metadata" object, embedding included unless the search option embedding is false. */
  metadata_json: string;
  /**
   * JSON.parse(metadata_json): parsed when first read and kept on the result, so that a search whose
   * results are never asked for it parses nothing. Not an own enumerable property: Object.keys and
   * JSON.stringify of a result leave it out. May be assigned.
   */
  metadata: Record<string, unknown>;
  /**
   * With `{ terms: true }` (keyword and hybrid searches): the query's terms this document holds, as
   * lowercased tokens in the order the query first names them; [] for a hybrid result whose score has no
   * keyword part (only the vector ranking's candidates found it, or keywordWeight is 0).
   */
  terms?: string[];
  /**
   * With `{ explain: true }` (hybrid searches, and search without text): where the result stood on each side,
   * its 0-based rank among that side's candidates and its score there (cosine; BM25+ in single precision), or
   * null where it was not one of them. The result's own score is unchanged.
   */
  vector?: SidePlace | null;
  keyword?: SidePlace | null;
}

/** A hybrid result's place on one side: its 0-based rank among the side's candidates and its score there. */
export interface SidePlace {
  rank: number;
  score: number;
}

/** A document as addDocument takes it. Only `embedding` must be present in `metadata`. */
export interface Document {
  id: string;
  text: string;
  metadata: { embedding: number[] | Float32Array; [key: string]: unknown };
}

/** A query vector, read as float32 values: exactly `dimension` of them, each finite as a float32. */
export type QueryVector = Float32Array | Float64Array | number[];

/** One line a load wrote to the standard error stream, with the file it concerns ("" if none). */
export interface LoadError {
  path: string;
  message: string;
}

/** What a load did: the *.json, *.jsonl and *.ndjson files seen, the documents added, and what it did not load. */
export interface LoadReport {
  files: number;
  documents: number;
  /** Files whose bytes the load's reader thread read: 0 for these loaders, whose parser threads read every file. */
  filesReadByReader: number;
  /** Files the parser threads opened and read themselves. */
  filesReadByParsers: number;
  /** What was not loaded and why: one entry per line the load wrote about a file or a document. */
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
  /** Called on the JavaScript thread as the load advances; once, last, with filesDone === files. */
  onProgress?: (progress: LoadProgress) => void;
}

/** A value a metadata member (or an element of an array there) is compared with. */
export type FilterScalar = string | number | boolean;

/**
 * Conditions on one metadata member; several operators mean all of them. The field is a top-level
 * property, or a nested member by its dotted path (`'loc.lines.from'`): a top-level property with the
 * literal dotted name wins where a document has one (even holding null), else the path is walked through
 * objects (never through arrays).
 * A document lacking the member (or holding null or an object there) never matches `$eq`, `$in`, a range
 * or `$prefix`, and always matches `$ne` and `$nin`. On an array, `$eq`, `$in`, ranges and `$prefix` hold
 * when they hold for an element (a string, number or boolean), `$ne` and `$nin` when `$eq` and `$in` do
 * not. Ranges compare numbers with numbers and strings with strings (by UTF-8 bytes, so ISO dates compare
 * as dates); nothing else.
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
  /** A string beginning with these UTF-8 bytes (or, on an array, holding one). */
  $prefix?: string;
  /** An array holding every operand (`[]`: any array). */
  $all?: FilterScalar[];
  /** An array of exactly this many elements (a whole number, at least 0). */
  $size?: number;
  /** Whether the member is there at all; null counts as there. */
  $exists?: boolean;
  /** The document does not pass these conditions. */
  $not?: FieldCondition;
}

/**
 * A metadata filter: `{ field: value }` is `$eq`, `{ field: { $op: operand } }` a condition, several
 * fields in one object must all hold; `$and` / `$or` combine filters. A field names a top-level property
 * or a nested member by its dotted path. An unknown operator or an operand of the wrong type throws an
 * Error naming it.
 */
export type Filter = {
  $and?: Filter[];
  $or?: Filter[];
} & {
  [field: string]: FilterScalar | FieldCondition | Filter[] | undefined;
};

export interface ResultOptions {
  /**
   * false: each result's `metadata_json` leaves out the "embedding" member (default true), which saves making
   * its text for callers that do not read it.
   */
  embedding?: boolean;
  /** The results after the first `offset` (default 0): exactly the answer for k + offset without its first offset. */
  offset?: number;
  /** Only results scoring at least this, kept before offset and k are counted. */
  minScore?: number;
}

/**
 * How a hybrid search fuses its two rankings. 'rrf' (the default): each side adds weight / (k + rank + 1),
 * rank from 0, k 60 by default. 'linear': vectorWeight * n_v + keywordWeight * n_k, each side's scores
 * normalized over its candidates ('minmax', the default; 'zscore'; 'none'), a side that missed the document adding 0.
 */
export type Fusion = { method?: 'rrf'; k?: number } | { method: 'linear'; normalize?: 'minmax' | 'zscore' | 'none' };

/** Lower bounds of a hybrid search: of each side's candidates, and of the fused scores. */
export interface MinScores {
  vector?: number;
  keyword?: number;
  fused?: number;
}

export interface VectorSearchOptions extends ResultOptions {
  /** Scale the query to unit length first (default true). */
  normalize?: boolean;
  /** Only documents whose metadata passes; the results are the k best among them. */
  filter?: Filter;
}

/**
 * Maximal marginal relevance: the k results are picked one by one from the search's first max(k, candidates),
 * each maximising lambda * relevance - (1 - lambda) * (its largest cosine to a result picked before it, 0 for
 * the first); relevance is the cosine to the query (vector) or the min-max of the pool's fused scores
 * (hybrid). Of equal values the earlier in the search's order; each result keeps its search's score.
 */
export interface MmrOptions {
  /** Between 0 (diversity only) and 1 (relevance only); default 0.5. */
  lambda?: number;
  /** The pool: the search's first max(k, candidates) results (default 20). */
  candidates?: number;
}

export interface DiversityOptions {
  /** Maximal marginal relevance; not with groupBy. */
  mmr?: MmrOptions;
  /**
   * Group by this metadata field: k counts groups (the k best, a group's place its best document's, over every
   * document; a hybrid search fuses both full sides), each with its best `perGroup` documents, the results group
   * after group. Documents share a group when they hold the same string, number or boolean there; one holding
   * anything else, or lacking the field, is a group of its own. `offset` counts groups.
   */
  groupBy?: string;
  /** Documents kept per group (default 1); needs groupBy. */
  perGroup?: number;
}

export interface KeywordSearchOptions extends ResultOptions {
  filter?: Filter;
  /** Add to each result the query terms it holds (`terms`). */
  terms?: boolean;
}

export interface HybridSearchOptions extends Omit<ResultOptions, 'minScore'>, DiversityOptions {
  filter?: Filter;
  /** How many of each ranking are fused: each side's depth is max(candidates, k + offset) (candidates at least k). */
  candidates?: number;
  /** Add to each result the query terms it holds (`terms`). */
  terms?: boolean;
  fusion?: Fusion;
  /** Add to each result its rank and score on each side (`vector`, `keyword`). */
  explain?: boolean;
  /** A number bounds the fused scores; an object each side's candidates and the fused scores. */
  minScore?: number | MinScores;
}

/** search's options: a hybrid search's with a text, a vector search's without (where minScore's `vector` applies). */
export interface SearchOptions extends Omit<VectorSearchOptions, 'minScore'>, HybridSearchOptions {}

/** What upsert did: documents stored, and stored documents they replaced. */
export interface UpsertResult {
  added: number;
  replaced: number;
}

/** A stored document as get returns it. */
export interface StoredDocument {
  id: string;
  text: string;
  /**
   * The JSON text of its metadata object as a search result carries it, embedding included (with embeddingText:
   * false, written back from the stored values).
   */
  metadata_json: string;
}

/** Options of documents(). */
export interface DocumentsOptions {
  /** Walks only the documents that pass the filter (as of the walk's start; the store must be finalized). */
  filter?: Filter;
  /** false: each item's metadata_json leaves out the "embedding" member, as a search's does (default true). */
  embedding?: boolean;
}

/**
 * A walk over stored documents in stored order: an iterator (for...of, spread, Array.from) and an async
 * one (for await...of). Once the store changes (an add, upsert, remove, compaction, finalize or load),
 * its next step throws (rejects) an Error with code HYBRIDSTORE_CHANGED; a walk that ended stays ended.
 */
export interface DocumentIterator extends IterableIterator<StoredDocument>, AsyncIterable<StoredDocument> {
  next(): IteratorResult<StoredDocument, undefined>;
  return(value?: unknown): IteratorResult<StoredDocument, undefined>;
  [Symbol.iterator](): DocumentIterator;
  [Symbol.asyncIterator](): AsyncIterableIterator<StoredDocument>;
}

/**
 * Options of VectorStore.open and openAsync: the constructor's. The analysis and the kept embedding text belong
 * to the saved data: `analyzer` and `embeddingText` may only repeat the saved ones (left out, the saved ones hold).
 */
export interface OpenOptions extends Omit<VectorStoreOptions, 'embeddingText'> {
  /** The most documents the opened store accepts (default: the saved store's); at least the documents saved. */
  capacity?: number;
  /**
   * As the store was made (default: as it was saved); the other value throws an Error. A store made with
   * embeddingText: false opens with its embeddings' exact values.
   */
  embeddingText?: boolean;
  /**
   * How searches scan the rows (default 'float32'). A store saved with 'int8' holds its int8 copy, which an
   * 'int8' open reads rather than builds; any scan opens any snapshot, with the same answers.
   */
  scan?: 'float32' | 'int8';
  /**
   * Opens the store durable: the snapshot at path and its journal at path + '.journal', replayed; every later
   * change is journaled before it returns. One writer at a time (an advisory lock).
   */
  journal?: boolean;
  /**
   * With journal: 'always' (the default) flushes each change to the disk (fdatasync) before it returns, surviving
   * a crash of the machine; 'os' hands it to the OS only, surviving a crash of the process.
   */
  sync?: 'always' | 'os';
  /** With journal: the dimension of the empty store created when path holds no snapshot yet. */
  dimension?: number;
  /**
   * With journal: the journal's size in bytes past which a change starts a checkpoint on a thread of its own
   * (default: 64 MiB or half the snapshot); changes and searches go on while it is written.
   */
  checkpointBytes?: number;
  /**
   * Maps the snapshot read-only and searches its rows, int8 codes, posting lists and document bytes where they
   * lie (default false): the open reads only the rest (the term dictionary, the document lengths), and every process that maps
   * the same file shares one copy of those pages. Every offset, length, count and id that leads into them is
   * checked at open; the checksums only with verify. The file must never be truncated or rewritten in place
   * while mapped: save and checkpoint replace it by rename, and the mapped store goes on reading the old file.
   * Also with journal: true.
   */
  map?: boolean;
  /**
   * With map: also checks every section's checksum and every row and document as the copying open does,
   * reading the whole file (default false). The copying open always does.
   */
  verify?: boolean;
}

/** What a store holds, and the memory of each of its components in bytes. */
export interface StoreStats {
  documents: number;
  /** Documents removed and not yet reclaimed (0 on a store that never removed any). */
  removedDocuments: number;
  /** Distinct terms of the keyword index. */
  terms: number;
  dimension: number;
  bytes: {
    /** The embedding rows in use. */
    embeddings: number;
    /** The document table and the arena of every id, text and metadata JSON. */
    documentTable: number;
    /** Term dictionary, postings, document lengths and keyword-search scratch. */
    keywordIndex: number;
    /** The metadata columns that filters have extracted. */
    filterColumns: number;
    /** The memory of the four above: what the store reports to V8. */
    total: number;
    /**
     * The bytes of a mapped snapshot (`open(path, { map: true })`) read in place: rows, int8 codes, posting lists
     * and document bytes. They are the file's page cache, shared by every process that maps it, and in none of the figures
     * above; 0 for a store that was not mapped, or once a compaction has copied them.
     */
    mapped: number;
  };
}

/**
 * The analysis of a store's texts and queries. `'english'`: English stop words, the Snowball English (Porter2)
 * stemmer, Unicode case folding and diacritics removed. Another Snowball language's name (`'german'`, `'french'`,
 * ...): its stemmer, no stop words, diacritics kept. `'none'`: folding and word parts only.
 */
export type AnalyzerLanguage =
  | 'english' | 'arabic' | 'armenian' | 'basque' | 'catalan' | 'danish' | 'dutch' | 'finnish' | 'french' | 'german'
  | 'greek' | 'hindi' | 'hungarian' | 'indonesian' | 'irish' | 'italian' | 'lithuanian' | 'nepali' | 'norwegian'
  | 'porter' | 'portuguese' | 'romanian' | 'russian' | 'serbian' | 'spanish' | 'swedish' | 'tamil' | 'turkish'
  | 'yiddish' | 'none';

export interface AnalyzerOptions {
  language: AnalyzerLanguage;
  /** Words dropped from texts and queries, matched after case folding (default: the English list for 'english', none otherwise). */
  stopWords?: string[];
  /** Remove accents and other combining marks, so that "café" finds "cafe" (default: true for 'english', false otherwise). */
  removeDiacritics?: boolean;
}

/** Options of the VectorStore constructor. */
export interface VectorStoreOptions {
  /** The most documents the store accepts; adding more throws "Document add error: Store capacity exceeded". */
  capacity?: number;
  /** How many threads loads, finalize and searches may use; 1 runs everything on the calling thread. */
  threads?: number;
  /**
   * How vector searches read the embeddings. 'float32' (the default) scores every row. 'int8' also keeps an
   * 8-bit copy of every embedding (a quarter of its size) with a bound on its error, scans that copy first and
   * scores with float32 only the rows that can still reach the k best: the same ids, order and scores as
   * 'float32', for reading about a quarter of the bytes.
   */
  scan?: 'float32' | 'int8';
  /**
   * false: the store writes nothing to the standard error stream (refused documents, load problems, the
   * adaptive loader's summary); load reports still hold every problem. Default true.
   */
  log?: boolean;
  /**
   * The most bytes the columns kept for filters may hold (default 256 MiB); beyond it the least recently used
   * are dropped and extracted again when next needed. 0 keeps none.
   */
  filterMemory?: number;
  /**
   * false: keep each document's metadata without the text of its embedding, which the store holds once as
   * float32 values (about a third of the memory on full-precision corpora). Results then carry the embedding
   * written as the shortest text that reads back to each float32 value, at its place among the members, so
   * JSON.parse(metadata_json) gives the document's metadata up to float32 rounding. Default true: metadata_json
   * is the document's own text, byte for byte.
   */
  embeddingText?: boolean;
  /**
   * Analyse texts and queries with stop words, Snowball stemming and Unicode folding instead of the default
   * tokenizer rules; the store then starts with BM25 parameters k1 1.5, b 0.75, delta 0.
   */
  analyzer?: AnalyzerLanguage | AnalyzerOptions;
}

/** What the vector searches of a store have scanned since it was created (see scanStats). */
export interface ScanStats {
  scan: 'float32' | 'int8';
  /** Rows whose 8-bit copy an int8 scan read (0 for 'float32'). */
  rows: number;
  /** Rows of those that were scored again in float32. */
  rescored: number;
}

/**
 * An in-memory store of documents with embeddings. Add documents (or load a directory),
 * then finalize: a search of a store that holds documents and was never finalized throws (code
 * HYBRIDSTORE_NOT_FINALIZED); an empty store answers []. Documents
 * come and go at any time with upsert and remove; every search then answers as a store
 * freshly built from the stored documents, in the order they were stored, would.
 */
export class VectorStore {
  /**
   * @param dimension the length of every embedding, a whole number from 1 to 65536.
   * @param options.capacity the most documents the store accepts, 1 to 4294967295 (default 1,000,000);
   *   memory grows with the documents actually added, not with the capacity.
   * @param options.threads how many threads loads and searches may use, 1 to 1024 (default: every hardware thread).
   * @param options.scan 'float32' (default) or 'int8': how vector searches read the embeddings (same answers).
   * @param options.filterMemory the most bytes the columns kept for filters may hold (default 256 MiB).
   * @param options.embeddingText false to keep each embedding once, as float32 values (default true).
   * @param options.analyzer the analysis of texts and queries (default: the rule-based tokenizer, lowercased ASCII);
   *   an unknown language is a RangeError, an analyzer option of the wrong type a TypeError.
   * @throws TypeError when dimension is not a number, options is not an object, a count option is not a number,
   *   scan is neither 'float32' nor 'int8', or log or embeddingText is not a boolean; RangeError when dimension or a count option is not a whole number
   *   in its range; Error for an option it does not know.
   */
  constructor(dimension: number, options?: VectorStoreOptions);

  /**
   * Loads every *.json file (an array of documents or one document), *.jsonl and *.ndjson file (one document
   * per line) of a directory and finalizes (every file read by the parser threads).
   */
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
  searchVector(query: QueryVector, k: number, options?: (VectorSearchOptions & DiversityOptions) | boolean): SearchResult[];
  /**
   * Many vector queries in one scan: an array of queries (each as searchVector takes it) or one Float32Array (or Float64Array)
   * of m x dimension values. Returns m result lists, each exactly what searchVector(query, k, options) returns.
   */
  searchVectorBatch(queries: QueryVector[] | Float32Array | Float64Array, k: number, options?: VectorSearchOptions): SearchResult[][];
  /** BM25+ keyword search over a query text or a list of terms; every match, or only the k best. */
  searchBM25(query: string | string[], k?: number, options?: KeywordSearchOptions): SearchResult[];
  searchBM25(query: string | string[], options: KeywordSearchOptions): SearchResult[];
  /** Weighted reciprocal rank fusion of the vector and keyword rankings (weights default to 0.5). */
  searchHybrid(query: QueryVector, text: string, k: number, vectorWeight?: number, keywordWeight?: number,
    options?: HybridSearchOptions): SearchResult[];
  searchHybrid(query: QueryVector, text: string, k: number, vectorWeight: number, options: HybridSearchOptions): SearchResult[];
  searchHybrid(query: QueryVector, text: string, k: number, options: HybridSearchOptions): SearchResult[];

  /**
   * Promise forms of the searches: each runs on the module's thread pool and resolves to exactly what the
   * synchronous form returns (rejecting where it throws); large results are made a slice at a time, so the
   * event loop keeps turning. A change to the store (addDocument, finalize, setBM25Parameters, a load) made
   * while such searches are in flight first waits for them: every search sees the store as it was when it
   * was called.
   */
  searchAsync(query: QueryVector, k: number, text?: string | boolean, options?: SearchOptions): Promise<SearchResult[]>;
  searchAsync(query: QueryVector, k: number, options: SearchOptions): Promise<SearchResult[]>;
  searchVectorAsync(query: QueryVector, k: number, options?: (VectorSearchOptions & DiversityOptions) | boolean): Promise<SearchResult[]>;
  searchVectorBatchAsync(queries: QueryVector[] | Float32Array | Float64Array, k: number, options?: VectorSearchOptions): Promise<SearchResult[][]>;
  searchBM25Async(query: string | string[], k?: number, options?: KeywordSearchOptions): Promise<SearchResult[]>;
  searchBM25Async(query: string | string[], options: KeywordSearchOptions): Promise<SearchResult[]>;
  searchHybridAsync(query: QueryVector, text: string, k: number, vectorWeight?: number, keywordWeight?: number,
    options?: HybridSearchOptions): Promise<SearchResult[]>;
  searchHybridAsync(query: QueryVector, text: string, k: number, vectorWeight: number, options: HybridSearchOptions): Promise<SearchResult[]>;
  searchHybridAsync(query: QueryVector, text: string, k: number, options: HybridSearchOptions): Promise<SearchResult[]>;

  /** The length of every embedding, as given to the constructor. */
  readonly dimension: number;
  /** Documents, terms and the bytes of each component. */
  stats(): StoreStats;

  /** Same as finalize. */
  normalize(): void;
  /** Scales every embedding to unit length; addDocument and loads then refuse, upsert still adds. */
  finalize(): void;
  isFinalized(): boolean;
  /** Number of stored documents. */
  size(): number;
  /**
   * BM25+ parameters; delta is 1.0 when omitted. Defaults: 1.2, 0.75, 1.0 (with an analyzer 1.5, 0.75, 0).
   * Throws "A load is in progress on this store" while a load runs, "A save is in progress on this store" while a save runs.
   */
  setBM25Parameters(k1: number, b: number, delta?: number): void;
  /** Rows the int8 scans have read and rescored since the store was created. */
  scanStats(): ScanStats;

  /**
   * Stores documents on an open or a finalized store, first removing every stored document with the same id;
   * on a finalized store each embedding is scaled to unit length as finalize scales it, and the documents are
   * searchable when the call returns. Documents are read by addDocument's rules and messages; an array is
   * all-or-nothing, and a bad document in it adds none of them and is named by its index ("documents[2]: ...").
   * An id given twice in a batch is stored once, as its last document; added counts the documents stored,
   * replaced the stored documents they replaced, and capacity is checked on what the batch leaves.
   * Throws "A load is in progress on this store" while a load runs, "A save is in progress on this store" while a save runs.
   */
  upsert(documents: Document | Document[]): UpsertResult;
  /** Removes every stored document with the id (or any of the ids); returns how many were removed. */
  remove(ids: string | string[]): number;
  /**
   * Removes every stored document that passes the filter ({} passes all) and returns how many; the store then
   * answers as a store built from the survivors in stored order would. Needs a finalized store.
   * Throws "A load is in progress on this store" while a load runs, "A save is in progress on this store" while a save runs.
   */
  remove(options: { filter: Filter }): number;
  /**
   * How many stored documents pass the filter (needs a finalized store); without one, size(). Throws
   * HYBRIDSTORE_BUSY while a load runs.
   */
  count(filter?: Filter): number;
  /**
   * The stored documents in stored order, each as get() gives it (see DocumentIterator for changes during the
   * walk). Throws HYBRIDSTORE_BUSY while a load runs, and each step does.
   */
  documents(options?: DocumentsOptions): DocumentIterator;
  /** The first stored document with the id, or null. */
  get(id: string): StoredDocument | null;
  /** Whether a document with the id is stored. */
  has(id: string): boolean;

  /**
   * Writes a snapshot of the finalized store to path: to a temporary file beside it, flushed to the disk and
   * renamed over path, so that path never holds a partial snapshot. Every store saves, whatever its options:
   * with embeddingText: false its embeddings' original values, with scan 'int8' its int8 copy.
   * Throws an Error naming the path and what failed.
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
  /**
   * A durable store (opened with journal: true): writes a new snapshot holding every change and empties the
   * journal, after waiting for an automatic checkpoint that is running. Throws on a store without a journal.
   */
  checkpoint(): void;
  /**
   * As checkpoint, the snapshot written on a thread of its own (after a running automatic checkpoint) while
   * changes and searches go on; it holds every change made before the call. Resolves once the snapshot is in
   * place and the new journal swapped in; rejects as checkpoint throws (HYBRIDSTORE_SAVE_FAILED), or with
   * HYBRIDSTORE_CLOSED when the store was closed before it could start.
   */
  checkpointAsync(): Promise<void>;
  /**
   * A durable store: waits for a running automatic checkpoint, flushes the journal, releases the lock; later
   * changes throw. Nothing on another store.
   */
  close(): void;
  /**
   * As upsert, as a Promise. On a durable store with sync: 'always', concurrent callers share one flush (group
   * commit): the change is made, in the order called, once the flush that holds its record is done, and the
   * Promise then resolves; a synchronous change, checkpoint or close makes the waiting ones first. Elsewhere the
   * change is made at once.
   */
  upsertAsync(documents: Document | Document[]): Promise<UpsertResult>;
  /** As remove, as a Promise, made as upsertAsync makes its change. */
  removeAsync(ids: string | string[] | { filter: Filter }): Promise<number>;
}
