// The in-memory document store: its components (the arena of document bytes,
// the document table, the embedding matrix and the keyword index), its state
// and counts, and the BM25 parameters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error_code.h"
#include "columns/arena.h"
#include "columns/document_table.h"
#include "columns/embedding_matrix.h"
#include "columns/embedding_text.h"
#include "columns/keyword_index.h"
#include "columns/quantized_matrix.h"
#include "columns/slot_set.h"
#include "search/batch_search.h"
#include "search/diversity.h"
#include "search/filter.h"
#include "search/grouping.h"
#include "search/matched_terms.h"
#include "search/quantized_search.h"
#include "search/search.h"
#include "simdjson.h"
#include "text/analyzer.h"
#include "json/ingestion.h"

namespace hybridstore {

// One stored document as views: its strings in the arena and its row of the
// embedding matrix (scaled to unit length once the store is finalized).
struct DocumentEntry {
  std::string_view id;
  std::string_view text;
  std::string_view metadata_json;
  const float* embedding = nullptr;
};

// What one adding thread carries from document to document: its index updates,
// held back until merge_batch, and its scratch.
class IndexBatch {
public:
  IndexBatch() = default;
  size_t documents() const { return keywords_.documents(); }

private:
  friend class VectorStore;
  KeywordBatch keywords_;
  std::vector<float> embedding_;
  // Arena room taken ahead, so that most documents need no atomic operation.
  char* room_ = nullptr;
  size_t room_left_ = 0;
  size_t next_room_ = 0;
};

// Where one document's bytes lie in the arena, and where its embedding lies in
// its metadata as stored.
struct StoredBytes {
  const char* block = nullptr;
  size_t id_length = 0, text_length = 0, metadata_length = 0;
  EmbeddingSpan span;
};

// Documents read and copied into the arena but given no slot yet, with their
// rows: a load gives a file's documents their slots once every file before
// it has been read, so that slots follow the order of the files whichever
// thread read them.
class StagedDocuments {
public:
  size_t size() const { return bytes_.size(); }
  // The memory the staged documents hold outside the arena.
  size_t memory_bytes() const { return bytes_.capacity() * sizeof(StoredBytes) + rows_.capacity() * sizeof(float); }
  void clear() {
    bytes_.clear();
    rows_.clear();
  }

private:
  friend class VectorStore;
  std::vector<StoredBytes> bytes_;
  std::vector<float> rows_;
};

// A document checked against the schema, its parts copied, ready for upsert.
struct PreparedDocument {
  std::string id;
  std::string text;
  std::string metadata_json;
  // Where the embedding's array text lies in metadata_json.
  size_t embedding_begin = 0;
  size_t embedding_length = 0;
  std::vector<float> embedding;
};

// A document's parts where they already lie, checked as check_document checks them: what a journal's
// record holds. embedding: its row's values float32 by float32, unaligned.
struct DocumentView {
  std::string_view id;
  std::string_view text;
  std::string_view metadata_json;
  size_t embedding_begin = 0;
  size_t embedding_length = 0;
  const char* embedding = nullptr;
  size_t values = 0;
};

struct UpsertCounts {
  size_t added = 0;
  size_t replaced = 0;
};

// What a store holds, and the memory of each component in bytes: what is
// resident, whole pages (and whole huge pages) included.
struct StoreStats {
  size_t documents = 0;
  size_t removed_documents = 0;
  size_t terms = 0;
  size_t embedding_bytes = 0;      // the rows of the embedding matrix in use, their int8 copy, and what
                                   // recovers their values before scaling (without the embedding text)
  size_t document_bytes = 0;       // the document table and the arena of its strings
  size_t keyword_bytes = 0;        // the term dictionary, postings, lengths and search scratch
  size_t filter_column_bytes = 0;  // the metadata columns that filters extracted
  size_t mapped_bytes = 0;         // the rows, int8 codes, postings and document bytes read in place from a mapped
                                   // snapshot: page cache that every process mapping it shares, in
                                   // none of the figures above
};
// How a vector search reads the rows: every float32 row, or first an int8 copy of them that rules
// out most rows (same answers, a quarter of the bytes read, a quarter more memory for the rows).
enum class VectorScan { FLOAT32, INT8 };

class VectorStore {
public:
  static constexpr size_t MAX_DOCUMENTS = 1000000;    // the default capacity
  static constexpr size_t MAX_CAPACITY = UINT32_MAX;  // postings hold 32-bit slots
  // The largest dimension a store takes: a larger one is a mistake, not a model.
  static constexpr size_t MAX_DIMENSION = 65536;
  static constexpr float NORM_EPSILON = 1e-10f;
  // The most bytes a document's id, text and metadata JSON (as given) hold
  // together: each of a result's strings stays well within what a JavaScript
  // string holds, and within 32-bit lengths.
  static constexpr size_t MAX_DOCUMENT_BYTES = size_t{256} << 20;
  // What a refusal of a document of `bytes` says after "Document too large".
  static std::string too_large_detail(size_t bytes);
  // The BM25 parameters of a store with an analyzer: plain BM25 (delta 0) won
  // on sentence-length queries at every k1 and b tried, and k1 above the usual
  // 1.2 helps on abstracts; 1.5 sits inside the flat region of the optimum.
  static constexpr Bm25Parameters ANALYZER_BM25 = {1.5, 0.75, 0.0};

