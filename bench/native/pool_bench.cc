// Where a second thread starts to pay: vector scans of stores of several
// sizes and keyword searches of posting lists of several lengths, each run on
// a fixed number of workers, p50 over interleaved repetitions.
//   pool_bench [MAX_DOCUMENTS] [REPEATS]    (built with the C++ tests)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/thread_pool.h"
#include "simdjson.h"
#include "store/vector_store.h"

using namespace hybridstore;

namespace {

namespace hooks = hybridstore::test_hooks;
constexpr size_t DIM = 384;
constexpr int TERMS = 10;  // term tj is in every 2^j-th document

// Builds a store of n documents through the JSON path. Document i holds term tj when 2^j divides
// i, so document 12 has t0, t1 and t2, and document 0 has all ten. The fixed seed gives the same
// embeddings on every run.
std::unique_ptr<VectorStore> build(size_t n) {
  auto store = std::make_unique<VectorStore>(DIM);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  simdjson::ondemand::parser parser;
  std::string json;
  for (size_t i = 0; i < n; ++i) {
    json = "{\"id\":\"d" + std::to_string(i) + "\",\"text\":\"";
    for (int j = 0; j < TERMS; ++j)
      if (i % (size_t{1} << j) == 0) json += "t" + std::to_string(j) + " ";
    json += "filler words here\",\"metadata\":{\"embedding\":[";
    char buf[32];
    for (size_t d = 0; d < DIM; ++d) {
      std::snprintf(buf, sizeof buf, d ? ",%.4f" : "%.4f", u(rng));
      json += buf;
    }
    json += "]}}";
    simdjson::padded_string padded(json);
    simdjson::ondemand::document doc;
    if (parser.iterate(padded).get(doc) || store->add_document(doc) != SUCCESS) {
      std::fprintf(stderr, "document %zu refused\n", i);
      std::exit(1);
    }
  }
  store->finalize();
  return store;
}

// Times run() under each worker setting and returns the medians in the order of workers. Samples
// are filed by position in that list, so shuffling the order of the passes does not mix them up.
template <class F>
std::vector<double> p50_per_workers(const std::vector<unsigned>& workers, int repeats, F run) {
  std::vector<std::vector<double>> samples(workers.size());
  std::vector<size_t> order(workers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(11);
  // The first five rounds only warm up and are dropped below: 100 repeats make 105 passes per
  // setting.
  for (int r = 0; r < repeats + 5; ++r) {
    // A fresh order each round: a pass right after a many-thread one finds
    // its data in other cores' caches.
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t w : order) {
      // 0: the module's own choice
      hooks::set_worker_cost(workers[w] == 0 ? 0 : 1);
      // Both hooks are set before the clock starts and keep their values after the pass, until the
      // next pass or print_row changes them.
      hooks::cap_workers(workers[w]);
      const auto t0 = std::chrono::steady_clock::now();
      run();
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      if (r >= 5) samples[w].push_back(us);
    }
  }
  std::vector<double> p50;
  for (auto& s : samples) {
    std::sort(s.begin(), s.end());
    p50.push_back(s[s.size() / 2]);
  }
  return p50;
}

void print_row(const char* what, size_t size, size_t bytes, const std::vector<unsigned>& workers,
               const std::vector<double>& p50) {
  // Entry 0 is the module's own choice, so the search for the fastest fixed count starts at entry
  // 1. The index still counts from the front and fits workers: a minimum at index 5 means 6
  // workers.
  const size_t best = static_cast<size_t>(std::min_element(p50.begin() + 1, p50.end()) - p50.begin());
  std::printf("| %s %zu | %.0f KiB |", what, size, bytes / 1024.0);
  for (double v : p50) std::printf(" %.0f |", v);
  // The last shuffled pass left its own setting behind. Without this reset, workers_for below
  // would answer under that setting.
  hooks::set_worker_cost(0);
  hooks::cap_workers(0);
  std::printf(" %u | %u |\n", workers[best], hybridstore::workers_for(bytes, hybridstore::hardware_threads()));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t max_docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 100;
  const unsigned hw = hybridstore::hardware_threads();
  // 0 first: workers_for's choice; then fixed counts, exactly as asked.
  std::vector<unsigned> workers = {0, 1, 2, 3, 4, 6, 8, 12};
  // Added only above 12, so no count gets two columns.
  if (hw > 12) workers.push_back(hw);

  std::printf("p50 in microseconds by workers; %u hardware threads\n| pass | bytes |", hw);
  for (unsigned w : workers) w == 0 ? std::printf(" chosen |") : std::printf(" %u |", w);
  std::printf(" fastest fixed | chosen |\n|---|---|");
  // Two separators are already printed for the pass and its bytes; the 2 added here are for the
  // closing columns. Eight worker settings make twelve columns in all.
  for (size_t i = 0; i < workers.size() + 2; ++i) std::printf("---|");
  std::printf("\n");
  std::vector<float> query(DIM, 0.05f);
  for (size_t n : {1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000}) {
    if (n > max_docs) break;
    auto store = build(n);
    // Larger stores get fewer rounds, but at least 10: 100 repeats stay 100 up to 20,000
    // documents, become 20 at 100,000, and at 1,000,000 the computed 2 is raised to 10.
    const int reps = std::max(10, static_cast<int>(repeats * 20000 / std::max<size_t>(n, 20000)));
    auto p50 = p50_per_workers(workers, reps, [&] { store->search(query.data(), 10); });
    // A row counts as its floats plus one pointer: 384 * 4 + 8 = 1544 bytes where pointers take 8.
    print_row("vector scan", n, n * (DIM * sizeof(float) + sizeof(float*)), workers, p50);
    if (n == max_docs || n == 100000) {
      for (int j = 0; j < TERMS; ++j) {
        const std::vector<std::string> tokens = {"t" + std::to_string(j)};
        // Document 0 holds every term, so the list exists for each j. At 100,000 documents the
        // lengths run from 100,000 for t0 down to 196 for t9.
        const size_t m = store->postings(tokens[0])->size();
        p50 = p50_per_workers(workers, repeats, [&] { store->search_bm25(tokens, 10); });
        print_row("posting list", m, m * 256, workers, p50);  // POSTING_BYTES in search.cc
      }
    }
  }
  return 0;
}
