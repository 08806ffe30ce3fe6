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

struct Worker {
  TopK<float> exact;
  std::vector<float> lower;  // the k best lower ends, a heap whose front is the least
  std::vector<int32_t> products;
  std::vector<float> low, high;
  ScanCounts counts;
};

// Each row's interval from its integer product; no branch, so that it runs as vector code.
void intervals(const QueryCodes& q, const int32_t* products, const float* scales, const float* errors,
               const float* norms, size_t count, float* low, float* high) {
  for (size_t i = 0; i < count; ++i) {
    const float a = (scales[i] * q.scale) * static_cast<float>(products[i]);
    const float spread = q.code_weight * errors[i] + q.norm_weight * norms[i];
    const float half = spread + WIDEN * (spread + std::fabs(a)) + UNDERFLOW;
    low[i] = a - half;
    high[i] = a + half;
  }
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
  // The best bar any worker has: each worker's bar is the k-th best of lower
  // ends (or exact scores) of k rows of its own, so every row whose upper end
  // falls below any of them ranks below k other rows.
  std::atomic<float> shared_bar{-INF};
  std::vector<Worker> workers;
  workers.reserve(workers_used);
  for (unsigned w = 0; w < workers_used; ++w) {
    workers.push_back(
        {TopK<float>(k), {}, std::vector<int32_t>(block), std::vector<float>(block), std::vector<float>(block), {}});
    workers.back().lower.reserve(k);
  }
  parallel_for(blocks, workers_used, [&](size_t b, unsigned w) {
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
      dot_rows_i8(q.codes.data(), first, count, stride, stride, me.products.data());
    } else {
      for (size_t i = 0; i < count; ++i) {
        me.products[i] = 0;
        if (only->contains(lo + i)) dot_rows_i8(q.codes.data(), first + i * stride, 1, stride, stride, &me.products[i]);
      }
    }
    me.counts.rows += members;
    intervals(q, me.products.data(), codes.chunk_scales(c) + at, codes.chunk_errors(c) + at, codes.chunk_norms(c) + at,
              count, me.low.data(), me.high.data());
    // The block's own lower ends first, so that they already prune it.
    for (size_t i = 0; i < count; ++i)
      if (only == nullptr || only->contains(lo + i)) offer_lower(me.lower, k, me.low[i]);
    float bar = std::max(me.lower.size() == k ? me.lower.front() : -INF, shared_bar.load(std::memory_order_relaxed));
    const float* row_data = rows.chunk(c) + at * dim;
    for (size_t i = 0; i < count; ++i) {
      if (me.high[i] < bar || (only != nullptr && !only->contains(lo + i))) continue;
      me.exact.push(dot(query, row_data + i * dim, dim), lo + i);
      ++me.counts.rescored;
      if (me.exact.heap.size() == k && me.exact.heap.front().first > bar) bar = me.exact.heap.front().first;
    }
    for (float seen = shared_bar.load(std::memory_order_relaxed);
         bar > seen && !shared_bar.compare_exchange_weak(seen, bar, std::memory_order_relaxed);) {
    }
  });
  TopK<float> best(k);
  ScanCounts total;
  for (const Worker& w : workers) {
    best.merge(w.exact);
    total.rows += w.counts.rows;
    total.rescored += w.counts.rescored;
  }
  if (counts != nullptr) *counts = total;
  return best.take_best();
}

}  // namespace hybridstore
