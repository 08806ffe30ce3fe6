// Searches over a store: the top-k collector, vector, keyword and hybrid rankings against brute force, and their order
// rules.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "base/thread_pool.h"
#include "search/search.h"
#include "test_util.h"

using namespace hybridstore;

namespace {

// The heap's internal layout is not part of what the tests promise, so they compare a copy in
// ascending score, then slot. Pair comparison cannot order NaN, so the heap passed in must hold
// numbers only.
std::vector<std::pair<float, size_t>> sorted(std::vector<std::pair<float, size_t>> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Six decimals round the values, so the store does not hold exactly v. Tests that need the stored
// numbers read them back through embedding_row.
std::string embedding_text(const std::vector<float>& v) {
  std::string s;
  char buf[32];
  for (size_t i = 0; i < v.size(); ++i) {
    snprintf(buf, sizeof buf, "%s%.6f", i ? "," : "", v[i]);
    s += buf;
  }
  return s;
}

// A finalized store of n random documents whose texts draw from a small vocabulary.
std::unique_ptr<VectorStore> random_store(size_t n, size_t dim, unsigned seed, unsigned threads = 0) {
  auto store = std::make_unique<VectorStore>(dim, VectorStore::MAX_DOCUMENTS, threads);
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  const char* words[] = {"red", "green", "blue", "cat", "dog", "fish", "sun", "moon"};
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    for (float& x : v) x = normal(rng);
    std::string text;
    // One to six draws out of eight words, so a text can repeat a word and term frequencies above
    // one occur.
    const int len = 1 + int(rng() % 6);
    for (int w = 0; w < len; ++w) text += std::string(words[rng() % 8]) + " ";
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only return from a void
    // function and this one returns the store.
    EXPECT_EQ(add_json(*store, doc_json("d" + std::to_string(i), text, embedding_text(v))), SUCCESS);
  }
  // Searches answer nothing until the store is finalized, so this has to come after the last
  // document.
  store->finalize();
  return store;
}

}  // namespace

TEST(TopK, KeepsTheHighestAndPrefersTheFirstOfEqualScores) {
  TopK<float> top(3);
  top.push(1, 10);
  top.push(2, 20);
  top.push(3, 30);
  // Ties with the lowest kept score but has the higher slot, so slot 10 keeps its place. The 1.5
  // offered later is strictly better and does push slot 10 out.
  top.push(1, 11);
  EXPECT_EQ(sorted(top.heap), (std::vector<std::pair<float, size_t>>{{1, 10}, {2, 20}, {3, 30}}));
  top.push(1.5f, 15);
  EXPECT_EQ(sorted(top.heap), (std::vector<std::pair<float, size_t>>{{1.5f, 15}, {2, 20}, {3, 30}}));
}

// With no capacity there is no kept entry to compare against, so both push and merge must cope
// with an empty heap.
TEST(TopK, ZeroKeepsNothing) {
  TopK<float> top(0);
  top.push(1, 1);
  TopK<float> other(2);
  other.push(5, 5);
  top.merge(other);
  EXPECT_TRUE(top.heap.empty());
}

