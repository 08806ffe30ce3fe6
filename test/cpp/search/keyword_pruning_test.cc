// Top-k keyword and hybrid search that skip documents against the same
// searches scoring every posting: the same slots, order and scores, bit for bit.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread_pool.h"
#include "columns/embedding_matrix.h"
#include "columns/keyword_index.h"
#include "search/search.h"

using namespace hybridstore;

namespace {

// Documents over a skewed vocabulary, so that a few words are in most of
// them (stop words) and most words in few; some documents are repeated, so
// that equal scores occur.
struct Corpus {
  size_t n;
  KeywordIndex index;
  EmbeddingMatrix rows;
  std::vector<std::string> words;

  Corpus(size_t docs, unsigned seed, unsigned loaders) : n(docs), index(docs), rows(4, docs) {
    std::mt19937 rng(seed);
    for (int w = 0; w < 400; ++w) words.push_back("w" + std::to_string(w));
    std::vector<std::string> texts(docs);
    for (size_t d = 0; d < docs; ++d) {
      if (d > 10 && rng() % 20 == 0) {
        texts[d] = texts[rng() % d];
        continue;
      }
      const size_t length = rng() % 40;
      for (size_t i = 0; i < length; ++i) texts[d] += word(rng) + " ";
    }
    // Several batches merged out of order, as parallel loads leave lists.
    std::vector<KeywordBatch> batches(loaders);
    for (size_t d = 0; d < docs; ++d) {
      index.ensure(d);
      rows.ensure(d);
      index.index(d, texts[d], batches[(d / 97) % loaders]);
      for (size_t j = 0; j < 4; ++j) rows.row(d)[j] = static_cast<float>(rng() % 1000) / 1000.0f;
    }
    for (size_t b = loaders; b-- > 0;) index.merge(batches[b]);
    index.finish(4);
    rows.normalize_all(docs, 1e-10f, 1);
  }

  std::string word(std::mt19937& rng) const {
    // Zipf-like: rank r with weight about 1 / (r + 1).
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const size_t r = static_cast<size_t>(std::exp(u * std::log(double(words.size()) + 1))) - 1;
    return words[std::min(r, words.size() - 1)];
  }

  std::vector<std::string> query(std::mt19937& rng) const {
    std::vector<std::string> q;
    const size_t length = 1 + rng() % 6;
    for (size_t i = 0; i < length; ++i) q.push_back(rng() % 8 == 0 ? "absent" : word(rng));
    if (rng() % 5 == 0) q.push_back(q[0]);  // a repeated token counts twice
    return q;
  }
};

void expect_same(const ScoredHits& pruned, const ScoredHits& full) {
  ASSERT_EQ(pruned.size(), full.size());
  for (size_t i = 0; i < full.size(); ++i) {
    EXPECT_EQ(pruned[i].first, full[i].first) << "rank " << i;
    EXPECT_EQ(std::memcmp(&pruned[i].second, &full[i].second, sizeof(double)), 0) << "rank " << i;
  }
}

}  // namespace

// Small stores on several threads: slot ranges that share one threshold.
struct ManyWorkers {
  ManyWorkers() { test_hooks::set_worker_cost(64); }
  ~ManyWorkers() { test_hooks::set_worker_cost(0); }
};

TEST(KeywordPruning, TopKEqualsTheExhaustiveRankingOnRandomQueries) {
  ManyWorkers many;
  const Bm25Parameters parameter_sets[] = {{1.2, 0.75, 1.0}, {0.0, 0.5, 1.0}, {2.0, 1.0, 0.0}, {1.2, 0.0, 0.5}};
  for (unsigned threads : {1u, 4u}) {
    Corpus corpus(20000, 11 + threads, threads);
    std::mt19937 rng(3);
    Bm25ScratchPool pool;
    SlotSet some(corpus.n);
    for (size_t d = 0; d < corpus.n; d += 1 + rng() % 3) some.insert(d);
    for (int q = 0; q < 300; ++q) {
      const auto tokens = corpus.query(rng);
      const Bm25Parameters& p = parameter_sets[q % 4];
      const size_t k = size_t{1} << (q % 7);
      const SlotSet* only = q % 3 == 0 ? &some : nullptr;
      SCOPED_TRACE("query " + std::to_string(q) + " k " + std::to_string(k));
      expect_same(bm25_search(corpus.index, corpus.n, p, tokens, k, threads, only, pool, true),
                  bm25_search(corpus.index, corpus.n, p, tokens, k, threads, only, pool, false));
    }
  }
}

TEST(KeywordPruning, HybridCandidatesEqualTheExhaustiveOnes) {
  ManyWorkers many;
  Corpus corpus(5000, 5, 3);
  std::mt19937 rng(9);
  Bm25ScratchPool pool;
  const Bm25Parameters p;
  for (int q = 0; q < 100; ++q) {
    const auto tokens = corpus.query(rng);
    float query[4];
    for (float& x : query) x = static_cast<float>(rng() % 1000) / 1000.0f;
    const size_t k = 1 + rng() % 20;
    SCOPED_TRACE(q);
    expect_same(hybrid_search(corpus.rows, corpus.index, corpus.n, p, query, tokens, 0.5, 0.5, k, 0, 4, nullptr, pool,
                              nullptr, true),
                hybrid_search(corpus.rows, corpus.index, corpus.n, p, query, tokens, 0.5, 0.5, k, 0, 4, nullptr, pool,
                              nullptr, false));
  }
}
