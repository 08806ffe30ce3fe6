#include "search/quantized_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "base/thread_pool.h"
#include "kernels/kernels.h"

namespace hybridstore {

namespace {

// Rows per claim: as in the float32 scan, small enough that passes split evenly.
constexpr size_t SCAN_BLOCK = 256;
// Rows to rescore asked of memory ahead of the one being scored.
constexpr size_t PREFETCH_ROWS = 2;
constexpr double UNIT_ROUNDOFF = 0x1p-24;
constexpr double DOUBLE_SLACK = 1e-9;
constexpr float WIDEN = 0x1p-18f;
constexpr float UNDERFLOW = 0x1p-100f;
constexpr float INF = std::numeric_limits<float>::infinity();

float round_up(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, INF);
  return f;
}

// What the scan needs of the query: its codes and the two constants of the bound.
struct QueryCodes {
  std::vector<int8_t> codes;
  float scale = 0;
  float code_weight = 0;  // |q'|
  float norm_weight = 0;  // e_q + g |q|
};

bool prepare(const float* query, size_t dim, size_t stride, QueryCodes& out) {
  double squares = 0;
  for (size_t j = 0; j < dim; ++j) {
    if (!std::isfinite(query[j])) return false;
    squares += static_cast<double>(query[j]) * query[j];
  }
  const double norm = std::sqrt(squares) * (1 + DOUBLE_SLACK);
  const double m = static_cast<double>(dim) + 4;
  if (!(norm >= 0x1p-32 && norm <= 0x1p32) || m * UNIT_ROUNDOFF >= 0.5) return false;
  out.codes.resize(stride);
  const QuantizedBounds b = quantize(query, dim, out.codes.data(), stride);
  double code_squares = 0;
  for (size_t j = 0; j < dim; ++j) code_squares += static_cast<double>(out.codes[j]) * out.codes[j];
  out.scale = b.scale;
  out.code_weight = round_up(static_cast<double>(b.scale) * std::sqrt(code_squares) * (1 + DOUBLE_SLACK));
  const double g = m * UNIT_ROUNDOFF / (1 - m * UNIT_ROUNDOFF);
  out.norm_weight = round_up((static_cast<double>(b.error) + g * norm) * (1 + DOUBLE_SLACK));
  return true;
}

// alignas: the workers' counts are written every block, and must not share a line.
struct alignas(64) Worker {
  explicit Worker(size_t k) : exact(k) { lower.reserve(k); }
  TopK<float> exact;         // the k best exact scores of the worker's own rows
  std::vector<float> lower;  // the k best lower ends, a heap whose front is the least
  // A block's products, intervals and rows that may rank (by their index in it): the worker's
  // part of arrays that all the workers share, one allocation each rather than one a worker.
  int32_t* products = nullptr;
  float* low = nullptr;
  float* high = nullptr;
  uint32_t* picks = nullptr;
  std::vector<std::pair<float, size_t>> scored;  // exact scores not yet offered to the shared bar
  ScanCounts counts;
};

// The k-th best exact score of all the workers' rows, so that every worker skips rows by the bar
// of all of them: with a bar per worker (the k-th best of its own rows), the 15 workers of a scan
// of 100,000 rows rescored about 1,250 rows a query, against 650 with this one. Only the bar
// comes from here (each worker keeps its own k best, merged at the end), so a worker that finds
// the heap taken by another goes on without waiting and offers its scores with the next block's.
class SharedBar {
public:
  explicit SharedBar(size_t k) : best_(k) {}

  // Every row whose upper end is below this ranks below k others.
  float bar() const { return bar_.load(std::memory_order_relaxed); }

  void raise(float bar) {
    for (float seen = bar_.load(std::memory_order_relaxed);
         bar > seen && !bar_.compare_exchange_weak(seen, bar, std::memory_order_relaxed);) {
    }
  }