// Two entries and three entries exactly fill the capacity of five, the largest merge that drops
// nothing.
TEST(TopK, MergeWhenEverythingFitsAndWhenItDoesNot) {
  TopK<float> a(5), b(5);
  a.push(1, 1);
  a.push(2, 2);
  b.push(3, 3);
  b.push(4, 4);
  b.push(5, 5);
  a.merge(b);
  EXPECT_EQ(a.heap.size(), 5u);
  // A merge must leave a valid heap under Order, whose front is the worst kept entry, or later
  // pushes would evict the wrong one.
  EXPECT_TRUE(std::is_heap(a.heap.begin(), a.heap.end(), TopK<float>::Order()));

  // Seven entries compete for five places, so 1 and 2, both from the receiving collector, must go.
  TopK<float> c(5), d(5);
  for (int i = 1; i <= 4; ++i) c.push(float(i), size_t(i));
  for (int i = 5; i <= 7; ++i) d.push(float(i), size_t(i));
  c.merge(d);
  EXPECT_EQ(sorted(c.heap), (std::vector<std::pair<float, size_t>>{{3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}));
}

TEST(TopK, RandomOffersKeepTheBestInOrder) {
  // Few distinct scores, NaNs among them, offers in random slot order, split
  // over several collectors and merged: the result is the sorted head.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    // k and offers can both be 0, and offers can be fewer than k, so empty and partly filled
    // collectors are covered too.
    const size_t k = rng() % 40, offers = rng() % 400, parts = 1 + rng() % 4;
    std::vector<std::pair<float, size_t>> all;
    for (size_t i = 0; i < offers; ++i) {
      // Whole scores from -11 to 11 make ties frequent, and about one offer in 17 is NaN.
      const float score = rng() % 17 == 0 ? NAN : static_cast<float>(static_cast<int>(rng() % 23) - 11);
      // The multiplier shares no factor with the modulus, so the slots are distinct, yet they do
      // not arrive in ascending order: i = 12 gives 95028 and i = 13 gives 2944. Ties must
      // therefore be settled by slot and not by arrival.
      all.emplace_back(score, (i * 7919) % 100003);
    }
    std::vector<TopK<float>> tops(parts, TopK<float>(k));
    for (size_t i = 0; i < all.size(); ++i) tops[i % parts].push(all[i].first, all[i].second);
    for (size_t p = 1; p < parts; ++p) tops[0].merge(tops[p]);
    // Order puts the best first, and with distinct slots no two entries are equivalent, so the
    // expected head is unique even though std::sort is not stable.
    std::sort(all.begin(), all.end(), TopK<float>::Order());
    all.resize(std::min(all.size(), k));
    const std::vector<std::pair<float, size_t>> best = tops[0].take_best();
    ASSERT_EQ(best.size(), all.size()) << "round " << round;
    for (size_t i = 0; i < best.size(); ++i) {
      EXPECT_EQ(best[i].second, all[i].second) << "round " << round << ", place " << i;
      // NaN is not equal to itself, so a pair of NaNs needs its own check.
      EXPECT_TRUE(best[i].first == all[i].first || (std::isnan(best[i].first) && std::isnan(all[i].first)));
    }
  }
}

TEST(TopK, NaNTakesOnlyRoomThatNoNumberWants) {
  // A NaN may fill an empty place, but any number displaces it, and it never
  // blocks the collector once it is at the front.
  TopK<float> top(2);
  top.push(NAN, 1);
  top.push(NAN, 2);
  // Each of these two numbers replaces one NaN; even -5 ranks above it.
  top.push(1, 3);
  top.push(-5, 4);
  EXPECT_EQ(sorted(top.heap), (std::vector<std::pair<float, size_t>>{{-5, 4}, {1, 3}}));
  top.push(NAN, 5);
  EXPECT_EQ(sorted(top.heap), (std::vector<std::pair<float, size_t>>{{-5, 4}, {1, 3}}));
  TopK<float> other(2);
  other.push(NAN, 6);
  other.push(0, 7);
  // Of the two merged entries, 0 beats the kept -5 and takes its place, while the NaN finds no
  // room.
  top.merge(other);
  EXPECT_EQ(sorted(top.heap), (std::vector<std::pair<float, size_t>>{{0, 7}, {1, 3}}));
}