  // capacity: documents the store accepts, 1 to MAX_CAPACITY (std::invalid_argument
  // otherwise); threads: how many threads its parallel work may use, 0 for
  // every hardware thread. Memory grows with the documents actually added.
  // scan: how searches scan the rows. embedding_text false: each document's
  // metadata is kept with its embedding array emptied, and written again from
  // the row when asked for.
  // analyzer: the analysis of documents and queries; null for the default
  // tokenizer rules. A store with an analyzer starts with ANALYZER_BM25.
  explicit VectorStore(size_t dimension, size_t capacity = MAX_DOCUMENTS, unsigned threads = 0,
                       VectorScan scan = VectorScan::FLOAT32, bool embedding_text = true,
                       std::shared_ptr<const Analyzer> analyzer = nullptr);
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // Adds one document; safe on many threads at once while open. The batch
  // form leaves the keyword-index update in the batch until merge_batch.
  ErrorCode add_document(simdjson::ondemand::object& document);
  ErrorCode add_document(simdjson::ondemand::document& document);
  ErrorCode add_document(simdjson::ondemand::object& document, IndexBatch& batch);
  // As add_document, for a document whose whole text the caller has checked
  // with check_json_value and refuse_unchecked; names as that check found them.
  ErrorCode add_checked_document(simdjson::ondemand::object& document, IndexBatch& batch, const MemberSpellings& names);
  // Adds the document that json holds, whitespace around it allowed: checked
  // as text first, so that the parse reads each member once.
  ErrorCode add_document_json(std::string_view json);
  void merge_batch(IndexBatch& batch);
  // As add_checked_document, the document staged rather than given a slot.
  ErrorCode stage_checked_document(simdjson::ondemand::object& document, IndexBatch& batch,
                                   const MemberSpellings& names, StagedDocuments& staged);
  // Claims up to count slots, the next ones free, their memory mapped: the
  // first is *first, and the result says how many; when fewer, *short_by
  // says why (the capacity, or memory). One caller at a time, while open.
  size_t claim_slots(size_t count, size_t* first, ErrorCode* short_by);
  // Stores staged documents [begin, end), document i in slot first + i, of
  // the slots claim_slots gave; their index updates go to batch.
  void store_staged(const StagedDocuments& staged, size_t begin, size_t end, size_t first, IndexBatch& batch);

  void finalize();
  void normalize_all();

