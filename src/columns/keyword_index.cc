/*
 * Maintains an inverted index from each term to its postings, with a length per slot and per-block
 * bounds for long lists. A loader collects postings in a KeywordBatch through index, and merge
 * appends them to the shared, sharded map. Finish then puts each list in slot order and builds the
 * bounds; from there on merge extends bounds as it appends, and remove can find postings by binary
 * search. Removal leaves postings in place with a term frequency of 0 until compact drops them and
 * renumbers the slots. Searches must not overlap with changes to the lists, since block_bounds
 * reads them outside the lock.
 */
#include "columns/keyword_index.h"

#include <algorithm>
#include <new>

#include "base/thread_pool.h"
#include "text/tokenizer.h"

namespace hybridstore {

namespace {

// Working room reused from list to list by one worker, so that sorting many lists does not
// allocate for each.
struct SortScratch {
  std::vector<size_t> runs, next_runs;
  std::vector<Posting> buffer;
};

// Puts a posting list in slot order. Loading threads merge runs of ascending
// slots in any order, so the list is a few such runs: they are merged pairwise,
// in passes, rather than sorted afresh. The list keeps its own memory.
void sort_by_slot(std::vector<Posting>& list, SortScratch& scratch) {
  auto by_slot = [](const Posting& a, const Posting& b) { return a.slot < b.slot; };
  std::vector<size_t>& runs = scratch.runs;
  // Holds the start of each run and, once the list's size is added, the end of the last. Slots 5 6
  // 1 2 9 3 give 0, 2, 5 and 6: three runs. The first pass merges two and copies the third,
  // leaving 0, 5, 6; the second leaves 0, 6, which ends the loop. An empty list has the single
  // entry 0 and returns early.
  runs.assign(1, 0);
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].slot < list[i - 1].slot) runs.push_back(i);
  }
  if (runs.size() == 1) return;
  runs.push_back(list.size());
  std::vector<Posting>& buffer = scratch.buffer;
  buffer.resize(list.size());
  Posting* from = list.data();
  Posting* to = buffer.data();
  while (runs.size() > 2) {
    std::vector<size_t>& next = scratch.next_runs;
    next.assign(1, 0);
    size_t r = 0;
    for (; r + 2 < runs.size(); r += 2) {
      std::merge(from + runs[r], from + runs[r + 1], from + runs[r + 1], from + runs[r + 2], to + runs[r], by_slot);
      next.push_back(runs[r + 2]);
    }
    // With an odd number of runs the last has no partner. It must still be copied across, because
    // the next pass reads only from the other buffer.
    if (r + 1 < runs.size()) {
      std::copy(from + runs[r], from + runs[r + 1], to + runs[r]);
      next.push_back(runs[r + 1]);
    }
    runs.swap(next);
    std::swap(from, to);
  }
  // After an odd number of passes the sorted postings lie in the scratch buffer and have to be
  // brought home.
  if (from != list.data()) std::copy(from, from + list.size(), list.data());
}

}  // namespace

KeywordIndex::KeywordIndex(size_t capacity)
    : lengths_(CHUNK_SLOTS * sizeof(uint32_t), (capacity + CHUNK_SLOTS - 1) / CHUNK_SLOTS) {}

// Must succeed for a slot before index is called with it, since index writes the length without
// checking the chunk.
bool KeywordIndex::ensure(size_t slot) { return lengths_.ensure(slot >> CHUNK_SHIFT) != nullptr; }

