// Top-k collection, the inner product, and query normalisation.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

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

// Keeps the k best (score, slot) pairs offered; unsorted.
struct TopK {
  size_t k;
  std::vector<std::pair<float, size_t>> heap;

  explicit TopK(size_t k) : k(k) { heap.reserve(k + 1); }

  // The heap order: the pair that ranks last is at the front, so a NaN never
  // blocks a number from taking its place.
  static bool cmp(const std::pair<float, size_t>& a, const std::pair<float, size_t>& b) {
    return ranks_before(a.first, a.second, b.first, b.second);
  }

  void push(float score, size_t index) {
    if (heap.size() < k) {
      heap.emplace_back(score, index);
      std::push_heap(heap.begin(), heap.end(), cmp);
    } else if (k == 0) {
      return;
    } else if (ranks_before(score, index, heap.front().first, heap.front().second)) {
      std::pop_heap(heap.begin(), heap.end(), cmp);
      heap.back() = {score, index};
      std::push_heap(heap.begin(), heap.end(), cmp);
    }
  }

  void merge(const TopK& other) {
    if (k < heap.size() + other.heap.size()) {
      for (const auto& p : other.heap) push(p.first, p.second);
    } else {
      heap.insert(heap.end(), other.heap.begin(), other.heap.end());
      if (heap.size() >= 2) std::make_heap(heap.begin(), heap.end(), cmp);
    }
  }
};

// Single-precision inner product of n values: hybridstore::dot, which the
// batch scan's tiles agree with to the bit.
float inner_product(const float* a, const float* b, size_t n);

// Scales a copy of the query to unit length unless its squared norm is at
// most NORM_EPSILON.
std::vector<float> normalize_query(const float* values, size_t n);
