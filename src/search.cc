#include "search.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "kernels.h"
#include "thread_pool.h"
#include "vector_store.h"

namespace {

constexpr double RRF_K = 60;
// What scoring one posting costs, as bytes of reading for workers_for: set so
// that lists of about 6,000 postings stay on one thread and twice that take
// two, where bench/native/pool_bench found the crossover.
constexpr size_t POSTING_BYTES = 128;

bool by_score_desc(const std::pair<float, size_t>& a, const std::pair<float, size_t>& b) {
  return ranks_before(a.first, a.second, b.first, b.second);
}
bool by_double_score_desc(const std::pair<size_t, double>& a, const std::pair<size_t, double>& b) {
  return ranks_before(a.second, a.first, b.second, b.first);
}

double idf_of(size_t n, int df) {
  const double numerator = static_cast<double>(static_cast<int64_t>(n) - df) + 0.5;
  return std::log(numerator / (df + 0.5) + 1.0);
}

// What one query term adds to a document's score, divided by the term's idf:
// the score grows by fma(idf, weight, score).
inline double bm25_weight(double tf, double dl, double avgdl, double k1, double b, double delta) {
  const double norm = std::fma(b, dl / avgdl, 1.0 - b);
  const double part = ((k1 + 1.0) * tf) / std::fma(k1, norm, tf);
  return part + delta;
}

}  // namespace

float inner_product(const float* a, const float* b, size_t n) { return hybridstore::dot(a, b, n); }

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

// Threads a search of this store may use.
static unsigned thread_cap(const VectorStore&) { return hybridstore::hardware_threads(); }

// The k best inner products, best first, scanned with one collector per
// worker. Chunks go to whichever worker is free (on a shared machine a
// preempted helper would otherwise hold up the whole scan), so the collectors
// are merged by rank rather than by worker.
static TopK best_vectors(const VectorStore& store, const float* query, size_t k, const hybridstore::SlotSet* only) {
  const size_t dim = store.get_dimension();
  const size_t count = store.size();
  const unsigned workers = hybridstore::workers_for(count * (dim * sizeof(float) + sizeof(float*)), thread_cap(store));
  // About eight chunks per worker, so that a helper that starts late still
  // finds some; no chunk so small that claiming it shows.
  const size_t rows = workers == 1 ? count : std::clamp<size_t>(count / (8 * size_t{workers}), 64, 4096);
  const size_t chunks = (count + rows - 1) / rows;
  std::vector<TopK> collectors(workers, TopK(k));
  hybridstore::parallel_for(chunks, workers, [&](size_t chunk, unsigned worker) {
    TopK& mine = collectors[worker];
    // Embeddings lie between other documents' bytes, in as many arenas as
    // loading threads, so the hardware prefetcher loses track of them; fetch
    // a few documents ahead by hand.
    constexpr size_t AHEAD = 3;
    const size_t bytes = dim * sizeof(float);
    const size_t end = std::min(count, (chunk + 1) * rows);
    for (size_t slot = chunk * rows; slot < end; ++slot) {
      // Only the rows a restricted scan will read.
      if (slot + AHEAD < count && (only == nullptr || only->contains(slot + AHEAD))) {
        const char* next = reinterpret_cast<const char*>(store.embedding_row(slot + AHEAD));
        for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(next + off);
      }
      if (only != nullptr && !only->contains(slot)) continue;
      mine.push(inner_product(query, store.embedding_row(slot), dim), slot);
    }
  });
  std::vector<std::pair<float, size_t>> all;
  for (const TopK& c : collectors) all.insert(all.end(), c.heap.begin(), c.heap.end());
  const size_t keep = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), by_score_desc);
  all.resize(keep);
  TopK best(k);
  best.heap = std::move(all);  // best first, no longer a heap
  return best;
}

std::vector<std::pair<float, size_t>> VectorStore::search(const float* query, size_t k,
                                                          const hybridstore::SlotSet* only) const {
  std::unique_lock<std::shared_mutex> lock(search_mutex);
  std::vector<std::pair<float, size_t>> result;
  if (!is_finalized()) return result;
  const size_t n = only != nullptr ? std::min(only->count, size()) : size();
  if (n == 0 || k == 0) return result;
  if (k > n) k = n;

  return std::move(best_vectors(*this, query, k, only).heap);
}

