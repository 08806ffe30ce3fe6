// Top-k collection, query normalisation, and the three searches as functions of
// the components they read.
#pragma once

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "columns/embedding_matrix.h"
#include "columns/keyword_index.h"
#include "columns/slot_set.h"

namespace hybridstore {

class QuantizedMatrix;

// Best first: the higher score, NaN after every number, and of equal scores
// the lower slot, so that a query gets the same answer on every call and with
// any number of threads. A strict weak order even with NaN.
template <class Score>
inline bool ranks_before(Score a, size_t slot_a, Score b, size_t slot_b) {
  const bool nan_a = std::isnan(a), nan_b = std::isnan(b);
  if (nan_a != nan_b) return nan_b;
  if (!nan_a && a != b) return a > b;
  return slot_a < slot_b;
}

// Keeps the k best (score, slot) pairs offered: every search collects its hits
// in one per worker and merges them. Until k pairs are held nothing can be
// dropped, so they are only appended; from then on they form a heap whose
// front ranks last.
template <class Score>
struct TopK {
  using Hit = std::pair<Score, size_t>;

  size_t k;
  std::vector<Hit> heap;

  // offers: at most how many pairs will be offered, when fewer than k.
  explicit TopK(size_t k, size_t offers = SIZE_MAX) : k(k) {
    const size_t room = std::min(k, offers);
    if (room < heap.max_size()) heap.reserve(room + 1);
  }

  // The heap order: the pair that ranks last is at the front, so a NaN never
  // blocks a number from taking its place. A type, not a function, so that
  // the heap's steps inline it.
  struct Order {
    bool operator()(const Hit& a, const Hit& b) const { return ranks_before(a.first, a.second, b.first, b.second); }
  };

  bool full() const { return heap.size() >= k; }

  void push(Score score, size_t slot) {
    if (heap.size() < k) {
      heap.emplace_back(score, slot);
      if (heap.size() == k) std::make_heap(heap.begin(), heap.end(), Order());
    } else if (k != 0 && ranks_before(score, slot, heap.front().first, heap.front().second)) {
      replace_front({score, slot});
    }
  }

  void merge(const TopK& other) {
    for (const Hit& p : other.heap) push(p.first, p.second);
  }

  // The pairs kept, best first; the collector is left empty.
  std::vector<Hit> take_best() {
    if (full())
      std::sort_heap(heap.begin(), heap.end(), Order());
    else
      std::sort(heap.begin(), heap.end(), Order());
    return std::move(heap);
  }

private:
  // The front replaced by a pair that ranks before it, sifted down: one pass
  // where a pop and a push would take two.
  void replace_front(const Hit& hit) {
    const Order order;
    const size_t n = heap.size();
    size_t i = 0;
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && order(heap[child], heap[child + 1])) ++child;
      if (!order(hit, heap[child])) break;
      heap[i] = heap[child];
      i = child;
    }
    heap[i] = hit;
  }
};

// Single-precision inner product of n values: dot, which the
// batch scan's tiles agree with to the bit.
float inner_product(const float* a, const float* b, size_t n);

// A copy of the query scaled to unit length unless its squared norm is at most
// epsilon; the norm is taken in double precision, so huge values do not overflow it.
std::vector<float> normalize_query(const float* values, size_t n);

struct Bm25Parameters {
  double k1 = 1.2;
  double b = 0.75;
  double delta = 1.0;
  // What setBM25Parameters takes: a finite k1 >= 0, 0 <= b <= 1, a finite delta >= 0.
  bool valid() const { return k1 >= 0 && k1 <= DBL_MAX && b >= 0 && b <= 1 && delta >= 0 && delta <= DBL_MAX; }
};

// Per-slot sums for keyword search. A sum is live only where its stamp equals
// the current call's generation, so nothing needs resetting after a call, and
// a call that fails midway leaves nothing behind that the next one would read.
struct Bm25Scratch {
  std::vector<double> sums;
  std::vector<uint32_t> stamps;
  uint32_t generation = 0;
};

// The store's keyword-search scratch: one per concurrent call, reused.
class Bm25ScratchPool {
public:
  // A scratch for slots [0, n), on a fresh generation, given back to the pool
  // when the lease ends. Throws std::bad_alloc with the pool as it was.
  class Lease {
  public:
    Lease(Bm25ScratchPool& pool, size_t n);
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give_back(std::move(scratch_)); }
    Bm25Scratch& operator*() const { return *scratch_; }

  private:
    Bm25ScratchPool& pool_;
    std::unique_ptr<Bm25Scratch> scratch_;
  };

  size_t memory_bytes() const { return bytes_.load(); }

private:
  std::unique_ptr<Bm25Scratch> acquire();
  void prepare(Bm25Scratch& s, size_t n);
  void give_back(std::unique_ptr<Bm25Scratch> s);

  std::mutex mutex_;
  std::vector<std::unique_ptr<Bm25Scratch>> idle_;
  size_t made_ = 0;
  std::atomic<size_t> bytes_{0};
};