  // A living store: documents come and go, open or finalized, on one thread
  // at a time and never while a load runs. Every search answers as a store
  // freshly built from the stored documents, in slot order, would.
  //
  // Checks one document as add_document does, and copies its parts.
  ErrorCode prepare_document(simdjson::ondemand::object& document, PreparedDocument& out);
  // The same checks on a document whose parts are given, its metadata JSON
  // valid by construction (as append_metadata_json writes it from
  // JSON.stringify's text): what parsing its JSON would have found, without
  // the parse.
  ErrorCode check_document(PreparedDocument& document);
  ErrorCode check_document(const DocumentView& document);
  // DOCUMENT_TOO_LARGE, with its line, for a document whose id, text and
  // metadata JSON hold more than MAX_DOCUMENT_BYTES; else SUCCESS.
  ErrorCode check_document_bytes(size_t bytes) const;
  // Stores the documents in order, each first removing every stored document
  // with its id (an id given twice is stored once, as its last document); on
  // a finalized store each embedding is scaled as finalize scales it.
  // Refuses them all, changing nothing, when what the batch leaves would not
  // fit or a document could never be stored. counts: the documents stored,
  // and the stored ones they replaced.
  ErrorCode upsert(std::vector<PreparedDocument>& documents, UpsertCounts& counts);
  // The same for documents whose parts lie elsewhere, which the call copies.
  ErrorCode upsert(const std::vector<DocumentView>& documents, UpsertCounts& counts);
  // Removes every stored document with this id; how many there were.
  size_t remove(std::string_view id);
  // Removes every stored document whose metadata passes the filter; how many
  // there were. Nothing while the store is open.
  size_t remove(const Filter& filter);
  // The first stored document with this id. Given composed, its metadata_json
  // is what a search result carries: without the embedding text kept, it is
  // written there, embedding values and all, and points there.
  bool find(std::string_view id, DocumentStrings& out, std::string* composed = nullptr);
  bool contains(std::string_view id);
  // Whether upsert would refuse the documents, changing nothing: the code it
  // would return for sizes, dimensions and the capacity (SUCCESS when it
  // would store them, memory allowing).
  ErrorCode check_upsert(const std::vector<PreparedDocument>& documents);
  // Whether upserting `count` documents may need to compact the store first
  // to stay within its capacity.
  bool upsert_may_compact(size_t count) const { return slot_count() + count > capacity_; }
  // A finalized store's slots frozen: until thaw_slots, the bytes, rows,
  // codes and postings of every slot that exists now stay as they are and
  // where they are, so that another thread may read them (a snapshot being
  // written) while documents are upserted (into new slots) and removed.
  // Compaction waits for the thaw (an upsert that would need it must not
  // come); removals mark postings then.
  void freeze_slots();
  void thaw_slots();
  bool slots_frozen() const { return frozen_; }
  // Renumbers the stored documents densely, in order, and gives back the
  // memory of removed ones. Results do not change; slot numbers do. Runs by
  // itself once removed documents pass a share of the slots.
  void compact();

  // Whether the store's lines (refused documents, load problems) reach the
  // standard error stream; load reports hold them either way. Set before use.
  void set_log(bool log) { log_ = log; }
  bool log() const { return log_; }