// Every document holding a query term with its BM25+ score, unsorted.
static std::vector<std::pair<size_t, double>> bm25_scores(const VectorStore& store,
                                                          const std::vector<std::string>& query_tokens,
                                                          const hybridstore::SlotSet* only) {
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

  // Per-slot sums, kept by each searching thread from call to call (9 bytes a
  // slot); only the touched slots are reset.
  static thread_local std::vector<double> acc;
  static thread_local std::vector<unsigned char> seen;
  static thread_local std::vector<double> weight;
  static thread_local std::vector<unsigned char> found;
  if (acc.size() < n) {
    acc.assign(n, 0.0);
    seen.assign(n, 0);
  }
  std::vector<size_t> touched;
  for (const std::string& token : query_tokens) {
    const std::vector<size_t>* list = store.postings(token);
    if (list == nullptr) continue;
    const double idf = idf_cache.at(token);
    // The lookups miss the cache on every posting, so long lists are split
    // over the threads; the sums are then taken in posting order as before.
    const size_t m = list->size();
    weight.resize(m);
    found.resize(m);
    const size_t* slots = list->data();
    double* w = weight.data();
    unsigned char* has = found.data();
    const unsigned workers = hybridstore::workers_for(m * POSTING_BYTES, thread_cap(store));
    const size_t per_chunk = workers == 1 ? m : std::max<size_t>(1024, m / (8 * size_t{workers}));
    hybridstore::parallel_for((m + per_chunk - 1) / per_chunk, workers, [&](size_t chunk, unsigned) {
      const size_t end = std::min(m, (chunk + 1) * per_chunk);
      for (size_t i = chunk * per_chunk; i < end; ++i) {
        // Two stages ahead: the slot record, then the term's group in its map.
        if (i + 16 < end) __builtin_prefetch(&store.get_entry(slots[i + 16]));
        if (i + 8 < end) store.get_entry(slots[i + 8]).term_freqs.prefetch(token);
        const DocumentEntry& e = store.get_entry(slots[i]);
        auto it = e.term_freqs.find(token);
        has[i] = it != e.term_freqs.end();
        if (has[i]) w[i] = bm25_weight(static_cast<double>(it->second), static_cast<double>(e.doc_length), avgdl, k1, b, delta);
      }
    });
    for (size_t i = 0; i < m; ++i) {
      if (!has[i]) continue;
      const size_t d = slots[i];
      if (only != nullptr && !only->contains(d)) continue;
      if (!seen[d]) {
        seen[d] = 1;
        touched.push_back(d);
      }
      acc[d] = std::fma(idf, w[i], acc[d]);
    }
  }

  result.reserve(touched.size());
  for (size_t d : touched) {
    result.emplace_back(d, acc[d]);
    acc[d] = 0.0;
    seen[d] = 0;
  }
  return result;
}

std::vector<std::pair<size_t, double>> VectorStore::search_bm25(const std::vector<std::string>& query_tokens,
                                                                const hybridstore::SlotSet* only) const {
  std::vector<std::pair<size_t, double>> result = bm25_scores(*this, query_tokens, only);
  std::sort(result.begin(), result.end(), by_double_score_desc);
  return result;
}

std::vector<std::pair<size_t, double>> VectorStore::search_bm25(const std::vector<std::string>& query_tokens,
                                                                size_t k, const hybridstore::SlotSet* only) const {
  std::vector<std::pair<size_t, double>> result = bm25_scores(*this, query_tokens, only);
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
                                                                  size_t k, const hybridstore::SlotSet* only,
                                                                  size_t candidates) const {
  std::unique_lock<std::shared_mutex> lock(search_mutex);
  std::vector<std::pair<size_t, double>> result;
  const size_t n = only != nullptr ? std::min(only->count, size()) : size();
  if (!is_finalized() || n == 0 || k == 0) return result;
  if (k > n) k = n;
  // Each ranking is cut to `candidates` before fusion, the result to k.
  const size_t depth = std::min(std::max(candidates, k), n);

  // Only documents holding at least one query term enter the keyword ranking,
  // ranked by their single-precision scores as the vector side is.
  std::vector<std::pair<size_t, double>> keyword_scores = bm25_scores(*this, query_tokens, only);
  for (auto& entry : keyword_scores) entry.second = static_cast<float>(entry.second);
  const size_t keyword_k = std::min(depth, keyword_scores.size());
  std::partial_sort(keyword_scores.begin(), keyword_scores.begin() + static_cast<std::ptrdiff_t>(keyword_k),
                    keyword_scores.end(), by_double_score_desc);
  keyword_scores.resize(keyword_k);

  const TopK vector_top = best_vectors(*this, query, depth, only);  // best first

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