// The expected scores come from the stored rows, summed in double, so normalization and text
// rounding cannot cause a mismatch. The query is left unnormalized, which scales all scores alike
// and does not change the ranking.
TEST(VectorSearch, MatchesBruteForceInnerProducts) {
  auto store = random_store(2000, 24, 7);
  std::mt19937 rng(99);
  std::normal_distribution<float> normal;
  std::vector<float> q(24);
  for (float& x : q) x = normal(rng);
  std::vector<std::pair<float, size_t>> expected;
  for (size_t i = 0; i < store->size(); ++i) {
    double s = 0;
    for (size_t j = 0; j < 24; ++j) s += double(q[j]) * store->embedding_row(i)[j];
    expected.emplace_back(float(s), i);
  }
  // There is no tie-break here, so the slot comparison below relies on random rows not giving
  // equal scores among the first ten.
  std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first > b.first; });
  const auto got = store->search(q.data(), 10);
  ASSERT_EQ(got.size(), 10u);
  for (size_t r = 0; r < 10; ++r) {
    EXPECT_EQ(got[r].second, expected[r].second) << r;
    EXPECT_NEAR(got[r].first, expected[r].first, 1e-4);
  }
  // A k above the number of documents returns all of them rather than failing or padding.
  EXPECT_EQ(store->search(q.data(), 5000).size(), 2000u);
  EXPECT_TRUE(store->search(q.data(), 0).empty());
}

// Two different states give an empty answer: a store with a document that was never finalized, and
// a finalized store without documents.
TEST(VectorSearch, OpenOrEmptyStoresAnswerNothing) {
  VectorStore open(2);
  ASSERT_EQ(add_json(open, doc_json("a", "x", "1,0")), SUCCESS);
  const float q[2] = {1, 0};
  EXPECT_TRUE(open.search(q, 3).empty());
  EXPECT_TRUE(open.search_bm25({"x"}).empty());
  EXPECT_TRUE(open.search_hybrid(q, {"x"}, 0.5, 0.5, 3).empty());
  VectorStore empty(2);
  empty.finalize();
  EXPECT_TRUE(empty.search(q, 3).empty());
  EXPECT_TRUE(empty.search_hybrid(q, {"x"}, 0.5, 0.5, 3).empty());
}

