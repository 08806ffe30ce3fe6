// Top-k collection, the inner product, and query normalisation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

// Keeps the k highest (score, slot) pairs offered; unsorted.
struct TopK {
  size_t k;
  std::vector<std::pair<float, size_t>> heap;

  explicit TopK(size_t k) : k(k) { heap.reserve(k + 1); }

  // Lowest score at the front.
  static bool cmp(const std::pair<float, size_t>& a, const std::pair<float, size_t>& b) { return a.first > b.first; }

  void push(float score, size_t index) {
    if (heap.size() < k) {
      heap.emplace_back(score, index);
      std::push_heap(heap.begin(), heap.end(), cmp);
    } else if (k == 0) {
      return;
    } else if (score > heap.front().first) {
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

// Single-precision inner product of n values.
float inner_product(const float* a, const float* b, size_t n);

// Scales a copy of the query to unit length unless its squared norm is at
// most NORM_EPSILON.
std::vector<float> normalize_query(const float* values, size_t n);