  // Documents stored (removed ones not counted).
  size_t size() const { return doc_count_.load() - removed_count_.load(); }
  // The stored documents whose metadata passes the filter; size() for none,
  // 0 for a filter while the store is open.
  size_t count(const Filter* filter) const;
  // The first stored slot at or after `from` that `only` holds (any when it
  // is null); slot_count() when there is none.
  size_t next_stored(size_t from, const SlotSet* only = nullptr) const;
  // Changes whenever the stored documents do (added, replaced, removed,
  // renumbered, scaled by finalize), so that a walk over slots can tell its
  // slots no longer mean what they did.
  uint64_t revision() const { return revision_.load(std::memory_order_relaxed); }
  // Slots in use, removed documents' included: the range searches scan.
  size_t slot_count() const { return doc_count_.load(); }
  size_t removed_count() const { return removed_count_.load(); }
  bool is_removed(size_t slot) const {
    return removed_count_.load() != 0 && slot < live_synced_ && !live_.contains(slot);
  }
  size_t capacity() const { return capacity_; }
  unsigned threads() const { return threads_; }
  VectorScan scan() const { return scan_; }
  bool is_finalized() const { return finalized_.load(); }
  // Slot i's strings and row; i must be below size() and its add returned.
  DocumentEntry get_entry(size_t i) const;
  // The memory regions that hold every document's id, text and metadata
  // bytes; fixed once finalized, and alive as long as the store.
  std::vector<std::string_view> byte_regions() const { return arena_->used_blocks(); }
  // What keeps those regions alive: compaction moves the bytes to new memory
  // but the old stays while this is held.
  std::shared_ptr<const void> byte_owner() const { return arena_; }
  // Changes whenever documents' bytes move (compaction): regions taken before
  // no longer hold them.
  uint64_t byte_generation() const { return byte_generation_; }
  const float* embedding_row(size_t i) const { return matrix_.row(i); }
  bool keeps_embedding_text() const { return embedding_text_; }
  // The int8 copy of the rows the int8 scan reads; null with the float32 scan.
  const QuantizedMatrix* int8_rows() const { return quantized_.get(); }
  // Where the embedding lies in slot i's stored metadata_json.
  EmbeddingSpan embedding_span(size_t i) const { return documents_.span(i); }
  // Appends slot i's metadata JSON: as the document gave it, or, without the
  // embedding text kept, with the embedding written from its row's values as
  // they were before scaling; with_embedding false leaves the member out.
  // Slot i must be below slot_count().
  void append_metadata(size_t i, bool with_embedding, std::string& out) const;
  uint32_t doc_length(size_t i) const { return keywords_.doc_length(i); }
  double avg_doc_length() const;
  void set_bm25_parameters(double k1, double b, double delta);
  size_t get_dimension() const { return dimension_; }
  double get_k1() const { return bm25_.k1; }
  double get_b() const { return bm25_.b; }
  double get_delta() const { return bm25_.delta; }
  // The store's analyzer, null for the default rules; its config() is what a
  // saved store must record to analyse as this one does.
  const Analyzer* analyzer() const { return analyzer_.get(); }
  // A query text's terms, as the store's documents were analysed.
  std::vector<std::string> query_terms(std::string_view text) const;
  // A list of query terms given one by one: each analysed (and perhaps split
  // or dropped) with an analyzer, lowercased (ASCII) without one.
  std::vector<std::string> query_terms(const std::vector<std::string>& words) const;

  // Searches; empty results while the store is open. `only`, when not null,
  // restricts every ranking to its slots.
  std::vector<std::pair<float, size_t>> search(const float* query, size_t k, const SlotSet* only = nullptr) const;
  BatchHits search_batch(const float* queries, size_t count, size_t k, const SlotSet* only) const;
  std::vector<std::pair<size_t, double>> search_bm25(const std::vector<std::string>& query_tokens,
                                                     const SlotSet* only = nullptr) const;
  // The k best keyword matches only, best first.
  std::vector<std::pair<size_t, double>> search_bm25(const std::vector<std::string>& query_tokens, size_t k,
                                                     const SlotSet* only = nullptr) const;
  // candidates: how many of each ranking are fused (at least k; 0: k);
  // keyword_part, when given, which results' scores hold a keyword part (see hybrid_search).
  std::vector<std::pair<size_t, double>> search_hybrid(const float* query, const std::vector<std::string>& query_tokens,
                                                       double vector_weight, double bm25_weight, size_t k,
                                                       const SlotSet* only = nullptr, size_t candidates = 0,
                                                       std::vector<uint8_t>* keyword_part = nullptr) const;