TEST(Bm25Search, RepeatedTokensCountTwiceAndUnknownTermsNothing) {
  auto store = random_store(300, 4, 3);
  const auto once = store->search_bm25({"cat"});
  const auto twice = store->search_bm25({"cat", "cat"});
  ASSERT_FALSE(once.empty());
  ASSERT_EQ(once.size(), twice.size());
  std::map<size_t, double> single(once.begin(), once.end());
  // The map lookup throws if the doubled query returns a slot that the single one did not, so this
  // also checks that both match the same documents.
  for (const auto& [slot, score] : twice) EXPECT_NEAR(score, 2 * single.at(slot), 1e-12);
  // Query tokens are matched as given, without case folding; the texts hold only "cat".
  EXPECT_TRUE(store->search_bm25({"CAT"}).empty());
  EXPECT_TRUE(store->search_bm25({}).empty());
  const auto top = store->search_bm25({"cat", "dog"}, 7);
  const auto all = store->search_bm25({"cat", "dog"});
  ASSERT_EQ(top.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(top[i].second, all[i].second);
}

TEST(HybridSearch, WithoutMatchingTermsItIsTheVectorRanking) {
  auto store = random_store(500, 8, 5);
  const std::vector<float> q = normalize_query(store->embedding_row(17), 8);
  const auto vec = store->search(q.data(), 10);
  for (const std::vector<std::string>& tokens : {std::vector<std::string>{}, std::vector<std::string>{"zzz"}}) {
    const auto hybrid = store->search_hybrid(q.data(), tokens, 0.7, 0.3, 10);
    ASSERT_EQ(hybrid.size(), 10u);
    for (size_t r = 0; r < 10; ++r) {
      EXPECT_EQ(hybrid[r].first, vec[r].second);
      // A document at rank r, counted from 0, earns weight / (61 + r) from a ranking. The keyword
      // side is empty, so the first result scores 0.7 / 61 and the second 0.7 / 62.
      EXPECT_NEAR(hybrid[r].second, 0.7 / (61 + r), 1e-15);
    }
  }
}

// Slot 0 scores 0 against the query while the five others score 1, so it misses the three vector
// candidates and gets only its keyword share, 0.5 / 61. Slot 1 gets the same from the vector side
// alone. If documents without the term had keyword ranks, they would gain a share as well and the
// top score would be higher.
TEST(HybridSearch, KeywordRankingHoldsOnlyMatchingDocuments) {
  VectorStore store(2);
  ASSERT_EQ(add_json(store, doc_json("match", "rare word", "0,1")), SUCCESS);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(add_json(store, doc_json("v" + std::to_string(i), "other", "1,0")), SUCCESS);
  store.finalize();
  const float q[2] = {1, 0};
  const auto r = store.search_hybrid(q, {"rare"}, 0.5, 0.5, 3);
  ASSERT_EQ(r.size(), 3u);
  // The matching document is last in the vector ranking but first in the keyword one.
  double match_score = 0;
  for (const auto& [slot, score] : r)
    if (slot == 0) match_score = score;
  EXPECT_NEAR(match_score, 0.5 / 61, 1e-15);
  EXPECT_NEAR(r[0].second, 0.5 / 61, 1e-15);
}

TEST(Search, SameResultsWithAnyNumberOfThreads) {
  std::vector<std::pair<float, size_t>> first_vec;
  std::vector<std::pair<size_t, double>> first_hybrid, first_bm25;
  hybridstore::test_hooks::set_worker_cost(1024);  // several workers even at this size
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    auto store = random_store(3000, 16, 11, threads);
    std::vector<float> q = normalize_query(store->embedding_row(3), 16);
    const auto vec = store->search(q.data(), 25);
    const auto hybrid = store->search_hybrid(q.data(), {"moon", "cat"}, 0.6, 0.4, 25);
    const auto bm25 = store->search_bm25({"moon", "cat", "moon"});
    // The run on one thread sets the reference, and the later thread counts are compared with it
    // exactly, without a tolerance. That holds only if splitting the work changes neither the sums
    // nor the order of ties.
    if (first_vec.empty()) {
      first_vec = vec;
      first_hybrid = hybrid;
      first_bm25 = bm25;
      continue;
    }
    EXPECT_EQ(vec, first_vec) << threads;
    EXPECT_EQ(hybrid, first_hybrid) << threads;
    EXPECT_EQ(bm25, first_bm25) << threads;
  }
  // The hook is global to the process, so it is reset to keep the setting from reaching later
  // tests.
  hybridstore::test_hooks::set_worker_cost(0);
}

TEST(Search, EqualScoresComeInSlotOrderOnEveryCall) {
  // Forty documents with one text tie in BM25; pairs of equal embeddings tie in
  // the vector ranking. Hash-map order must not leak into the answers.
  VectorStore store(2);
  for (int i = 0; i < 40; ++i) {
    const std::string v = i % 2 ? "1,0" : "0,1";
    ASSERT_EQ(add_json(store, doc_json("d" + std::to_string(i), "stone river river", v)), SUCCESS);
  }
  store.finalize();
  // The inner product is 0.8 with the even slots and 0.6 with the odd ones, so the first ten
  // vector results are slots 0, 2, up to 18.
  const float q[2] = {0.6f, 0.8f};
  const auto bm25 = store.search_bm25({"river"}, 10);
  const auto all = store.search_bm25({"river"});
  const auto vec = store.search(q, 10);
  const auto hybrid = store.search_hybrid(q, {"river"}, 0.5, 0.5, 10);
  for (size_t r = 0; r < 10; ++r) {
    EXPECT_EQ(bm25[r].first, r);
    EXPECT_EQ(vec[r].second, 2 * r);  // the even slots point at (0,1), nearer q
  }
  for (size_t r = 0; r < all.size(); ++r) EXPECT_EQ(all[r].first, r);
  for (int call = 0; call < 20; ++call) {
    EXPECT_EQ(store.search_hybrid(q, {"river"}, 0.5, 0.5, 10), hybrid);
    EXPECT_EQ(store.search_bm25({"river"}, 10), bm25);
  }
  // Slot 0 leads both rankings.
  EXPECT_EQ(hybrid[0].first, 0u);
  // First place in both rankings gives 0.5 / 61 twice, which is 1 / 61.
  EXPECT_NEAR(hybrid[0].second, 1.0 / 61, 1e-15);
}

