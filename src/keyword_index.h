// The keyword index: a term dictionary whose postings list (slot, term
// frequency) pairs, and a column of document lengths. BM25 reads nothing else.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "analyzer.h"
#include "chunk_list.h"
#include "sharded_map.h"

namespace hybridstore {

struct Posting {
  uint32_t slot;
  uint32_t tf;  // occurrences of the term in the document
};

// What the postings of one block of a long list can score at most: their
// largest term frequency and the shortest document among them.
struct BlockBound {
  uint32_t last_slot;
  uint32_t max_tf;
  uint32_t min_length;
};

// The index updates of documents that one thread has stored, held back until
// merged; also the scratch that counts a document's terms.
class KeywordBatch {
public:
  size_t documents() const { return documents_; }

private:
  friend class KeywordIndex;
  absl::flat_hash_map<std::string, std::vector<Posting>> postings_;
  absl::flat_hash_map<std::string, uint32_t> counts_;
  std::string term_;
  Analyzer::ScratchLease analyzer_scratch_;
  size_t documents_ = 0;
  size_t tokens_ = 0;
};

class KeywordIndex {
public:
  static constexpr unsigned CHUNK_SHIFT = 14;
  static constexpr size_t CHUNK_SLOTS = size_t{1} << CHUNK_SHIFT;
  // Postings per bounded block; lists up to twice that have no blocks.
  static constexpr size_t BOUND_BLOCK = 128;

  explicit KeywordIndex(size_t capacity);

  // Maps the document-length chunk of slot; false when no memory is left.
  bool ensure(size_t slot);
  // Tokenizes text, records slot's length, and gathers its postings in batch.
  // Terms are the analyzer's, or without one the tokenizer's tokens
  // lowercased (ASCII).
  void index(size_t slot, std::string_view text, const Analyzer* analyzer, KeywordBatch& batch);
  void index(size_t slot, std::string_view text, KeywordBatch& batch) { index(slot, text, nullptr, batch); }
  // Moves the batch's postings into the index, one lock per submap; empties it.
  void merge(KeywordBatch& batch);
  // Orders every posting list by slot and trims its spare room; once no more
  // documents come.
  void finish(unsigned threads);

  // Lookups under the term's submap lock only; the lists stay valid while
  // nothing is merged.
  const std::vector<Posting>* postings(std::string_view term) const { return terms_.find(term); }
  int doc_freq(std::string_view term) const;
  // The bounds of term's list in blocks of BOUND_BLOCK postings, made by
  // finish; null for a short list or before finish.
  const std::vector<BlockBound>* block_bounds(std::string_view term) const { return bounds_.find(term); }
  uint32_t doc_length(size_t slot) const {
    const auto* c = static_cast<const uint32_t*>(lengths_.get(slot >> CHUNK_SHIFT));
    return c[slot & (CHUNK_SLOTS - 1)];
  }
  size_t total_tokens() const { return total_tokens_.load(); }
  size_t term_count() const { return terms_.size(); }
  size_t memory_bytes() const;

private:
  ShardedMap<std::vector<Posting>> terms_;
  ShardedMap<std::vector<BlockBound>> bounds_;  // sharded as terms_
  ChunkList lengths_;
  std::atomic<size_t> total_tokens_{0};
  std::atomic<size_t> posting_count_{0};
  std::atomic<size_t> posting_bytes_{0};  // reserved room, known exactly after finish
};

}  // namespace hybridstore
