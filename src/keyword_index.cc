/*
 * Counts each document's terms into a per-thread batch, then merges batches into sharded posting
 * lists, with document lengths kept in a chunked column by slot. A length is written as soon as
 * its document is indexed, while postings and totals wait for the merge. Finishing sorts the lists
 * by slot and builds block bounds for long ones; from then on merges extend those bounds, and
 * removals find postings by binary search. Compaction renumbers slots, drops postings without a
 * new slot and rebuilds the bounds from the moved lengths.
 */
#include "keyword_index.h"

#include <algorithm>

#include "thread_pool.h"
#include "tokenizer.h"

namespace hybridstore {

// The chunk count rounds up: a capacity of 20000 gives (20000 + 16383) / 16384 = 2 chunks.
KeywordIndex::KeywordIndex(size_t capacity)
    : lengths_(CHUNK_SLOTS * sizeof(uint32_t), (capacity + CHUNK_SLOTS - 1) / CHUNK_SLOTS, false) {}

bool KeywordIndex::ensure(size_t slot) { return lengths_.ensure(slot >> CHUNK_SHIFT) != nullptr; }

// Leaves the term frequencies in batch.counts_ and returns the token count with repeats: "a b a"
// gives a=2, b=1 and length 3. Only the counts are reset, so postings gathered from earlier
// documents survive.
uint32_t KeywordIndex::count_terms(std::string_view text, const Analyzer* analyzer, KeywordBatch& batch) {
  batch.counts_.clear();
  uint32_t length = 0;
  if (analyzer != nullptr) {
    // Leased on the first call with an analyzer, then kept by the batch for later documents.
    if (!batch.analyzer_scratch_) batch.analyzer_scratch_ = analyzer->lease_scratch();
    std::string& key = batch.term_;
    analyzer->for_each_term(text, *batch.analyzer_scratch_, [&](std::string_view term) {
      key.assign(term.data(), term.size());
      ++batch.counts_[key];
      ++length;
    });
  } else {
    std::string& term = batch.term_;
    SimpleTokenizer::for_each_token(text, [&](std::string_view token) {
      term.assign(token.data(), token.size());
      SimpleTokenizer::to_lower_ascii(term);
      ++batch.counts_[term];
      ++length;
    });
  }
  return length;
}

void KeywordIndex::index(size_t slot, std::string_view text, const Analyzer* analyzer, KeywordBatch& batch) {
  const uint32_t length = count_terms(text, analyzer, batch);
  for (const auto& [t, tf] : batch.counts_) batch.postings_[t].push_back({static_cast<uint32_t>(slot), tf});
  // The slot's chunk must already be mapped by ensure, since the pointer is used without a null
  // check.
  auto* c = static_cast<uint32_t*>(lengths_.get(slot >> CHUNK_SHIFT));
  c[slot & (CHUNK_SLOTS - 1)] = length;
  batch.tokens_ += length;
  ++batch.documents_;
}

// Position j belongs to block j / 128, so from must continue exactly where blocks stops, or be 0
// with blocks empty. For 300 postings the blocks cover positions 0-127, 128-255 and 256-299; a
// posting appended at position 300 then updates the third. The list must ascend by slot for
// last_slot to be the block's highest.
void KeywordIndex::add_bounds(std::vector<BlockBound>& blocks, const std::vector<Posting>& list, size_t from) const {
  for (size_t j = from; j < list.size(); ++j) {
    const size_t b = j / BOUND_BLOCK;
    // The minimum starts at UINT32_MAX so that the block's first document sets it.
    if (b == blocks.size()) blocks.push_back({list[j].slot, 0, UINT32_MAX});
    BlockBound& bound = blocks[b];
    bound.last_slot = list[j].slot;
    bound.max_tf = std::max(bound.max_tf, list[j].tf);
    bound.min_length = std::min(bound.min_length, doc_length(list[j].slot));
  }
}

void KeywordIndex::extend_bounds(size_t submap, const std::string& term, const std::vector<Posting>& list,
                                 size_t from) {
  bounds_.with_submap(submap, [&](auto& map) {
    auto it = map.find(term);
    if (it != map.end()) {
      // Earlier positions are already covered, so only the appended ones are read.
      add_bounds(it->second, list, from);
    } else if (list.size() > 2 * BOUND_BLOCK) {
      // The list has just outgrown the unbounded size (257 postings or more), so its older
      // postings need bounds too, hence the start at 0.
      add_bounds(map[term], list, 0);
    }
  });
}

void KeywordIndex::merge(KeywordBatch& batch) {
  if (batch.documents_ == 1) {
    // One document (an upsert): a lock per term costs less than sorting its
    // terms by submap first.
    size_t count = 0, bytes = 0;
    for (auto& kv : batch.postings_) {
      const size_t submap = terms_.submap_of(kv.first);
      terms_.with_submap(submap, [&](auto& map) {
        auto [it, inserted] = map.try_emplace(kv.first);
        const size_t before = inserted ? 0 : it->second.capacity();
        // Taken before the insert: the position of the first new posting, where the bounds must
        // resume.
        const size_t from = it->second.size();
        it->second.insert(it->second.end(), kv.second.begin(), kv.second.end());
        bytes += it->second.capacity() - before;
        // Searches read the bounds by posting position: postings appended
        // after finish need bounds of their own.
        if (sorted_) extend_bounds(submap, kv.first, it->second, from);
      });
      count += kv.second.size();
    }
    total_tokens_.fetch_add(batch.tokens_);
    documents_.fetch_add(batch.documents_);
    posting_count_.fetch_add(count);
    // This path sums capacities in postings and converts here; the path for larger batches sums
    // bytes directly.
    posting_bytes_.fetch_add(bytes * sizeof(Posting));
    batch.postings_.clear();
    batch.tokens_ = batch.documents_ = 0;
    return;
  }
  using Entry = std::pair<const std::string, std::vector<Posting>>;
  constexpr size_t SUBMAPS = ShardedMap<std::vector<Posting>>::SUBMAP_COUNT;
  // Grouping the entries first means each submap is locked once. The pointers into batch.postings_
  // hold because that map is not changed until it is cleared at the end.
  std::vector<Entry*> by_submap[SUBMAPS];
  size_t count = 0;
  for (auto& kv : batch.postings_) {
    by_submap[terms_.submap_of(kv.first)].push_back(&kv);
    count += kv.second.size();
  }
  size_t bytes = 0;
  for (size_t i = 0; i < SUBMAPS; ++i) {
    if (by_submap[i].empty()) continue;
    terms_.with_submap(i, [&](auto& map) {
      for (Entry* kv : by_submap[i]) {
        auto [it, inserted] = map.try_emplace(kv->first);
        const size_t from = inserted ? 0 : it->second.size();
        if (inserted) {
          // A new term takes over the batch's vector, spare room included, which is why its
          // capacity is counted and not its size.
          it->second = std::move(kv->second);
          bytes += it->second.capacity() * sizeof(Posting);
        } else {
          const size_t before = it->second.capacity();
          it->second.insert(it->second.end(), kv->second.begin(), kv->second.end());
          bytes += (it->second.capacity() - before) * sizeof(Posting);
        }
        if (sorted_) extend_bounds(i, it->first, it->second, from);
      }
    });
  }
  total_tokens_.fetch_add(batch.tokens_);
  documents_.fetch_add(batch.documents_);
  posting_count_.fetch_add(count);
  posting_bytes_.fetch_add(bytes);
  batch.postings_.clear();
  batch.tokens_ = batch.documents_ = 0;
}

void KeywordIndex::finish(unsigned threads) {
  constexpr size_t SUBMAPS = ShardedMap<std::vector<Posting>>::SUBMAP_COUNT;
  std::atomic<size_t> bytes{0};
  // Sorting a posting costs about what reading a few dozen bytes does.
  const unsigned workers = workers_for(posting_count_.load() * 32, threads == 0 ? 1 : threads);
  // Each submap is one task, so no two workers touch the same list.
  parallel_for(SUBMAPS, workers, [&](size_t i, unsigned) {
    size_t mine = 0;
    std::vector<std::pair<std::string, std::vector<BlockBound>>> bounded;
    terms_.with_submap(i, [&](auto& map) {
      for (auto& kv : map) {
        std::vector<Posting>& list = kv.second;
        // Loading threads merge runs of ascending slots in any order.
        auto by_slot = [](const Posting& a, const Posting& b) { return a.slot < b.slot; };
        if (!std::is_sorted(list.begin(), list.end(), by_slot)) std::sort(list.begin(), list.end(), by_slot);
        // Reallocates only when more than an eighth is spare: 800 postings keep a capacity of 900
        // but are trimmed at 901.
        if (list.capacity() > list.size() + list.size() / 8) list.shrink_to_fit();
        mine += list.capacity() * sizeof(Posting);
        if (list.size() <= 2 * BOUND_BLOCK) continue;
        std::vector<BlockBound> blocks;
        blocks.reserve((list.size() + BOUND_BLOCK - 1) / BOUND_BLOCK);
        add_bounds(blocks, list, 0);
        mine += blocks.size() * sizeof(BlockBound);
        bounded.emplace_back(kv.first, std::move(blocks));
      }
    });
    // Stored after the terms lock is released; insert_or_assign replaces the bounds left by an
    // earlier run.
    bounds_.with_submap(i, [&](auto& map) {
      for (auto& [term, blocks] : bounded) map.insert_or_assign(std::move(term), std::move(blocks));
    });
    bytes.fetch_add(mine);
  });
  // Replaces the running sum kept by merge with what was just measured, the bounds' blocks
  // included.
  posting_bytes_.store(bytes.load());
  // Set only once every list is in order, because merge and remove change their behaviour on it.
  sorted_ = true;
}

int KeywordIndex::doc_freq(std::string_view term) const { return doc_freq(term, terms_.find(term)); }

// Needs the text and analyzer the slot was indexed with, since the terms are found by counting
// them again. removed_terms_ grows by one per distinct term, whatever its frequency, so it counts
// documents. Postings can be marked at once only in sorted lists; otherwise the removal is tallied
// in unmarked_ for mark_removed to settle.
void KeywordIndex::remove(size_t slot, std::string_view text, const Analyzer* analyzer) {
  count_terms(text, analyzer, remove_scratch_);
  for (const auto& kv : remove_scratch_.counts_) ++removed_terms_[kv.first];
  total_tokens_.fetch_sub(doc_length(slot));
  documents_.fetch_sub(1);
  if (sorted_)
    mark_postings(slot);
  else
    ++unmarked_;
}

// Works on the terms count_terms last left in remove_scratch_, and needs lists sorted by slot for
// the binary search.
void KeywordIndex::mark_postings(size_t slot) {
  for (const auto& kv : remove_scratch_.counts_) {
    std::vector<Posting>* list = terms_.find(kv.first);
    if (list == nullptr) continue;
    auto it = std::lower_bound(list->begin(), list->end(), static_cast<uint32_t>(slot),
                               [](const Posting& p, uint32_t s) { return p.slot < s; });
    // A zero frequency marks the posting as removed without erasing it, so later postings keep
    // their positions and blocks. The block's max_tf and min_length may now be looser than needed,
    // but still hold as limits.
    if (it != list->end() && it->slot == slot) it->tf = 0;
  }
}

// The second half of a removal made before the lists were sorted. The totals and removed_terms_
// were already adjusted by remove, so only the postings change here.
void KeywordIndex::mark_removed(size_t slot, std::string_view text, const Analyzer* analyzer) {
  count_terms(text, analyzer, remove_scratch_);
  mark_postings(slot);
  if (unmarked_ != 0) --unmarked_;
}

// new_slot maps each old slot to its new one or to NO_SLOT; slots past its end are dropped too.
// The mapping must keep slot order and never move a slot up, or the lists would lose their order
// and lengths would be overwritten before being read.
void KeywordIndex::compact(const std::vector<uint32_t>& new_slot, size_t count, unsigned threads) {
  constexpr size_t SUBMAPS = ShardedMap<std::vector<Posting>>::SUBMAP_COUNT;
  std::atomic<size_t> bytes{0}, postings{0};
  const unsigned workers = workers_for(posting_count_.load() * 16, threads == 0 ? 1 : threads);
  parallel_for(SUBMAPS, workers, [&](size_t i, unsigned) {
    size_t my_bytes = 0, my_postings = 0;
    terms_.with_submap(i, [&](auto& map) {
      for (auto it = map.begin(); it != map.end();) {
        std::vector<Posting>& list = it->second;
        size_t kept = 0;
        for (const Posting& p : list) {
          const uint32_t to = p.slot < new_slot.size() ? new_slot[p.slot] : NO_SLOT;
          // Compacts in place, as kept never passes the posting being read. With new_slot {0,
          // NO_SLOT, 1}, postings for slots 0, 1 and 2 become two, for slots 0 and 1.
          if (to != NO_SLOT) list[kept++] = {to, p.tf};
        }
        if (kept == 0) {
          // The iterator moves on before its old element is erased, which would invalidate it.
          map.erase(it++);
          continue;
        }
        list.resize(kept);
        if (list.capacity() > kept + kept / 8) list.shrink_to_fit();
        my_bytes += list.capacity() * sizeof(Posting);
        my_postings += kept;
        ++it;
      }
    });
    bytes.fetch_add(my_bytes);
    postings.fetch_add(my_postings);
  });
  // Lengths move down to their new slots, in slot order.
  for (size_t s = 0; s < new_slot.size(); ++s) {
    const uint32_t to = new_slot[s];
    if (to == NO_SLOT || to == s) continue;
    auto* from = static_cast<uint32_t*>(lengths_.get(s >> CHUNK_SHIFT));
    auto* dest = static_cast<uint32_t*>(lengths_.get(to >> CHUNK_SHIFT));
    dest[to & (CHUNK_SLOTS - 1)] = from[s & (CHUNK_SLOTS - 1)];
  }
  const size_t chunks = (count + CHUNK_SLOTS - 1) / CHUNK_SLOTS;
  // The second argument is the bytes used in the last kept chunk: a count of 20000 keeps 2 chunks
  // and (20000 - 16384) * 4 = 14464 bytes of the second.
  lengths_.release_from(chunks, (count - (chunks == 0 ? 0 : (chunks - 1) * CHUNK_SLOTS)) * sizeof(uint32_t));
  // The bounds go with the postings and slots they described.
  parallel_for(SUBMAPS, workers, [&](size_t i, unsigned) {
    std::vector<std::pair<std::string, std::vector<BlockBound>>> bounded;
    if (sorted_) {
      terms_.with_submap(i, [&](auto& map) {
        for (const auto& kv : map) {
          if (kv.second.size() <= 2 * BOUND_BLOCK) continue;
          std::vector<BlockBound> blocks;
          // add_bounds looks up lengths by the new slots, so this pass has to follow the move of
          // the lengths.
          add_bounds(blocks, kv.second, 0);
          bounded.emplace_back(kv.first, std::move(blocks));
        }
      });
    }
    bounds_.with_submap(i, [&](auto& map) {
      map.clear();
      for (auto& [term, blocks] : bounded) map.emplace(std::move(term), std::move(blocks));
    });
  });
  // The removed documents' postings are gone, so their counts must go too; swapping with an empty
  // map also gives up the table's storage.
  absl::flat_hash_map<std::string, uint32_t>().swap(removed_terms_);
  unmarked_ = 0;
  posting_bytes_.store(bytes.load());
  posting_count_.store(postings.load());
}

size_t KeywordIndex::memory_bytes() const {
  // A dictionary entry: its slot in the submap (key and list headers) and its
  // control byte, with the table's spare room.
  constexpr size_t PER_TERM = (sizeof(std::string) + sizeof(std::vector<Posting>) + 1) * 8 / 7;
  // With a 32-byte string and a 24-byte vector, an entry is estimated at 57 * 8 / 7 = 65 bytes.
  return posting_bytes_.load() + term_count() * PER_TERM + lengths_.mapped_chunks() * lengths_.chunk_bytes();
}

}  // namespace hybridstore
