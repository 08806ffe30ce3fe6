// The vector scans of one store side by side, on embeddings clustered around topics as the bench
// corpus draws them: the float32 scan, the int8 scan (with the share of rows it rescored), and the
// float32 scan taken apart (an empty parallel pass, the scoring alone, scoring with top-k) to show
// where time above the floor goes. Medians over interleaved repetitions, and of the int8 scan alone
// back to back.
//   scan_bench N [DIM] [REPEATS] [THREADS]   (built with the C++ tests; HYBRIDSTORE_KERNELS narrows)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/thread_pool.h"
#include "columns/embedding_matrix.h"
#include "columns/quantized_matrix.h"
#include "kernels/kernels.h"
#include "search/quantized_search.h"
#include "search/search.h"

using namespace hybridstore;

namespace {

constexpr int TOPICS = 64;
constexpr size_t K = 10;

std::vector<float> around(const std::vector<float>& centre, double spread, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::vector<float> v(centre.size());
  double s = 0;
  for (size_t j = 0; j < v.size(); ++j) {
    v[j] = static_cast<float>(centre[j] + normal(rng) * spread / std::sqrt(double(v.size())));
    s += double(v[j]) * v[j];
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 384;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 200;
  const unsigned threads = argc > 4 ? unsigned(std::atoi(argv[4])) : hardware_threads();

  EmbeddingMatrix rows(dim, n);
  QuantizedMatrix codes(dim, n, rows.chunk_rows());
  std::mt19937_64 rng(2026);
  std::vector<std::vector<float>> centres;
  for (int t = 0; t < TOPICS; ++t) centres.push_back(around(std::vector<float>(dim, 0.0f), 1e9, rng));
  for (size_t i = 0; i < n; ++i) {
    if (!rows.ensure(i) || !codes.ensure(i)) return 1;
    const std::vector<float> v = around(centres[rng() % TOPICS], 0.35, rng);
    std::copy(v.begin(), v.end(), rows.row(i));
  }
  codes.build(rows, n, threads);
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 64; ++q) queries.push_back(around(centres[rng() % TOPICS], 0.5, rng));

  // The float32 scan taken apart: the same blocks and workers as vector_search.
  const size_t block = std::min<size_t>(128, rows.chunk_rows());
  const size_t blocks = (n + block - 1) / block;
  const unsigned workers = workers_for(n * dim * sizeof(float), threads);
  std::vector<std::vector<float>> scores(workers, std::vector<float>(block));
  std::vector<TopK<float>> tops(workers, TopK<float>(K));
  auto score_only = [&](const float* q, bool keep) {
    for (TopK<float>& t : tops) t.heap.clear();
    parallel_for(blocks, workers, [&](size_t b, unsigned w) {
      const size_t lo = b * block, count = std::min(n, lo + block) - lo;
      const float* first = rows.chunk(lo / rows.chunk_rows()) + (lo % rows.chunk_rows()) * dim;
      dot_rows(q, first, count, dim, dim, scores[w].data());
      if (keep)
        for (size_t i = 0; i < count; ++i) tops[w].push(scores[w][i], lo + i);
    });
  };

  std::vector<std::vector<double>> ms(6);
  size_t scanned = 0, rescored = 0, mismatches = 0;
  for (int r = 0; r < repeats + 10; ++r) {
    const std::vector<float>& q = queries[r % queries.size()];
    std::vector<double> t(6);
    auto start = std::chrono::steady_clock::now();
    parallel_for(blocks, workers, [](size_t, unsigned) {});
    t[0] = ms_since(start);
    start = std::chrono::steady_clock::now();
    score_only(q.data(), false);
    t[1] = ms_since(start);
    start = std::chrono::steady_clock::now();
    score_only(q.data(), true);
    t[2] = ms_since(start);
    start = std::chrono::steady_clock::now();
    const VectorHits exact = vector_search(rows, n, q.data(), K, threads, nullptr);
    t[3] = ms_since(start);
    ScanCounts counts;
    start = std::chrono::steady_clock::now();
    const VectorHits fast = quantized_vector_search(rows, codes, n, q.data(), K, threads, nullptr, &counts);
    t[4] = ms_since(start);
    start = std::chrono::steady_clock::now();
    vector_search(rows, n, q.data(), K, 1, nullptr);
    t[5] = ms_since(start);
    if (fast != exact) ++mismatches;
    if (r < 10) continue;
    for (size_t i = 0; i < t.size(); ++i) ms[i].push_back(t[i]);
    scanned += counts.rows;
    rescored += counts.rescored;
  }
  // The int8 scan again, back to back as a service answers one query after another: the float32
  // scans between the int8 ones above evict its codes from the caches every time.
  std::vector<double> warm;
  for (int r = 0; r < repeats + 10; ++r) {
    const std::vector<float>& q = queries[r % queries.size()];
    const auto start = std::chrono::steady_clock::now();
    quantized_vector_search(rows, codes, n, q.data(), K, threads, nullptr, nullptr);
    if (r >= 10) warm.push_back(ms_since(start));
  }
  std::printf(
      "{\"n\":%zu,\"dim\":%zu,\"kernel\":\"%s\",\"threads\":%u,\"workers\":%u,\"emptyPass\":%.4f,\"scoreOnly\":%.4f,"
      "\"scoreTopK\":%.4f,\"float32\":%.4f,\"int8\":%.4f,\"int8BackToBack\":%.4f,\"float32OneThread\":%.4f,"
      "\"rescoredShare\":%.5f,"
      "\"mismatches\":%zu}\n",
      n, dim, kernel_name(), threads, workers, median(ms[0]), median(ms[1]), median(ms[2]), median(ms[3]),
      median(ms[4]), median(warm), median(ms[5]), double(rescored) / double(scanned), mismatches);
  return mismatches == 0 ? 0 : 1;
}
