#include "search/batch_search.h"

#include <algorithm>
#include <cstdint>

#include "base/thread_pool.h"
#include "kernels/kernels.h"
#include "search/search.h"

namespace hybridstore {

namespace {

// Rows per block, one word of a SlotSet: 64 rows of 384 floats are 96 KiB, which stay in L2 while
// every query of a tile is scored against them.
constexpr size_t BLOCK_ROWS = 64;
constexpr size_t TILE_QUERIES = 16;
// Bound on the (score, slot) pairs all workers' collectors may hold at once;
// larger batches are scanned in groups of queries.
constexpr size_t MAX_HELD = size_t{1} << 22;

// Rows of a block as one matrix of `dimension` columns: the rows themselves
// when they lie side by side, else a packed copy. With a few queries or more,
// the copy costs less than scoring rows one at a time; dot_tile gives the same
// bits either way.
const float* block_matrix(const float* const* rows, size_t row_count, size_t dimension, size_t queries,
                          std::vector<float>& packed) {
  bool adjacent = true;
  for (size_t i = 1; i < row_count && adjacent; ++i) adjacent = rows[i] == rows[0] + i * dimension;
  if (adjacent || queries < 4) return adjacent ? rows[0] : nullptr;
  packed.resize(BLOCK_ROWS * dimension);
  for (size_t i = 0; i < row_count; ++i) std::copy(rows[i], rows[i] + dimension, packed.data() + i * dimension);
  return packed.data();
}

// out[q * BLOCK_ROWS + i]: query q against row i of the block.
void score_tile(const float* queries, size_t query_count, size_t dimension, const float* matrix,
                const float* const* rows, size_t row_count, float* out) {
  if (matrix != nullptr) {
    dot_tile(queries, query_count, dimension, matrix, row_count, dimension, dimension, out, BLOCK_ROWS);
    return;
  }
  for (size_t i = 0; i < row_count; ++i)
    dot_tile(queries, query_count, dimension, rows[i], 1, dimension, dimension, out + i, BLOCK_ROWS);
}

}  // namespace

BatchHits vector_search_batch(const std::function<const float*(size_t slot)>& row_of, size_t n, size_t dimension,
                              const float* queries, size_t count, size_t k, unsigned threads, const SlotSet* only) {
  BatchHits hits(count);
  const size_t candidates = only != nullptr ? std::min(only->count, n) : n;
  k = std::min(k, candidates);
  if (count == 0 || k == 0) return hits;
  // Each tile of queries reads the rows once more from cache: count that as
  // reading them, for the threads worth waking.
  const size_t tiles = (count + TILE_QUERIES - 1) / TILE_QUERIES;
  const unsigned workers = workers_for(n * dimension * sizeof(float) * tiles, std::max(1u, threads));

  const size_t blocks = (n + BLOCK_ROWS - 1) / BLOCK_ROWS;
  // About four chunks per worker, so that a preempted worker holds up little.
  const size_t blocks_per_chunk = std::clamp<size_t>(blocks / (4 * size_t{workers}), 1, 64);
  const size_t chunks = (blocks + blocks_per_chunk - 1) / blocks_per_chunk;
  const size_t group = std::clamp<size_t>(MAX_HELD / (k * workers), 1, count);

  for (size_t first = 0; first < count; first += group) {
    const size_t in_group = std::min(group, count - first);
    const float* group_queries = queries + first * dimension;
    std::vector<std::vector<TopK<float>>> collectors(workers);
    parallel_for(chunks, workers, [&](size_t chunk, unsigned worker) {
      std::vector<TopK<float>>& mine = collectors[worker];
      if (mine.empty()) mine.assign(in_group, TopK<float>(k));
      const float* rows[BLOCK_ROWS];
      size_t slots[BLOCK_ROWS];
      std::vector<float> scores(TILE_QUERIES * BLOCK_ROWS);
      std::vector<float> packed;
      const size_t end_block = std::min(blocks, (chunk + 1) * blocks_per_chunk);
      for (size_t b = chunk * blocks_per_chunk; b < end_block; ++b) {
        const size_t start = b * BLOCK_ROWS;
        const size_t in_block = std::min(BLOCK_ROWS, n - start);
        // A block is one word of the set: only its members are scored.
        uint64_t members = in_block == 64 ? ~uint64_t{0} : (uint64_t{1} << in_block) - 1;
        if (only != nullptr) members &= b < only->words.size() ? only->words[b] : 0;
        size_t row_count = 0;
        for (; members != 0; members &= members - 1) {
          const size_t slot = start + static_cast<size_t>(__builtin_ctzll(members));
          rows[row_count] = row_of(slot);
          slots[row_count++] = slot;
        }
        if (row_count == 0) continue;
        const float* matrix = block_matrix(rows, row_count, dimension, in_group, packed);
        for (size_t q0 = 0; q0 < in_group; q0 += TILE_QUERIES) {
          const size_t tile = std::min(TILE_QUERIES, in_group - q0);
          score_tile(group_queries + q0 * dimension, tile, dimension, matrix, rows, row_count, scores.data());
          for (size_t q = 0; q < tile; ++q) {
            TopK<float>& top = mine[q0 + q];
            const float* s = scores.data() + q * BLOCK_ROWS;
            for (size_t i = 0; i < row_count; ++i) top.push(s[i], slots[i]);
          }
        }
      }
    });
    for (size_t q = 0; q < in_group; ++q) {
      TopK<float> best(k);
      for (const std::vector<TopK<float>>& c : collectors) {
        if (!c.empty()) best.merge(c[q]);
      }
      hits[first + q] = best.take_best();
    }
  }
  return hits;
}

}  // namespace hybridstore
