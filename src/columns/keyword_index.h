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
#include "base/sharded_map.h"
#include "columns/chunk_list.h"
#include "text/analyzer.h"

namespace hybridstore {

struct Posting {
  uint32_t slot;
  uint32_t tf;  // occurrences of the term in the document
};

// One term's postings in slot order: held in memory of their own, or a view
// of postings that lie elsewhere (a mapped snapshot, which its owner keeps
// alive) until a change needs them writable and copies them.
class PostingList {
public:
  PostingList() = default;
  explicit PostingList(std::vector<Posting>&& postings) : own_(std::move(postings)) {}
  static PostingList view(const Posting* first, size_t count) {
    PostingList list;
    list.view_ = first;
    list.view_size_ = count;
    return list;
  }

  size_t size() const { return view_ != nullptr ? view_size_ : own_.size(); }
  bool empty() const { return size() == 0; }
  const Posting* data() const { return view_ != nullptr ? view_ : own_.data(); }
  const Posting* begin() const { return data(); }
  const Posting* end() const { return data() + size(); }
  const Posting& operator[](size_t i) const { return data()[i]; }
  const Posting& back() const { return data()[size() - 1]; }
  // The room it holds of its own: none for a view.
  size_t capacity() const { return view_ != nullptr ? 0 : own_.capacity(); }
  bool is_view() const { return view_ != nullptr; }
  // The postings, writable: a view copied first.
  std::vector<Posting>& own() {
    if (view_ != nullptr) {
      own_.assign(view_, view_ + view_size_);
      view_ = nullptr;
      view_size_ = 0;
    }
    return own_;
  }

private:
  std::vector<Posting> own_;
  const Posting* view_ = nullptr;
  size_t view_size_ = 0;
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
  // finish hands lists longer than this to its workers one by one, shorter
  // ones in pieces of about this many postings.
  static constexpr size_t LONG_LIST = 4096;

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
  // finish for lists that are all views already checked in slot order: the
  // bounds are left to the first search of each term, so that an open costs
  // only its checks.
  void finish_views() {
    sorted_ = true;
    bounds_on_search_ = true;
  }

  // Takes slot's document (whose text is `text`) out of the statistics: the
  // document count, the token total and its terms' document frequencies. Its
  // postings stay until compact; readers skip removed slots themselves.
  // The terms are counted as index counted them, with the same analyzer.
  void remove(size_t slot, std::string_view text, const Analyzer* analyzer);
  // Marks slot's postings with a term frequency of 0, which keyword search
  // skips without asking which slots are removed; the lists must be in slot
  // order (after finish). remove does it itself once they are.
  void mark_removed(size_t slot, std::string_view text, const Analyzer* analyzer);
  // While held, remove leaves the postings as they are (a snapshot being
  // written reads them) and keeps the slots, for release_marks to give back:
  // the caller marks them then with mark_removed. Searches skip removed slots
  // by the store's set of them either way.
  void hold_marks() { marks_held_ = true; }
  std::vector<uint32_t> release_marks();
  // Drops the postings of removed slots and renumbers the rest: slot s becomes
  // new_slot[s], or goes where that is NO_SLOT. The order of slots must be
  // kept. count is the number of slots left.
  static constexpr uint32_t NO_SLOT = UINT32_MAX;
  void compact(const std::vector<uint32_t>& new_slot, size_t count, unsigned threads);

  // Lookups under the term's submap lock only; the lists stay valid while
  // nothing is merged.
  const PostingList* postings(std::string_view term) const { return terms_.find(term); }
  // Documents holding the term, removed ones not counted.
  int doc_freq(std::string_view term) const;
  // The bounds of term's list in blocks of BOUND_BLOCK postings, made by
  // finish (or, after finish_views, by the first search that asks), kept up
  // by merges after it and rebuilt by compact; null for a short list or
  // before finish. Safe from concurrent searches.
  const std::vector<BlockBound>* block_bounds(std::string_view term) const;
  // The same for a list that postings(term) returned.
  int doc_freq(std::string_view term, const PostingList* list) const {
    if (list == nullptr) return 0;
    if (removed_terms_.empty()) return static_cast<int>(list->size());
    auto it = removed_terms_.find(absl::string_view(term.data(), term.size()));
    return static_cast<int>(list->size() - (it == removed_terms_.end() ? 0 : it->second));
  }
  uint32_t doc_length(size_t slot) const {
    const auto* c = static_cast<const uint32_t*>(lengths_.get(slot >> CHUNK_SHIFT));
    return c[slot & (CHUNK_SLOTS - 1)];
  }
  size_t total_tokens() const { return total_tokens_.load(); }
  // Documents indexed and not removed.
  size_t documents() const { return documents_.load(); }
  size_t term_count() const { return terms_.size(); }
  size_t memory_bytes() const;
  // Postings read in place as views (a mapped snapshot's), not yet copied.
  size_t viewed_postings() const { return viewed_; }
  // Copies every view into memory of the index's own; false when no memory is left.
  bool own_all();

private:
  friend struct SnapshotAccess;
  void mark_postings(size_t slot);  // for the terms counted in remove_scratch_
  // list's postings, writable, a view copied first.
  std::vector<Posting>& own(PostingList& list) {
    if (list.is_view()) viewed_ -= list.size();
    return list.own();
  }
  // Counts text's terms into batch.counts_ and returns its length.
  static uint32_t count_terms(std::string_view text, const Analyzer* analyzer, KeywordBatch& batch);
  // Extends term's block bounds over list's postings from `from` on (once
  // the lists are in slot order), making them when the list has grown long.
  void extend_bounds(size_t submap, const std::string& term, const PostingList& list, size_t from);
  // The bounds of postings [from, end) of list added to blocks.
  void add_bounds(std::vector<BlockBound>& blocks, const PostingList& list, size_t from) const;

  ShardedMap<PostingList> terms_;
  // Sharded as terms_; each term's bounds held apart, so that a search
  // adding a term's bounds moves none that another search reads.
  mutable ShardedMap<std::unique_ptr<std::vector<BlockBound>>> bounds_;
  mutable std::atomic<size_t> searched_bound_bytes_{0};  // bounds that searches made
  ChunkList lengths_;
  std::atomic<size_t> total_tokens_{0};
  std::atomic<size_t> documents_{0};
  // Per term, the postings of removed documents still in its list.
  absl::flat_hash_map<std::string, uint32_t> removed_terms_;
  bool sorted_ = false;            // every posting list in slot order
  bool bounds_on_search_ = false;  // long lists' bounds left to block_bounds
  size_t unmarked_ = 0;            // removed documents whose postings are not marked
  bool marks_held_ = false;
  std::vector<uint32_t> held_marks_;
  KeywordBatch remove_scratch_;
  std::atomic<size_t> posting_count_{0};
  std::atomic<size_t> posting_bytes_{0};  // reserved room, known exactly after finish
  size_t viewed_ = 0;                     // postings in views
};

}  // namespace hybridstore