TEST(Search, NaNScoresRankLastAndSortSafely) {
  // An infinite query value times a zero gives NaN: half the scores are NaN,
  // which a plain greater-than comparison cannot order.
  for (unsigned threads : {1u, 4u}) {
    VectorStore store(2, VectorStore::MAX_DOCUMENTS, threads);
    for (int i = 0; i < 4000; ++i)
      ASSERT_EQ(add_json(store, doc_json("d" + std::to_string(i), "w", i % 2 ? "0,1" : "1,0")), SUCCESS);
    store.finalize();
    // Even slots hold (1,0) and score infinity; odd slots hold (0,1), where infinity times zero
    // makes the sum NaN. Each half is one large tie, so both must come out in slot order, the
    // infinities first.
    const float q[2] = {std::numeric_limits<float>::infinity(), 0.0f};
    const auto r = store.search(q, 4000);
    ASSERT_EQ(r.size(), 4000u);
    for (size_t i = 0; i < 2000; ++i) {
      EXPECT_EQ(r[i].second, 2 * i);
      EXPECT_TRUE(std::isinf(r[i].first));
      EXPECT_EQ(r[2000 + i].second, 2 * i + 1);
      EXPECT_TRUE(std::isnan(r[2000 + i].first));
    }
    // A small k: the NaN of the first slot must not keep the numbers out.
    const auto top = store.search(q, 3);
    ASSERT_EQ(top.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(top[i].second, 2 * i) << threads;
    const auto hybrid = store.search_hybrid(q, {"w"}, 0.5, 0.5, 40);
    EXPECT_EQ(hybrid.size(), 40u);
    // All texts are equal, so slot 0 leads the keyword ranking by slot order, as it does the
    // vector one.
    EXPECT_EQ(hybrid[0].first, 0u);
  }
}

TEST(Search, HugeQueryValuesAreNormalizedWithoutOverflow) {
  VectorStore store(2);
  ASSERT_EQ(add_json(store, doc_json("x", "w", "1,0")), SUCCESS);
  ASSERT_EQ(add_json(store, doc_json("y", "w", "0,1")), SUCCESS);
  store.finalize();
  // The square of 1e20 is 1e40, beyond the float maximum of about 3.4e38. A norm summed in single
  // precision would become infinite and turn the query into zeros.
  const float huge[2] = {0.0f, 1e20f};
  const std::vector<float> q = normalize_query(huge, 2);
  EXPECT_EQ(q[1], 1.0f);
  const auto r = store.search(q.data(), 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].second, 1u);
  EXPECT_EQ(r[0].first, 1.0f);
}

namespace {

// Slots whose index is a multiple of `step`, below n.
hybridstore::SlotSet every(size_t step, size_t n) {
  // The set covers n slots, which may be fewer than the store has. The step must be at least 1, or
  // the loop would not end.
  hybridstore::SlotSet set(n);
  for (size_t i = 0; i < n; i += step) set.insert(i);
  return set;
}

}  // namespace

