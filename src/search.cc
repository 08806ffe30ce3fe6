#include "search.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include <omp.h>

#include "absl/container/flat_hash_map.h"
#include "vector_store.h"

namespace {

constexpr double RRF_K = 60;

// Equal scores go in slot order, so that a query always gets the same answer
// (hash-map iteration order differs from one call to the next).
bool by_score_desc(const std::pair<float, size_t>& a, const std::pair<float, size_t>& b) {
  if (a.first != b.first) return a.first > b.first;
  return a.second < b.second;
}
bool by_double_score_desc(const std::pair<size_t, double>& a, const std::pair<size_t, double>& b) {
  if (a.second != b.second) return a.second > b.second;
  return a.first < b.first;
}

double idf_of(size_t n, int df) {
  const double numerator = static_cast<double>(static_cast<int64_t>(n) - df) + 0.5;
  return std::log(numerator / (df + 0.5) + 1.0);
}

// Adds one query term's BM25+ contribution to a document's score.
inline void add_bm25(double& acc, double idf, double tf, double dl, double avgdl, double k1, double b, double delta) {
  const double norm = std::fma(b, dl / avgdl, 1.0 - b);
  const double part = ((k1 + 1.0) * tf) / std::fma(k1, norm, tf);
  acc = std::fma(idf, part + delta, acc);
}

}  // namespace

float inner_product(const float* a, const float* b, size_t n) {
  float s = 0.0f;
#pragma omp simd reduction(+ : s)
  for (size_t j = 0; j < n; ++j) s += a[j] * b[j];
  return s;
}

std::vector<float> normalize_query(const float* values, size_t n) {
  std::vector<float> q(values, values + n);
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += q[i] * q[i];
  if (s > VectorStore::NORM_EPSILON) {
    const float r = 1.0f / std::sqrt(s);
    for (float& v : q) v *= r;
  }
  return q;
}

// The k best inner products, scanned in parallel with one collector per
// thread and merged in thread order.
static TopK best_vectors(const VectorStore& store, const float* query, size_t k) {
  const int threads = omp_get_max_threads();
  std::vector<TopK> collectors(static_cast<size_t>(threads), TopK(k));
  const size_t dim = store.get_dimension();
  const long long count = static_cast<long long>(store.size());
#pragma omp parallel
  {
    TopK& mine = collectors[static_cast<size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
    for (long long i = 0; i < count; ++i) {
      const size_t slot = static_cast<size_t>(i);
      mine.push(inner_product(query, store.get_entry(slot).embedding, dim), slot);
    }
  }
  TopK best(k);
  for (const TopK& c : collectors) best.merge(c);
  return best;
}

std::vector<std::pair<float, size_t>> VectorStore::search(const float* query, size_t k) const {
  std::unique_lock<std::shared_mutex> lock(search_mutex);
  std::vector<std::pair<float, size_t>> result;
  if (!is_finalized()) return result;
  const size_t n = size();
  if (n == 0 || k == 0) return result;
  if (k > n) k = n;

  result = std::move(best_vectors(*this, query, k).heap);
  std::sort(result.begin(), result.end(), by_score_desc);
  return result;
}

// Every document holding a query term with its BM25+ score, unsorted.
static std::vector<std::pair<size_t, double>> bm25_scores(const VectorStore& store,
                                                          const std::vector<std::string>& query_tokens) {
  std::vector<std::pair<size_t, double>> result;
  if (!store.is_finalized()) return result;
  const size_t n = store.size();
  const double avgdl = store.avg_doc_length();
  const double k1 = store.get_k1(), b = store.get_b(), delta = store.get_delta();

  absl::flat_hash_map<std::string, double> idf_cache;
  for (const std::string& token : query_tokens) {
    if (idf_cache.contains(token)) continue;
    idf_cache.emplace(token, idf_of(n, store.doc_freq(token)));
  }

  absl::flat_hash_map<size_t, double> accumulator;
  for (const std::string& token : query_tokens) {
    const std::vector<size_t>* list = store.postings(token);
    if (list == nullptr) continue;
    const double idf = idf_cache.at(token);
    for (size_t d : *list) {
      const DocumentEntry& e = store.get_entry(d);
      auto it = e.term_freqs.find(token);
      if (it == e.term_freqs.end()) continue;
      add_bm25(accumulator[d], idf, static_cast<double>(it->second), static_cast<double>(e.doc_length), avgdl, k1, b,
               delta);
    }
  }

  result.reserve(accumulator.size());
  for (const auto& kv : accumulator) result.emplace_back(kv.first, kv.second);
  return result;
}

std::vector<std::pair<size_t, double>> VectorStore::search_bm25(const std::vector<std::string>& query_tokens) const {
  std::vector<std::pair<size_t, double>> result = bm25_scores(*this, query_tokens);
  std::sort(result.begin(), result.end(), by_double_score_desc);
  return result;
}

std::vector<std::pair<size_t, double>> VectorStore::search_bm25(const std::vector<std::string>& query_tokens,
                                                                size_t k) const {
  std::vector<std::pair<size_t, double>> result = bm25_scores(*this, query_tokens);
  if (result.size() > k) {
    std::partial_sort(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(k), result.end(),
                      by_double_score_desc);
    result.resize(k);
  } else {
    std::sort(result.begin(), result.end(), by_double_score_desc);
  }
  return result;
}

std::vector<std::pair<size_t, double>> VectorStore::search_hybrid(const float* query,
                                                                  const std::vector<std::string>& query_tokens,
                                                                  double vector_weight, double bm25_weight,
                                                                  size_t k) const {
  std::unique_lock<std::shared_mutex> lock(search_mutex);
  std::vector<std::pair<size_t, double>> result;
  const size_t n = size();
  if (!is_finalized() || n == 0 || k == 0) return result;
  if (k > n) k = n;

  // Only documents holding at least one query term enter the keyword ranking,
  // ranked by their single-precision scores as the vector side is.
  std::vector<std::pair<size_t, double>> keyword_scores = bm25_scores(*this, query_tokens);
  for (auto& entry : keyword_scores) entry.second = static_cast<float>(entry.second);
  const size_t keyword_k = std::min(k, keyword_scores.size());
  std::partial_sort(keyword_scores.begin(), keyword_scores.begin() + static_cast<std::ptrdiff_t>(keyword_k),
                    keyword_scores.end(), by_double_score_desc);
  keyword_scores.resize(keyword_k);

  TopK vector_top = best_vectors(*this, query, k);
  std::sort(vector_top.heap.begin(), vector_top.heap.end(), by_score_desc);

  absl::flat_hash_map<size_t, double> fused;
  auto add_rank = [&fused](size_t slot, size_t r, double weight) {
    double& acc = fused[slot];
    acc = std::fma(weight, 1.0 / ((static_cast<double>(r) + RRF_K) + 1.0), acc);
  };
  for (size_t r = 0; r < vector_top.heap.size(); ++r) add_rank(vector_top.heap[r].second, r, vector_weight);
  for (size_t r = 0; r < keyword_scores.size(); ++r) add_rank(keyword_scores[r].first, r, bm25_weight);
  result.reserve(fused.size());
  for (const auto& kv : fused) result.emplace_back(kv.first, kv.second);
  std::sort(result.begin(), result.end(), by_double_score_desc);
  if (result.size() > k) result.resize(k);
  return result;
}