  // Takes the scores offered and clears them, unless another worker holds the heap. Scores that
  // keep finding it held are dropped past `keep` of them: the bar only needs some k real scores,
  // and a copy of every score of a worker's rows (with k near n) would be memory for nothing.
  void offer(std::vector<std::pair<float, size_t>>& scored, size_t keep) {
    if (locked_.load(std::memory_order_relaxed) || locked_.exchange(true, std::memory_order_acquire)) {
      if (scored.size() > keep) scored.clear();
      return;
    }
    for (const auto& [score, slot] : scored) best_.push(score, slot);
    const float front = best_.full() ? best_.heap.front().first : -INF;
    locked_.store(false, std::memory_order_release);
    scored.clear();
    raise(front);  // no change for NaN
  }

private:
  // Each on a cache line of its own: every worker reads the bar for every block, and offers
  // that take the lock or write the heap must not take that line away from them.
  alignas(64) std::atomic<float> bar_{-INF};
  alignas(64) std::atomic<bool> locked_{false};
  alignas(64) TopK<float> best_;
};

// The most any row of a block reaches: its greatest lower end (NaN ignored) and its greatest upper
// end (NaN as infinity, since such a row is never ruled out). In most blocks neither reaches the
// bars, and the rows need no look one at a time.
struct Reach {
  float low = -INF;
  float high = -INF;
};

// Each row's interval from its integer product, and the block's reach; no branch, and the reach
// kept in LANES partial maxima, so that it runs as vector code.
Reach intervals(const QueryCodes& q, const int32_t* products, const float* scales, const float* errors,
                const float* norms, size_t count, float* low, float* high) {
  constexpr size_t LANES = 8;
  float lows[LANES], highs[LANES];
  for (size_t j = 0; j < LANES; ++j) lows[j] = highs[j] = -INF;
  size_t i = 0;
  auto one = [&](size_t i, size_t j) {
    const float a = (scales[i] * q.scale) * static_cast<float>(products[i]);
    const float spread = q.code_weight * errors[i] + q.norm_weight * norms[i];
    const float half = spread + WIDEN * (spread + std::fabs(a)) + UNDERFLOW;
    const float l = a - half, h = a + half;
    low[i] = l;
    high[i] = h;
    lows[j] = l > lows[j] ? l : lows[j];
    const float hh = h == h ? h : INF;
    highs[j] = hh > highs[j] ? hh : highs[j];
  };
  for (; i + LANES <= count; i += LANES)
    for (size_t j = 0; j < LANES; ++j) one(i + j, j);
  for (; i < count; ++i) one(i, 0);
  Reach reach;
  for (size_t j = 0; j < LANES; ++j) {
    reach.low = std::max(reach.low, lows[j]);
    reach.high = std::max(reach.high, highs[j]);
  }
  return reach;
}

// Every other search reads each worker's slice of the blocks from its end: a slice's codes
// (2.6 MB a worker at 100,000 x 384 on 15) are more than a core's L2, and read in the same order
// every time, each search evicted the rows that the next one reads first; in turns, the rows read
// last are read again first. The slices are those parallel_for hands out, chunks * s / workers
// onwards; with fewer workers than asked this is still a permutation of the blocks.
std::atomic<unsigned> searches{0};

size_t mirrored(size_t chunk, size_t chunks, unsigned workers) {
  size_t s = chunk * workers / chunks;
  while (chunks * (s + 1) / workers <= chunk) ++s;
  while (s > 0 && chunks * s / workers > chunk) --s;
  return chunks * s / workers + chunks * (s + 1) / workers - 1 - chunk;
}

void offer_lower(std::vector<float>& lower, size_t k, float low) {
  if (lower.size() < k) {
    if (std::isnan(low)) return;
    lower.push_back(low);
    std::push_heap(lower.begin(), lower.end(), std::greater<float>());
  } else if (low > lower.front()) {
    std::pop_heap(lower.begin(), lower.end(), std::greater<float>());
    lower.back() = low;
    std::push_heap(lower.begin(), lower.end(), std::greater<float>());
  }
}

}  // namespace