// The expected answer is the unfiltered ranking with non-members removed, cut to k. Scores are
// compared exactly, so BM25 must keep using the statistics of the whole store; taking them from
// the set would change the scores.
TEST(FilteredSearch, EqualsTheUnfilteredRankingRestrictedToTheSet) {
  const size_t n = 5000;
  auto store = random_store(n, 12, 21, 4);
  const std::vector<float> q = normalize_query(store->embedding_row(9), 12);
  const std::vector<std::string> tokens = {"red", "moon", "red"};
  const auto all_vec = store->search(q.data(), n);
  const auto all_bm25 = store->search_bm25(tokens);
  struct Case {
    const char* name;
    hybridstore::SlotSet set;
  };
  hybridstore::SlotSet sparse(n);
  // Slots 2047 and 2048 are neighbours on either side of a multiple of 2048, and 4999 is the last
  // document.
  for (size_t s : {3u, 2047u, 2048u, 4999u}) sparse.insert(s);
  hybridstore::SlotSet past_end(n + 500);  // members beyond the documents are ignored
  for (size_t s : {1u, 5200u}) past_end.insert(s);
  // The "short words" set has room for 100 slots against 5000 documents, so slots past its end
  // must count as non-members.
  const std::vector<Case> cases = {{"every other", every(2, n)},   {"one in 97", every(97, n)},
                                   {"four in two blocks", sparse}, {"empty", hybridstore::SlotSet(n)},
                                   {"short words", every(1, 100)}, {"past the end", past_end}};
  for (const Case& c : cases) {
    for (size_t k : {size_t{1}, size_t{10}, n}) {
      std::vector<std::pair<float, size_t>> want_vec;
      for (const auto& p : all_vec)
        if (c.set.contains(p.second) && want_vec.size() < k) want_vec.push_back(p);
      EXPECT_EQ(store->search(q.data(), k, &c.set), want_vec) << c.name << " k=" << k;
      std::vector<std::pair<size_t, double>> want_bm25;
      for (const auto& p : all_bm25)
        if (c.set.contains(p.first) && want_bm25.size() < k) want_bm25.push_back(p);
      EXPECT_EQ(store->search_bm25(tokens, k, &c.set), want_bm25) << c.name << " k=" << k;
      // Only membership is checked for hybrid results: filtering moves documents up in each
      // ranking, so their fused scores differ from the unfiltered ones.
      for (const auto& [slot, score] : store->search_hybrid(q.data(), tokens, 0.5, 0.5, k, &c.set))
        EXPECT_TRUE(c.set.contains(slot)) << c.name;
    }
  }
}

TEST(FilteredSearch, HybridFusesTheRestrictedRankings) {
  auto store = random_store(3000, 8, 5, 3);
  const std::vector<float> q = normalize_query(store->embedding_row(40), 8);
  const hybridstore::SlotSet set = every(3, 3000);
  const std::vector<std::string> tokens = {"fish"};
  const size_t k = 10;
  for (size_t candidates : {size_t{0}, size_t{10}, size_t{50}}) {
    // Zero candidates means a depth of k for each ranking.
    const size_t depth = candidates == 0 ? k : candidates;
    const auto vec = store->search(q.data(), depth, &set);
    // The keyword ranking ranks by single-precision scores, as the vector one does.
    auto kw = store->search_bm25(tokens, &set);
    // Rounding to float can make two different double scores equal. The list is then sorted again,
    // because such new ties must fall in slot order.
    for (auto& p : kw) p.second = static_cast<float>(p.second);
    std::sort(kw.begin(), kw.end(),
              [](auto& a, auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
    kw.resize(std::min(kw.size(), depth));
    std::map<size_t, double> fused;
    // The lookup starts a new slot at 0. The fused multiply-add rounds once, and the vector share
    // goes in before the keyword share; either detail can change the last bit, and the result is
    // compared exactly.
    for (size_t r = 0; r < vec.size(); ++r)
      fused[vec[r].second] = std::fma(0.7, 1.0 / (r + 61.0), fused[vec[r].second]);
    for (size_t r = 0; r < kw.size(); ++r) fused[kw[r].first] = std::fma(0.3, 1.0 / (r + 61.0), fused[kw[r].first]);
    std::vector<std::pair<size_t, double>> want(fused.begin(), fused.end());
    // The map yields slots in ascending order and the stable sort keeps that order among equal
    // scores, which gives the tie rule without naming it.
    std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.second > b.second; });
    // The two lists can hold up to twice the depth in distinct slots, for example 100 at depth 50,
    // and only the best k remain.
    want.resize(std::min(want.size(), k));
    EXPECT_EQ(store->search_hybrid(q.data(), tokens, 0.7, 0.3, k, &set, candidates), want) << candidates;
  }
}
