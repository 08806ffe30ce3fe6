// Many vector queries in one scan: each block of embeddings is read from
// memory once for a whole tile of queries, and scored by the same kernel as a
// single query, so each answer equals that of the query alone.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "columns/slot_set.h"

namespace hybridstore {

using BatchHits = std::vector<std::vector<std::pair<float, size_t>>>;  // per query: (score, slot), best first

// The k best inner products of each of `count` queries (packed one after
// another, `dimension` floats each) over slots [0, n), among `only` when it is
// not null. row_of(slot) is the embedding of a slot.
BatchHits vector_search_batch(const std::function<const float*(size_t slot)>& row_of, size_t n, size_t dimension,
                              const float* queries, size_t count, size_t k, unsigned threads, const SlotSet* only);

}  // namespace hybridstore