  // The same searches among the documents whose metadata passes `filter`, or
  // among all when it is null.
  std::vector<std::pair<float, size_t>> search(const float* query, size_t k, const Filter* filter) const;
  std::vector<std::pair<size_t, double>> search_bm25(const std::vector<std::string>& query_tokens, size_t k,
                                                     const Filter* filter) const;
  std::vector<std::pair<size_t, double>> search_hybrid(const float* query, const std::vector<std::string>& query_tokens,
                                                       double vector_weight, double bm25_weight, size_t k,
                                                       const Filter* filter, size_t candidates,
                                                       std::vector<uint8_t>* keyword_part = nullptr) const;
  // A hybrid search as `request` asks, among the documents passing `filter`
  // (all when it is null); places, when given, receives each result's (see fuse_rankings).
  std::vector<std::pair<size_t, double>> search_hybrid(const float* query, const std::vector<std::string>& query_tokens,
                                                       const HybridRequest& request, const Filter* filter,
                                                       std::vector<SidePlaces>* places = nullptr) const;
  // The k best of each of `count` queries packed one after another, as
  // search would answer each alone.
  BatchHits search_batch(const float* queries, size_t count, size_t k, const Filter* filter = nullptr) const;

  // The slots whose metadata passes the filter; empty while the store is open.
  // Columns of the fields used are extracted on first use and kept.
  SlotSet matching(const Filter& filter) const;
  // The column of one metadata field over every slot, as filters read it
  // (extracted on first use and kept); null while the store is open.
  std::shared_ptr<const FieldColumn> field_column(const std::string& field) const;
  // The most memory the columns kept for filters may hold (see MetadataColumns).
  void set_filter_memory_limit(size_t bytes) { metadata_columns_.set_memory_limit(bytes); }

  // Index lookups, each under its submap's lock only.
  int doc_freq(std::string_view term) const { return keywords_.doc_freq(term); }
  const PostingList* postings(std::string_view term) const { return keywords_.postings(term); }
  size_t term_count() const { return keywords_.term_count(); }

  StoreStats stats() const;
  // The query terms that each of `slots` holds (see matched_terms.h); empty
  // lists while the store is open.
  MatchedTerms matched_terms(const std::vector<std::string>& query_terms, const std::vector<size_t>& slots) const;
  // The order in which maximal marginal relevance picks up to k of `slots`, a
  // search's results best first, by their relevance (see mmr_order); indices
  // into slots, empty while the store is open.
  std::vector<size_t> mmr_order(const std::vector<size_t>& slots, const std::vector<double>& relevance, size_t k,
                                double lambda) const;
  // What the int8 scans of this store have done since it was made: rows whose codes were scanned
  // and rows rescored by the float32 kernel (zeros for a float32 store).
  ScanCounts scan_counts() const { return {scanned_rows_.load(), rescored_rows_.load()}; }

  // Approximate native bytes held, search scratch included, for the host's
  // garbage-collection accounting.
  size_t memory_bytes() const;

private:
  static constexpr uint32_t NO_SLOT = UINT32_MAX;
  struct IdSlots {
    uint32_t first;
    uint32_t last;
  };

  template <class Document>
  ErrorCode upsert_documents(const std::vector<Document>& documents, UpsertCounts& counts);
  ErrorCode check_parts(size_t bytes, size_t values);