using VectorHits = std::vector<std::pair<float, size_t>>;   // (score, slot), best first
using ScoredHits = std::vector<std::pair<size_t, double>>;  // (slot, score), best first

// The k best inner products over slots [0, n), among `only` when it is not null.
VectorHits vector_search(const EmbeddingMatrix& rows, size_t n, const float* query, size_t k, unsigned threads,
                         const SlotSet* only);

// Documents of slots [0, n) holding a query token, by BM25+; the k best (every
// match for k = SIZE_MAX), among `only` when it is not null. prune false scores
// every posting, which pruning must agree with to the bit.
ScoredHits bm25_search(const KeywordIndex& index, size_t n, const Bm25Parameters& parameters,
                       const std::vector<std::string>& tokens, size_t k, unsigned threads, const SlotSet* only,
                       Bm25ScratchPool& scratch, bool prune = true);

// How hybrid search turns its two rankings into one.
struct Fusion {
  enum class Method { RRF, LINEAR };
  enum class Normalize { MINMAX, ZSCORE, NONE };
  Method method = Method::RRF;
  double rank_constant = 60;                // RRF: a side's weight / (rank_constant + rank + 1)
  Normalize normalize = Normalize::MINMAX;  // LINEAR: each side's scores before they are weighted
};

// What a hybrid search is asked for beside its query.
struct HybridRequest {
  double vector_weight = 0.5;
  double keyword_weight = 0.5;
  Fusion fusion;
  size_t k = 0;
  size_t candidates = 0;  // each side's depth is max(candidates, k)
  // A side's candidates, and fused results, scoring below these are dropped
  // before anything is counted.
  double min_vector = -std::numeric_limits<double>::infinity();
  double min_keyword = -std::numeric_limits<double>::infinity();
  double min_fused = -std::numeric_limits<double>::infinity();
};

// Where a fused result stood on each side: its 0-based rank among that
// side's candidates and its score there, rank NOT_RANKED where it was not one.
struct SidePlaces {
  static constexpr uint32_t NOT_RANKED = UINT32_MAX;
  uint32_t vector_rank = NOT_RANKED;
  uint32_t keyword_rank = NOT_RANKED;
  float vector_score = 0;
  float keyword_score = 0;
};

// The two sides fused as `request` says, best first, cut to request.k
// (SIZE_MAX: every fused document); places, when given, receives each
// result's. The sides are rankings best first, keyword scores as
// single-precision values (the hybrid keyword side's).
ScoredHits fuse_rankings(const VectorHits& vector, const ScoredHits& keyword, const HybridRequest& request,
                         std::vector<SidePlaces>* places = nullptr);

// The vector and keyword rankings of a query, each its best
// max(candidates, k) (capped at n), fused. With codes, the vector ranking
// scans them first (the same ranking).
ScoredHits hybrid_search(const EmbeddingMatrix& rows, const KeywordIndex& index, size_t n,
                         const Bm25Parameters& parameters, const float* query, const std::vector<std::string>& tokens,
                         const HybridRequest& request, unsigned threads, const SlotSet* only, Bm25ScratchPool& scratch,
                         const QuantizedMatrix* codes = nullptr, bool prune = true,
                         std::vector<SidePlaces>* places = nullptr);

// Weighted reciprocal rank fusion of the best `candidates` of each ranking (at
// least k), cut to k. keyword_part, when given, receives per result whether its
// score holds a keyword contribution (it was among the keyword candidates, with a weight above 0).
ScoredHits hybrid_search(const EmbeddingMatrix& rows, const KeywordIndex& index, size_t n,
                         const Bm25Parameters& parameters, const float* query, const std::vector<std::string>& tokens,
                         double vector_weight, double bm25_weight, size_t k, size_t candidates, unsigned threads,
                         const SlotSet* only, Bm25ScratchPool& scratch, const QuantizedMatrix* codes = nullptr,
                         bool prune = true, std::vector<uint8_t>* keyword_part = nullptr);

// Whether each result's score holds a keyword contribution: it was among the
// keyword candidates, with a keyword weight above 0.
std::vector<uint8_t> keyword_parts(const std::vector<SidePlaces>& places, double keyword_weight);

// A ranking, best first, without its scores below min_score and then
// without its first `offset` entries.
template <class Hits, class ScoreOf>
void cut_ranking(Hits& hits, double min_score, size_t offset, ScoreOf score_of) {
  size_t kept = 0;
  while (kept < hits.size() && static_cast<double>(score_of(hits[kept])) >= min_score) ++kept;
  // Rankings put NaN last; nothing after a score below the bound is above it.
  if (!(min_score > -std::numeric_limits<double>::infinity())) kept = hits.size();
  hits.resize(kept);
  hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(std::min(offset, hits.size())));
}

}  // namespace hybridstore
