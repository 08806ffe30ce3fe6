// The batch vector scan: each answer is the single query's, restricted to a set or not, whatever the rows' layout.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread_pool.h"
#include "kernels/kernels.h"
#include "search/batch_search.h"
#include "search/search.h"
#include "test_util.h"

using namespace hybridstore;

namespace {

// Embeddings drawn from a few values, so that many scores tie exactly.
std::unique_ptr<VectorStore> tied_store(size_t n, size_t dim, unsigned seed) {
  // A fixed seed makes the rows the same on every run, so a failing slot or rank can be
  // reproduced.
  auto store = std::make_unique<VectorStore>(dim);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) {
    std::string e;
    // rng() is unsigned, so the cast to int comes before the subtraction: a remainder of 0 becomes
    // -1, not a huge number.
    for (size_t j = 0; j < dim; ++j) e += (j ? "," : "") + std::to_string(int(rng() % 3) - 1);
    EXPECT_EQ(add_json(*store, doc_json("d" + std::to_string(i), "t", e)), SUCCESS);
  }
  // Finalizing comes last because documents become searchable only after it.
  store->finalize();
  return store;
}

// The number of queries is not passed but derived from the flat vector: 8 floats at dimension 4
// are 2 queries. The vector's length must therefore be a multiple of the store's dimension.
hybridstore::BatchHits batch(const VectorStore& store, const std::vector<float>& queries, size_t k, unsigned threads,
                             const hybridstore::SlotSet* only = nullptr) {
  const size_t dim = store.get_dimension();
  return hybridstore::vector_search_batch([&store](size_t s) { return store.embedding_row(s); }, store.size(), dim,
                                          queries.data(), queries.size() / dim, k, threads, only);
}

}  // namespace

// The store's own single-query search is the reference. Slots are compared rank by rank, so ties
// must be broken the same way on both paths and for each number of threads.
TEST(BatchSearch, EachAnswerIsTheSingleQueryAnswer) {
  hybridstore::test_hooks::set_worker_cost(1);  // several workers even for this small store
  const size_t dim = 12;
  auto store = tied_store(1500, dim, 3);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<float> queries;
  for (int q = 0; q < 37; ++q) {
    std::vector<float> v(dim);
    for (float& x : v) x = normal(rng);
    if (q % 5 == 0) v.assign(dim, 1.0f);                                  // ties everywhere
    // An infinite component times a positive, negative or zero row component gives inf, -inf or
    // NaN, so one query spreads its scores over all three. Queries 0 and 35 get this on top of the
    // ones set above.
    if (q % 7 == 0) v[q % dim] = std::numeric_limits<float>::infinity();  // inf and NaN scores
    if (q == 9) v.assign(dim, std::numeric_limits<float>::quiet_NaN());   // NaN only
    if (q == 11) v.assign(dim, 0.0f);                                     // all zero
    queries.insert(queries.end(), v.begin(), v.end());
  }
  // The last two values of k are the store's size and more than it, where the answer must stop at
  // the 1500 documents.
  for (size_t k : {size_t{1}, size_t{10}, size_t{1500}, size_t{5000}}) {
    std::vector<std::vector<std::pair<float, size_t>>> singles;
    for (size_t q = 0; q < 37; ++q) singles.push_back(store->search(queries.data() + q * dim, k));
    for (unsigned threads : {1u, 3u, 8u}) {
      const auto got = batch(*store, queries, k, threads);
      ASSERT_EQ(got.size(), 37u);
      for (size_t q = 0; q < 37; ++q) {
        const auto& single = singles[q];
        ASSERT_EQ(got[q].size(), single.size()) << "k " << k << " query " << q;
        for (size_t r = 0; r < single.size(); ++r) {
          ASSERT_EQ(got[q][r].second, single[r].second) << "k " << k << " query " << q << " rank " << r;
          // NaN differs from itself, so two NaN scores are accepted explicitly; other scores must
          // be exactly equal.
          const float a = got[q][r].first, b = single[r].first;
          ASSERT_TRUE((std::isnan(a) && std::isnan(b)) || a == b) << "k " << k << " query " << q << " rank " << r;
        }
      }
    }
  }
  // Set back to 0 so that later tests in the same process do not run with this test's cost.
  hybridstore::test_hooks::set_worker_cost(0);
}