// Leaves the count of each distinct term in batch.counts_ and returns the number of tokens,
// repeats included: red, Red, fox through the simple tokenizer gives red 2 and fox 1, and returns
// 3. Removal counts through here as well, so it needs the same text and analyzer as indexing to
// arrive at the same terms.
uint32_t KeywordIndex::count_terms(std::string_view text, const Analyzer* analyzer, KeywordBatch& batch) {
  batch.counts_.clear();
  uint32_t length = 0;
  if (analyzer != nullptr) {
    // Leased at the first use and kept by the batch. A later call with another analyzer would
    // still get this one's scratch, so a batch should stay with one analyzer.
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

// The length goes straight to the shared column, but the postings stay in the batch until merge.
// Merge can therefore read the lengths of the new slots when it extends bounds.
void KeywordIndex::index(size_t slot, std::string_view text, const Analyzer* analyzer, KeywordBatch& batch) {
  const uint32_t length = count_terms(text, analyzer, batch);
  for (const auto& [t, tf] : batch.counts_) batch.postings_[t].push_back({static_cast<uint32_t>(slot), tf});
  auto* c = static_cast<uint32_t*>(lengths_.get(slot >> CHUNK_SHIFT));
  c[slot & (CHUNK_SLOTS - 1)] = length;
  batch.tokens_ += length;
  ++batch.documents_;
}

// Blocks must already cover the positions before from. A partly filled last block is widened first
// and new ones are added after it: from = BOUND_BLOCK + 1 starts by updating the second block. The
// list must be in slot order for last_slot to be the highest slot of its block.
void KeywordIndex::add_bounds(std::vector<BlockBound>& blocks, const PostingList& list, size_t from) const {
  for (size_t j = from; j < list.size(); ++j) {
    const size_t b = j / BOUND_BLOCK;
    if (b == blocks.size()) blocks.push_back({list[j].slot, 0, UINT32_MAX});
    BlockBound& bound = blocks[b];
    bound.last_slot = list[j].slot;
    bound.max_tf = std::max(bound.max_tf, list[j].tf);
    bound.min_length = std::min(bound.min_length, doc_length(list[j].slot));
  }
}

void KeywordIndex::extend_bounds(size_t submap, const std::string& term, const PostingList& list, size_t from) {
  bounds_.with_submap(submap, [&](auto& map) {
    auto it = map.find(term);
    if (it != map.end()) {
      // Only the new positions are read here. A list that has just outgrown two blocks had no
      // bounds until now, so the branch below starts from position 0.
      add_bounds(*it->second, list, from);
    } else if (list.size() > 2 * BOUND_BLOCK) {
      auto blocks = std::make_unique<std::vector<BlockBound>>();
      add_bounds(*blocks, list, 0);
      map.emplace(term, std::move(blocks));
    }
  });
}

// Returns null for an unknown term and for a list of at most two blocks. The vector is held
// through a pointer, so its address survives growth of the map, but compact frees it and a new
// finish replaces it.
const std::vector<BlockBound>* KeywordIndex::block_bounds(std::string_view term) const {
  const size_t submap = bounds_.submap_of(term);
  const std::vector<BlockBound>* found = nullptr;
  bounds_.with_submap(submap, [&](auto& map) {
    auto it = map.find(absl::string_view(term.data(), term.size()));
    if (it != map.end()) found = it->second.get();
  });
  if (found != nullptr || !bounds_on_search_) return found;
  // Not made yet (after finish_views): made here, outside the lock, from the
  // list as it is; searches hold off changes, so the list stays so. Two
  // searches may both make them; the first kept serves both.
  const PostingList* list = terms_.find(term);
  if (list == nullptr || list->size() <= 2 * BOUND_BLOCK) return nullptr;
  auto blocks = std::make_unique<std::vector<BlockBound>>();
  blocks->reserve((list->size() + BOUND_BLOCK - 1) / BOUND_BLOCK);
  add_bounds(*blocks, *list, 0);
  // Taken before the move below, which may leave blocks empty.
  const size_t made = blocks->capacity() * sizeof(BlockBound);
  bounds_.with_submap(submap, [&](auto& map) {
    // If another search got here first, try_emplace keeps its entry, and this copy is freed on
    // return without being counted.
    auto [it, fresh] = map.try_emplace(std::string(term), std::move(blocks));
    if (fresh) searched_bound_bytes_.fetch_add(made);
    found = it->second.get();
  });
  return found;
}

// Appends the batch's postings and leaves the batch empty for reuse. Nothing is sorted here, so
// after finish a batch must bring slots higher than those its lists already hold, or the binary
// search in mark_postings would miss postings.
void KeywordIndex::merge(KeywordBatch& batch) {
  if (batch.documents_ == 1) {
    // One document (an upsert): a lock per term costs less than sorting its
    // terms by submap first.
    size_t count = 0, bytes = 0;
    for (auto& kv : batch.postings_) {
      const size_t submap = terms_.submap_of(kv.first);
      terms_.with_submap(submap, [&](auto& map) {
        auto [it, inserted] = map.try_emplace(kv.first);
        // Only the growth in capacity is added to the total, since the list's earlier room was
        // counted before.
        const size_t before = inserted ? 0 : it->second.capacity();
        const size_t from = it->second.size();
        std::vector<Posting>& list = own(it->second);
        list.insert(list.end(), kv.second.begin(), kv.second.end());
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
    posting_bytes_.fetch_add(bytes * sizeof(Posting));
    batch.postings_.clear();
    batch.tokens_ = batch.documents_ = 0;
    return;
  }
  using Entry = std::pair<const std::string, std::vector<Posting>>;
  constexpr size_t SUBMAPS = ShardedMap<PostingList>::SUBMAP_COUNT;
  // Grouping by submap lets each lock be taken once for all its terms. The pointers hold because
  // batch.postings_ gains and loses no entries until the clear at the end.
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
          // A new term takes over the batch's vector without copying a posting.
          it->second = PostingList(std::move(kv->second));
          bytes += it->second.capacity() * sizeof(Posting);
        } else {
          const size_t before = it->second.capacity();
          std::vector<Posting>& list = own(it->second);
          list.insert(list.end(), kv->second.begin(), kv->second.end());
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
  constexpr size_t SUBMAPS = ShardedMap<PostingList>::SUBMAP_COUNT;
  // These pointers are used after the submap's lock is released, so no term may be inserted or
  // erased while finish runs.
  struct List {
    const std::string* term;
    PostingList* postings;
  };
  // Sorting a posting costs about what reading a few dozen bytes does.
  const unsigned workers = workers_for(posting_count_.load() * 32, threads == 0 ? 1 : threads);
  // The lists are shared out in pieces, the long ones first and one to a
  // piece: by whole submaps, the pass waited for the submap that held the
  // most common terms, and for any worker that took two submaps.
  std::vector<List> short_lists[SUBMAPS], long_lists[SUBMAPS];
  parallel_for(SUBMAPS, workers, [&](size_t i, unsigned) {
    terms_.with_submap(i, [&](auto& map) {
      short_lists[i].reserve(map.size());
      for (auto& kv : map)
        (kv.second.size() > LONG_LIST ? long_lists[i] : short_lists[i]).push_back({&kv.first, &kv.second});
    });
  });
  struct Piece {
    size_t submap;
    const List* begin;
    const List* end;
  };
  std::vector<Piece> pieces;
  for (size_t i = 0; i < SUBMAPS; ++i) {
    for (const List& list : long_lists[i]) pieces.push_back({i, &list, &list + 1});
  }
  // Longest first, so that no worker is left alone at the end with a long list picked up late. The
  // pieces of short lists are added after this sort and so run last.
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.begin->postings->size() > b.begin->postings->size(); });
  for (size_t i = 0; i < SUBMAPS; ++i) {
    const List* next = short_lists[i].data();
    const List* end = next + short_lists[i].size();
    while (next != end) {
      const List* piece_end = next;
      // Each list counts 8 more than its postings, so that a great many tiny lists also fill a
      // piece: lists of one posting count 9 each. The sum starts at 0, so a piece takes at least
      // one list and the outer loop moves on.
      for (size_t postings = 0; piece_end != end && postings < LONG_LIST; ++piece_end)
        postings += piece_end->postings->size() + 8;
      pieces.push_back({i, next, piece_end});
      next = piece_end;
    }
  }

  std::atomic<size_t> bytes{0};
  std::vector<SortScratch> scratch_of(workers);
  parallel_for(pieces.size(), workers, [&](size_t p, unsigned worker) {
    SortScratch& scratch = scratch_of[worker];
    size_t mine = 0;
    for (const List* it = pieces[p].begin; it != pieces[p].end; ++it) {
      PostingList& list = *it->postings;
      // A view was read in slot order, checked so.
      if (!list.is_view()) {
        std::vector<Posting>& own = list.own();
        sort_by_slot(own, scratch);
        // Up to an eighth of spare room is kept rather than paying for a reallocation: 800
        // postings may hold room for 900.
        if (own.capacity() > own.size() + own.size() / 8) own.shrink_to_fit();
      }
      mine += list.capacity() * sizeof(Posting);
      // The same limit as in extend_bounds, block_bounds and compact. Change them together.
      if (list.size() <= 2 * BOUND_BLOCK) continue;
      std::vector<BlockBound> blocks;
      blocks.reserve((list.size() + BOUND_BLOCK - 1) / BOUND_BLOCK);
      // Has to follow the sort, because blocks are cut by position and record their last slot.
      add_bounds(blocks, list, 0);
      mine += blocks.size() * sizeof(BlockBound);
      auto held = std::make_unique<std::vector<BlockBound>>(std::move(blocks));
      bounds_.with_submap(pieces[p].submap, [&](auto& map) { map.insert_or_assign(*it->term, std::move(held)); });
    }
    bytes.fetch_add(mine);
  });
  // Replaces the running total kept by merge with a fresh count, which includes the bounds built
  // here.
  posting_bytes_.store(bytes.load());
  // Set once all lists are in order: from now on merge extends bounds and remove marks postings
  // directly.
  sorted_ = true;
}

int KeywordIndex::doc_freq(std::string_view term) const { return doc_freq(term, terms_.find(term)); }

// Takes the document out of the totals at once and notes its terms in removed_terms_, while its
// postings stay in the lists. Marking them waits if marks are held, when the slot is queued, or if
// the lists are not sorted yet, when it is only counted in unmarked_ for mark_removed to settle.
void KeywordIndex::remove(size_t slot, std::string_view text, const Analyzer* analyzer) {
  count_terms(text, analyzer, remove_scratch_);
  for (const auto& kv : remove_scratch_.counts_) ++removed_terms_[kv.first];
  total_tokens_.fetch_sub(doc_length(slot));
  documents_.fetch_sub(1);
  if (marks_held_)
    held_marks_.push_back(static_cast<uint32_t>(slot));
  else if (sorted_)
    mark_postings(slot);
  else
    ++unmarked_;
}

// Ends the holding of marks and hands over the slots queued meanwhile. Their postings are still
// unmarked, and the index no longer remembers them.
std::vector<uint32_t> KeywordIndex::release_marks() {
  marks_held_ = false;
  std::vector<uint32_t> held;
  held.swap(held_marks_);
  return held;
}

// Works on the terms that count_terms last left in remove_scratch_, so call that for the same
// document just before. The lists must be in slot order for the search.
void KeywordIndex::mark_postings(size_t slot) {
  for (const auto& kv : remove_scratch_.counts_) {
    PostingList* list = terms_.find(kv.first);
    if (list == nullptr) continue;
    auto it = std::lower_bound(list->begin(), list->end(), static_cast<uint32_t>(slot),
                               [](const Posting& p, uint32_t s) { return p.slot < s; });
    if (it == list->end() || it->slot != slot) continue;
    // Where it is, before a view is copied: the copy moves it.
    const size_t at = static_cast<size_t>(it - list->begin());
    // The posting stays, with frequency 0, so positions do not shift and the block bounds still
    // hold: a maximum may now be too high, but not too low.
    own(*list)[at].tf = 0;
  }
}

// The later half of a removal whose marking was put off. The totals and removed_terms_ were
// updated by remove and are not touched again.
void KeywordIndex::mark_removed(size_t slot, std::string_view text, const Analyzer* analyzer) {
  count_terms(text, analyzer, remove_scratch_);
  mark_postings(slot);
  if (unmarked_ != 0) --unmarked_;
}

// Rewrites everything for the new slot numbers, in an order that matters: postings first, then
// lengths, then bounds, which read both. Slots must keep their order and move only downwards, as
// lists and lengths are rewritten in place. With new_slot = {0, NO_SLOT, 1}, postings of slots 0,
// 1 and 2 become those of 0 and 1.
void KeywordIndex::compact(const std::vector<uint32_t>& new_slot, size_t count, unsigned threads) {
  constexpr size_t SUBMAPS = ShardedMap<PostingList>::SUBMAP_COUNT;
  std::atomic<size_t> bytes{0}, postings{0};
  const unsigned workers = workers_for(posting_count_.load() * 16, threads == 0 ? 1 : threads);
  parallel_for(SUBMAPS, workers, [&](size_t i, unsigned) {
    size_t my_bytes = 0, my_postings = 0;
    terms_.with_submap(i, [&](auto& map) {
      for (auto it = map.begin(); it != map.end();) {
        std::vector<Posting>& list = it->second.own();
        size_t kept = 0;
        for (const Posting& p : list) {
          // Slots past the end of new_slot are dropped like removed ones.
          const uint32_t to = p.slot < new_slot.size() ? new_slot[p.slot] : NO_SLOT;
          // Kept never passes the posting being read, so nothing unread is overwritten.
          if (to != NO_SLOT) list[kept++] = {to, p.tf};
        }
        if (kept == 0) {
          // The iterator steps on before the erase, which invalidates the one it is given.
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
  // The second argument is the bytes in use in the last chunk kept: for CHUNK_SLOTS + 10 slots,
  // two chunks stay and 10 lengths, 40 bytes, of the second. A count of 0 keeps no chunk and
  // passes 0.
  lengths_.release_from(chunks, (count - (chunks == 0 ? 0 : (chunks - 1) * CHUNK_SLOTS)) * sizeof(uint32_t));
  // The bounds go with the postings and slots they described.
  parallel_for(SUBMAPS, workers, [&](size_t i, unsigned) {
    // Built from the compacted lists before the old bounds are cleared, then moved in under the
    // bounds' own lock.
    std::vector<std::pair<std::string, std::unique_ptr<std::vector<BlockBound>>>> bounded;
    if (sorted_) {
      terms_.with_submap(i, [&](auto& map) {
        for (const auto& kv : map) {
          if (kv.second.size() <= 2 * BOUND_BLOCK) continue;
          auto blocks = std::make_unique<std::vector<BlockBound>>();
          add_bounds(*blocks, kv.second, 0);
          bounded.emplace_back(kv.first, std::move(blocks));
        }
      });
    }
    bounds_.with_submap(i, [&](auto& map) {
      map.clear();
      for (auto& [term, blocks] : bounded) map.emplace(std::move(term), std::move(blocks));
    });
  });
  searched_bound_bytes_.store(0);  // those bounds were rebuilt above, not counted
  // Swapping with an empty map also frees the table. The terms noted there belonged to postings
  // that are now gone, so counting them further would subtract them twice.
  absl::flat_hash_map<std::string, uint32_t>().swap(removed_terms_);
  unmarked_ = 0;
  held_marks_.clear();  // their postings are gone
  viewed_ = 0;
  posting_bytes_.store(bytes.load());
  posting_count_.store(postings.load());
}

size_t KeywordIndex::memory_bytes() const {
  // A dictionary entry: its slot in the submap (key and list headers) and its
  // control byte, with the table's spare room.
  constexpr size_t PER_TERM = (sizeof(std::string) + sizeof(PostingList) + 1) * 8 / 7;
  // The length column counts by whole mapped chunks, however few of their slots are used.
  return posting_bytes_.load() + searched_bound_bytes_.load() + term_count() * PER_TERM +
         lengths_.mapped_chunks() * lengths_.chunk_bytes();
}

// Gives each list that is still a view memory of its own. If memory runs out partway, the lists
// already copied stay owned and counted, and a later call passes over them.
bool KeywordIndex::own_all() {
  if (viewed_ == 0) return true;
  try {
    for (size_t i = 0; i < ShardedMap<PostingList>::SUBMAP_COUNT; ++i) {
      terms_.with_submap(i, [&](auto& map) {
        for (auto& kv : map) {
          if (kv.second.is_view()) posting_bytes_.fetch_add(own(kv.second).capacity() * sizeof(Posting));
        }
      });
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace hybridstore