VectorHits quantized_vector_search(const EmbeddingMatrix& rows, const QuantizedMatrix& codes, size_t n,
                                   const float* query, size_t k, unsigned threads, const SlotSet* only,
                                   ScanCounts* counts) {
  const size_t dim = rows.dimension();
  QueryCodes q;
  if (n == 0 || k == 0 || dim == 0 || !prepare(query, dim, codes.stride(), q))
    return vector_search(rows, n, query, k, threads, only);
  k = std::min(k, n);
  const size_t stride = codes.stride();
  const size_t chunk_rows = codes.chunk_rows();
  const size_t block = std::min(SCAN_BLOCK, chunk_rows);  // both powers of two: blocks never straddle chunks
  const size_t blocks = (n + block - 1) / block;
  // Workers as for the float32 scan of the same rows: codes that fit in the
  // cores' caches are scanned at the pace of the arithmetic, not of memory.
  const unsigned workers_used = workers_for(n * dim * sizeof(float), threads == 0 ? 1 : threads);
  // The bar is the best of two: the k-th best lower end of a worker's own rows, and the k-th best
  // exact score of all (either way k rows rank at least there).
  SharedBar shared(k);
  std::vector<Worker> workers;
  workers.reserve(workers_used);
  // Each worker's part padded by a cache line, so that no two workers write the same one.
  const size_t part = block + 16;
  std::vector<int32_t> products(workers_used * part);
  std::vector<float> bounds(2 * workers_used * part);
  std::vector<uint32_t> picks(workers_used * part);
  for (unsigned w = 0; w < workers_used; ++w) {
    Worker& worker = workers.emplace_back(k);
    worker.products = products.data() + w * part;
    worker.low = bounds.data() + 2 * w * part;
    worker.high = worker.low + part;
    worker.picks = picks.data() + w * part;
    worker.scored.reserve(block);
  }
  const size_t row_bytes = dim * sizeof(float);
  const size_t keep = 4 * block;
  const bool backwards = (searches.fetch_add(1, std::memory_order_relaxed) & 1) != 0;
  parallel_for(blocks, workers_used, [&](size_t chunk, unsigned w) {
    const size_t b = backwards ? mirrored(chunk, blocks, workers_used) : chunk;
    const size_t lo = b * block;
    const size_t count = std::min(n, lo + block) - lo;
    Worker& me = workers[w];
    size_t members = count;
    if (only != nullptr) {
      members = only->count_in(lo, lo + count);
      if (members == 0) return;
    }
    const size_t c = lo / chunk_rows, at = lo % chunk_rows;
    const int8_t* first = codes.chunk_codes(c) + at * stride;
    if (members * 4 >= count) {
      dot_rows_i8(q.codes.data(), first, count, stride, stride, me.products);
    } else {
      for (size_t i = 0; i < count; ++i) {
        me.products[i] = 0;
        if (only->contains(lo + i)) dot_rows_i8(q.codes.data(), first + i * stride, 1, stride, stride, &me.products[i]);
      }
    }
    me.counts.rows += members;
    const float* low = me.low;
    const float* high = me.high;
    const Reach reach = intervals(q, me.products, codes.chunk_scales(c) + at, codes.chunk_errors(c) + at,
                                  codes.chunk_norms(c) + at, count, me.low, me.high);
    // The block's own lower ends first, so that they already prune it. Once k are held, few rows
    // beat the least of them: one comparison a row.
    float least = me.lower.size() == k ? me.lower.front() : -INF;
    for (size_t i = 0; reach.low > least && i < count; ++i) {
      if (!(low[i] > least) || (only != nullptr && !only->contains(lo + i))) continue;
      offer_lower(me.lower, k, low[i]);
      if (me.lower.size() == k) least = me.lower.front();
    }
    shared.raise(least);
    float bar = shared.bar();
    size_t picked = 0;
    for (size_t i = 0; !(reach.high < bar) && i < count; ++i)
      if (!(high[i] < bar) && (only == nullptr || only->contains(lo + i)))
        me.picks[picked++] = static_cast<uint32_t>(i);
    if (picked == 0) {
      if (!me.scored.empty()) shared.offer(me.scored, keep);
      return;
    }
    // Best upper end first (NaN, which rules nothing out, before all), so that the first rows
    // scored raise the bar past the rest.
    std::sort(me.picks, me.picks + picked, [high](uint32_t x, uint32_t y) {
      if (std::isnan(high[x]) != std::isnan(high[y])) return std::isnan(high[x]);
      return high[x] > high[y];
    });
    // The rows are far apart in memory: each is asked for a few rows before it is scored, if still
    // above the bar (a row fetched and not scored costs as much memory traffic as one scored), and
    // without temporal locality (prefetchnta on x86), so that the rows, read once, take little
    // room in the caches from the codes that the next search reads again.
    const char* row_data = reinterpret_cast<const char*>(rows.chunk(c) + at * dim);
    bar = std::max(bar, shared.bar());
    if (me.exact.full()) bar = std::max(bar, me.exact.heap.front().first);  // NaN leaves it
    auto fetch = [&](size_t p) {
      if (p < picked && !(high[me.picks[p]] < bar))
        for (size_t offset = 0; offset < row_bytes; offset += 64)
          __builtin_prefetch(row_data + me.picks[p] * row_bytes + offset, 0, 0);
    };
    for (size_t p = 0; p < PREFETCH_ROWS; ++p) fetch(p);
    for (size_t p = 0; p < picked; ++p) {
      const uint32_t i = me.picks[p];
      if (high[i] < bar) break;
      fetch(p + PREFETCH_ROWS);
      const float score = dot(query, reinterpret_cast<const float*>(row_data + i * row_bytes), dim);
      me.exact.push(score, lo + i);
      ++me.counts.rescored;
      if (!(score < bar)) me.scored.emplace_back(score, lo + i);
      if (me.exact.full() && me.exact.heap.front().first > bar) bar = me.exact.heap.front().first;
    }
    if (!me.scored.empty()) shared.offer(me.scored, keep);
  });
  if (counts != nullptr) {
    *counts = {};
    for (const Worker& w : workers) {
      counts->rows += w.counts.rows;
      counts->rescored += w.counts.rescored;
    }
  }
  TopK<float> best(k);
  for (const Worker& w : workers) best.merge(w.exact);
  return best.take_best();
}

}  // namespace hybridstore
