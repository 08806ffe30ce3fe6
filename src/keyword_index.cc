#include "keyword_index.h"

#include <algorithm>

#include "thread_pool.h"
#include "tokenizer.h"

namespace hybridstore {

KeywordIndex::KeywordIndex(size_t capacity)
    : lengths_(CHUNK_SLOTS * sizeof(uint32_t), (capacity + CHUNK_SLOTS - 1) / CHUNK_SLOTS, false) {}

bool KeywordIndex::ensure(size_t slot) { return lengths_.ensure(slot >> CHUNK_SHIFT) != nullptr; }

void KeywordIndex::index(size_t slot, std::string_view text, const Analyzer* analyzer, KeywordBatch& batch) {
  batch.counts_.clear();
  uint32_t length = 0;
  if (analyzer != nullptr) {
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
  for (const auto& [t, tf] : batch.counts_) batch.postings_[t].push_back({static_cast<uint32_t>(slot), tf});
  auto* c = static_cast<uint32_t*>(lengths_.get(slot >> CHUNK_SHIFT));
  c[slot & (CHUNK_SLOTS - 1)] = length;
  batch.tokens_ += length;
  ++batch.documents_;
}

void KeywordIndex::merge(KeywordBatch& batch) {
  using Entry = std::pair<const std::string, std::vector<Posting>>;
  constexpr size_t SUBMAPS = ShardedMap<std::vector<Posting>>::SUBMAP_COUNT;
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
        if (inserted) {
          it->second = std::move(kv->second);
          bytes += it->second.capacity() * sizeof(Posting);
        } else {
          const size_t before = it->second.capacity();
          it->second.insert(it->second.end(), kv->second.begin(), kv->second.end());
          bytes += (it->second.capacity() - before) * sizeof(Posting);
        }
      }
    });
  }
  total_tokens_.fetch_add(batch.tokens_);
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
  parallel_for(SUBMAPS, workers, [&](size_t i, unsigned) {
    size_t mine = 0;
    std::vector<std::pair<std::string, std::vector<BlockBound>>> bounded;
    terms_.with_submap(i, [&](auto& map) {
      for (auto& kv : map) {
        std::vector<Posting>& list = kv.second;
        // Loading threads merge runs of ascending slots in any order.
        auto by_slot = [](const Posting& a, const Posting& b) { return a.slot < b.slot; };
        if (!std::is_sorted(list.begin(), list.end(), by_slot)) std::sort(list.begin(), list.end(), by_slot);
        if (list.capacity() > list.size() + list.size() / 8) list.shrink_to_fit();
        mine += list.capacity() * sizeof(Posting);
        if (list.size() <= 2 * BOUND_BLOCK) continue;
        std::vector<BlockBound> blocks((list.size() + BOUND_BLOCK - 1) / BOUND_BLOCK);
        for (size_t b = 0; b < blocks.size(); ++b) {
          const size_t end = std::min(list.size(), (b + 1) * BOUND_BLOCK);
          BlockBound bound{list[end - 1].slot, 0, UINT32_MAX};
          for (size_t j = b * BOUND_BLOCK; j < end; ++j) {
            bound.max_tf = std::max(bound.max_tf, list[j].tf);
            bound.min_length = std::min(bound.min_length, doc_length(list[j].slot));
          }
          blocks[b] = bound;
        }
        mine += blocks.size() * sizeof(BlockBound);
        bounded.emplace_back(kv.first, std::move(blocks));
      }
    });
    bounds_.with_submap(i, [&](auto& map) {
      for (auto& [term, blocks] : bounded) map.insert_or_assign(std::move(term), std::move(blocks));
    });
    bytes.fetch_add(mine);
  });
  posting_bytes_.store(bytes.load());
}

int KeywordIndex::doc_freq(std::string_view term) const {
  const std::vector<Posting>* list = terms_.find(term);
  return list == nullptr ? 0 : static_cast<int>(list->size());
}

size_t KeywordIndex::memory_bytes() const {
  // A dictionary entry: its slot in the submap (key and list headers) and its
  // control byte, with the table's spare room.
  constexpr size_t PER_TERM = (sizeof(std::string) + sizeof(std::vector<Posting>) + 1) * 8 / 7;
  return posting_bytes_.load() + term_count() * PER_TERM + lengths_.mapped_chunks() * lengths_.chunk_bytes();
}

}  // namespace hybridstore