TEST(BatchSearch, RestrictedToASetIsTheBestAmongIt) {
  const size_t dim = 8;
  auto store = tied_store(700, dim, 9);
  hybridstore::SlotSet only(700);
  // Slots 0, 3, ..., 699 make 234 members, more than the 50 asked for below, so the cut to k is
  // exercised too.
  for (size_t s = 0; s < 700; s += 3) only.insert(s);
  std::vector<float> queries(2 * dim, 0.5f);
  // Index dim is the first component of the second query, which makes the two queries differ.
  queries[dim] = -1;
  const auto got = batch(*store, queries, 50, 4, &only);
  for (size_t q = 0; q < 2; ++q) {
    std::vector<std::pair<float, size_t>> expected;
    for (size_t s = 0; s < 700; s += 3)
      expected.emplace_back(inner_product(queries.data() + q * dim, store->embedding_row(s), dim), s);
    // The reference is a full sort of the members with ranks_before, which takes the slot as well
    // as the score and so settles ties. Cutting to 50 is valid because 234 candidates were
    // collected.
    std::sort(expected.begin(), expected.end(),
              [](auto& a, auto& b) { return ranks_before(a.first, a.second, b.first, b.second); });
    expected.resize(50);
    EXPECT_EQ(got[q], expected) << q;
  }
  // k above the set's size: the whole set; an empty set: nothing.
  EXPECT_EQ(batch(*store, queries, 1000, 2, &only)[0].size(), only.count);
  hybridstore::SlotSet none(700);
  EXPECT_TRUE(batch(*store, queries, 10, 2, &none)[1].empty());
}

// No queries gives an empty outer list, while k of 0 or an empty store still gives one empty list
// for each query.
TEST(BatchSearch, NoQueriesOrNoDocumentsAnswerNothing) {
  auto store = tied_store(10, 4, 1);
  EXPECT_TRUE(batch(*store, {}, 5, 2).empty());
  const std::vector<float> q(8, 1.0f);
  const auto none = batch(*store, q, 0, 2);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_TRUE(none[0].empty() && none[1].empty());
  VectorStore empty(4);
  empty.finalize();
  const auto e = batch(empty, q, 5, 2);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(e[0].empty());
}

TEST(BatchSearch, RowsSideBySideScoreAsOneByOne) {
  // One contiguous matrix, with a gap in the middle: runs of adjacent rows and
  // the row after a gap must all score as dot does.
  const size_t dim = 37, n = 300;
  std::vector<float> matrix((n + 1) * dim);
  std::mt19937 rng(4);
  std::normal_distribution<float> normal;
  for (float& x : matrix) x = normal(rng);
  // Slots 0 to 149 map to the matrix rows of the same number and slot 150 to row 151. Row 150
  // holds values but belongs to no slot, so a scan that ran straight on across the gap would score
  // the wrong row.
  auto row_of = [&matrix](size_t s) { return matrix.data() + (s < 150 ? s : s + 1) * dim; };
  std::vector<float> queries(9 * dim);
  for (float& x : queries) x = normal(rng);
  // With k equal to n every slot comes back, so the loop below checks the score of every row.
  const auto got = hybridstore::vector_search_batch(row_of, n, dim, queries.data(), 9, n, 3, nullptr);
  for (size_t q = 0; q < 9; ++q) {
    ASSERT_EQ(got[q].size(), n);
    for (const auto& [score, slot] : got[q]) {
      // The comparison is exact, so scoring rows in blocks must round just as the single dot
      // product does.
      ASSERT_EQ(score, hybridstore::dot(queries.data() + q * dim, row_of(slot), dim)) << q << " " << slot;
    }
  }
}