  // The whole document checked as JSON (read_document only skips the members
  // it does not read), then read_document with the names as spelled.
  ErrorCode read_checked_document(simdjson::ondemand::object& document, std::vector<float>& embedding,
                                  DocumentParts& parts) const;
  // block, when not null, is room taken for its stored_bytes.
  ErrorCode store_document(const DocumentParts& parts, IndexBatch& batch, char* block = nullptr);
  // A document's bytes copied into the arena (into block when not null); no slot yet.
  ErrorCode copy_document(const DocumentParts& parts, IndexBatch& batch, StoredBytes& out, char* block = nullptr);
  // Maps what slot needs in every column; false when memory runs out.
  bool ensure_slot(size_t slot);
  // Fills a claimed slot: its row, its strings and its index entry.
  void fill_slot(size_t slot, const StoredBytes& bytes, const float* row, IndexBatch& batch);
  size_t stored_bytes(const DocumentParts& parts) const;
  // The chunks of the next count slots; false when memory runs out.
  bool reserve_slots(size_t count);
  // Those of the next parts.size() slots and the bytes of each document,
  // taken from the arena of now.
  bool reserve(const std::vector<DocumentParts>& parts, std::vector<char*>& blocks, IndexBatch& batch);
  // What a compaction moves the documents into, taken before anything moves:
  // a fresh arena with room for each document kept and, after them, for each
  // of a batch's documents.
  struct CompactionRoom {
    std::shared_ptr<ArenaAllocator> arena;
    std::vector<char*> survivors;  // one per document kept, in slot order
    std::vector<char*> batch;      // one per part given
  };
  // Room for the stored documents but those in dropping (sorted slots the
  // caller removes before compact_into) and for parts; false when memory runs out.
  bool take_compaction_room(const std::vector<uint32_t>& dropping, const std::vector<DocumentParts>& parts,
                            CompactionRoom& room);
  void compact_into(CompactionRoom& room);
  char* document_bytes(size_t size, IndexBatch& batch, ArenaAllocator& arena);
  // The slots a search may return: `only` less removed documents.
  const SlotSet* visible(const SlotSet* only, SlotSet& joined) const;
  // Brings live_ up to every slot, once documents have been removed.
  void sync_live();
  // Adds the ids of slots not yet indexed.
  void index_ids();
  size_t remove_slots_of(std::string_view id);
  // Which slots of word w (slots 64w to 64w + 63) are stored, removed ones
  // aside; bits past the last slot may be set.
  uint64_t stored_word(size_t w) const;
  // Takes one slot out of the id table, the rest of its id's slots kept.
  void unlink_id(uint32_t slot);
  void maybe_compact();
  // The checks upsert makes before it changes anything: which documents it
  // stores (the last of each id) and how many stored ones they replace.
  template <class Document>
  ErrorCode plan_upsert(const std::vector<Document>& documents, std::vector<size_t>& kept, size_t& replacing);

  friend struct SnapshotAccess;

  size_t dimension_;
  size_t capacity_;
  unsigned threads_;
  std::shared_ptr<const Analyzer> analyzer_;
  std::shared_ptr<ArenaAllocator> arena_;
  uint64_t byte_generation_ = 0;
  std::atomic<uint64_t> revision_{0};
  DocumentTable documents_;
  EmbeddingMatrix matrix_;
  VectorScan scan_;
  std::unique_ptr<QuantizedMatrix> quantized_;  // with the int8 scan and a dimension only; built by finalize
  mutable std::atomic<size_t> scanned_rows_{0};
  mutable std::atomic<size_t> rescored_rows_{0};
  KeywordIndex keywords_;
  std::atomic<size_t> doc_count_{0};
  std::atomic<bool> finalized_{false};
  bool log_ = true;
  bool frozen_ = false;
  mutable std::shared_mutex search_mutex_;
  Bm25Parameters bm25_;
  mutable Bm25ScratchPool bm25_scratch_;
  MetadataColumns metadata_columns_;
  bool embedding_text_;
  OriginalRows originals_;  // filled by finalize when embedding_text_ is false
  // A snapshot mapped read-only whose rows, int8 codes and posting lists the
  // columns read in place, until a compaction copies them; the arena holds it
  // too, for the document bytes.
  std::shared_ptr<const void> mapping_;
  // Gives the columns memory of their own in place of the mapping, so that
  // their rows and postings can be moved; false when no memory is left.
  bool unmap_rows();

  // Removed documents: their count, and while there are any, the set of
  // slots still stored (below live_synced_).
  std::atomic<size_t> removed_count_{0};
  SlotSet live_;
  size_t live_synced_ = 0;
  // id -> its slots, first and last, linked in slot order by next_same_id_;
  // built as ids are asked for.
  absl::flat_hash_map<std::string_view, IdSlots> ids_;
  std::vector<uint32_t> next_same_id_;
  size_t ids_indexed_ = 0;
};

}  // namespace hybridstore
