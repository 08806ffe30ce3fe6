// The in-memory document store: fixed slot array, per-thread arenas holding
// every document byte, the keyword index and the BM25 parameters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "sharded_map.h"

#include "filter.h"
#include "ingestion.h"
#include "simdjson.h"

// Bump allocator over a chain of 64 MiB blocks. Lock-free except when a block
// is appended; nothing is freed before the arena itself.
class ArenaAllocator {
public:
  static constexpr size_t BLOCK_SIZE = 64ull << 20;
  static constexpr size_t MAX_ALIGN = 4096;

  struct alignas(64) Block {
    unsigned char data[BLOCK_SIZE];
    std::atomic<size_t> used;
    std::atomic<Block*> next;
  };

  // Throws std::bad_alloc when the first block cannot be obtained.
  ArenaAllocator();
  ~ArenaAllocator();
  ArenaAllocator(const ArenaAllocator&) = delete;
  ArenaAllocator& operator=(const ArenaAllocator&) = delete;

  // Null when refused: size above BLOCK_SIZE, align above MAX_ALIGN, a request
  // that cannot fit a fresh block, or no memory for a new block.
  void* allocate(size_t size, size_t align);

  size_t block_count() const { return blocks_.load(std::memory_order_relaxed); }
  // Bytes handed out or skipped in every block but the untouched tail of the last.
  size_t bytes_used() const;

private:
  static Block* new_block();
  static void free_block(Block* b);

  Block* head;
  std::atomic<Block*> current;
  std::mutex grow_mutex;
  std::atomic<size_t> blocks_{1};
};

struct DocumentEntry {
  std::string_view id;
  std::string_view text;
  std::string_view metadata_json;
  float* embedding = nullptr;
  size_t doc_length = 0;
  absl::flat_hash_map<std::string, int> term_freqs;
};

// Index updates gathered by one loading thread and merged into the store's
// index with one lock per submap, instead of two locks per term of every
// document. Until merged, the documents are stored but not yet indexed.
class IndexBatch {
public:
  explicit IndexBatch(size_t arena = 0) : arena(arena) {}
  size_t documents() const { return documents_; }

private:
  friend class VectorStore;
  size_t arena;
  absl::flat_hash_map<std::string, std::vector<size_t>> postings;
  size_t documents_ = 0;
  size_t tokens = 0;
  size_t distinct = 0;
};

class VectorStore {
public:
  static constexpr size_t MAX_DOCUMENTS = 1000000;
  static constexpr float NORM_EPSILON = 1e-10f;

  explicit VectorStore(size_t dimension);
  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // Ingestion (ingestion.cc). Safe on many threads at once while open.
  ErrorCode add_document(simdjson::ondemand::object& document);
  ErrorCode add_document(simdjson::ondemand::document& document);
  // As above, but the index update waits in batch until merge_batch, and the
  // bytes come from the batch's arena.
  ErrorCode add_document(simdjson::ondemand::object& document, IndexBatch& batch);
  void merge_batch(IndexBatch& batch);

  void finalize();
  void normalize_all();

  size_t size() const { return doc_count.load(); }
  bool is_finalized() const { return finalized.load(); }
  const DocumentEntry& get_entry(size_t i) const { return entries[i]; }
  // Slot i's embedding; only once finalized.
  const float* embedding_row(size_t i) const { return embedding_rows[i]; }
  double avg_doc_length() const;
  void set_bm25_parameters(double k1, double b, double delta);
  size_t get_dimension() const { return dimension; }
  double get_k1() const { return k1; }
  double get_b() const { return b; }
  double get_delta() const { return delta; }
  int get_text_field() const { return text_field.load(); }

  // Searches (search.cc); empty results while the store is open. `only`, when
  // not null, restricts every ranking to its slots.
  std::vector<std::pair<float, size_t>> search(const float* query, size_t k,
                                               const hybridstore::SlotSet* only = nullptr) const;
  std::vector<std::pair<size_t, double>> search_bm25(const std::vector<std::string>& query_tokens,
                                                     const hybridstore::SlotSet* only = nullptr) const;
  // The k best keyword matches only, best first.
  std::vector<std::pair<size_t, double>> search_bm25(const std::vector<std::string>& query_tokens, size_t k,
                                                     const hybridstore::SlotSet* only = nullptr) const;
  // candidates: how many of each ranking are fused (0: k).
  std::vector<std::pair<size_t, double>> search_hybrid(const float* query, const std::vector<std::string>& query_tokens,
                                                       double vector_weight, double bm25_weight, size_t k,
                                                       const hybridstore::SlotSet* only = nullptr,
                                                       size_t candidates = 0) const;

  // The slots whose metadata passes the filter; empty while the store is open.
  // Columns of the fields used are extracted on first use and kept.
  hybridstore::SlotSet matching(const hybridstore::Filter& filter) const;

  // Index lookups, each under its submap's lock only.
  int doc_freq(std::string_view term) const;
  const std::vector<size_t>* postings(std::string_view term) const;
  size_t term_count() const { return doc_freqs.size(); }

  // Approximate native bytes held, for the host's garbage-collection accounting.
  size_t memory_bytes() const;

private:
  friend struct StoreInternals;

  ArenaAllocator& arena_for_this_thread();
  void index_document(DocumentEntry& entry, size_t slot, IndexBatch* batch);
  ErrorCode add_document_impl(simdjson::ondemand::object& document, IndexBatch* batch);

  size_t dimension;
  std::vector<std::unique_ptr<ArenaAllocator>> arenas;
  std::vector<DocumentEntry> entries;
  std::vector<const float*> embedding_rows;
  std::atomic<size_t> doc_count{0};
  std::atomic<bool> finalized{false};
  mutable std::shared_mutex search_mutex;
  std::atomic<int> text_field{0};
  ShardedMap<std::vector<size_t>> inverted_index;
  ShardedMap<int> doc_freqs;
  std::atomic<size_t> total_tokens{0};
  std::atomic<size_t> distinct_terms_indexed{0};
  double k1 = 1.2;
  double b = 0.75;
  double delta = 1.0;
  hybridstore::MetadataColumns metadata_columns;
};
