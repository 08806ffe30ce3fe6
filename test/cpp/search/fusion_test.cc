// fuse_rankings on small hand-made sides: each method's values, ties, empty and flat sides, bounds and places.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "search/search.h"

namespace hybridstore {
namespace {

// Vector side: slots 4, 1, 7 (scores 0.9, 0.5, 0.5); keyword side: slots 7, 2 (scores 3, 1).
const VectorHits VECTOR = {{0.9f, 4}, {0.5f, 1}, {0.5f, 7}};
// The pairs here are (slot, score), the reverse of the vector side's (score, slot). Slot 7 is the
// only one on both sides, so it alone adds up two parts.
const ScoredHits KEYWORD = {{7, 3.0}, {2, 1.0}};

// The weights 0.6 and 0.4 differ so that swapped sides would show. The unlimited k keeps every
// candidate in the answer.
HybridRequest Request(Fusion::Method method, Fusion::Normalize normalize = Fusion::Normalize::MINMAX,
                      double rank_constant = 60) {
  HybridRequest r;
  r.vector_weight = 0.6;
  r.keyword_weight = 0.4;
  r.fusion.method = method;
  r.fusion.normalize = normalize;
  r.fusion.rank_constant = rank_constant;
  r.k = SIZE_MAX;
  return r;
}

TEST(Fusion, EachMethodWeighsEachSidesValues) {
  // The wanted hits are listed best first, and both order and values are compared.
  struct Case {
    const char* name;
    HybridRequest request;
    ScoredHits want;
  };
  // The mean is 1.9 / 3 and the variance divides by 3, the number of hits, not by 2. The result is
  // about 1.414 for slot 4, and the two scores of 0.5 get about -0.707.
  const double z1 =
      (0.9 - 1.9 / 3) / std::sqrt(((0.9 - 1.9 / 3) * (0.9 - 1.9 / 3) + 2 * (0.5 - 1.9 / 3) * (0.5 - 1.9 / 3)) / 3);
  // With constant 60, slot 7 is third by vector and first by keyword: 0.6 / 63 + 0.4 / 61 is about
  // 0.0161, ahead of slot 4 with 0.6 / 61, about 0.0098. The tied slots 1 and 7 still take
  // separate ranks. std::fma rounds once, which keeps the wanted sums within the tight comparison
  // below.
  const std::vector<Case> cases = {
      {"rrf 60",
       Request(Fusion::Method::RRF),
       {{7, std::fma(0.4, 1.0 / 61, 0.6 * (1.0 / 63))},
        {4, 0.6 * (1.0 / 61)},
        {1, 0.6 * (1.0 / 62)},
        {2, 0.4 * (1.0 / 62)}}},
      {"rrf 1",
       Request(Fusion::Method::RRF, Fusion::Normalize::MINMAX, 1),
       {{7, std::fma(0.4, 0.5, 0.6 * 0.25)}, {4, 0.3}, {1, 0.6 * (1.0 / 3)}, {2, 0.4 * (1.0 / 3)}}},
      // Min-max: vector (1, 0, 0), keyword (1, 0).
      {"linear minmax", Request(Fusion::Method::LINEAR), {{4, 0.6}, {7, 0.4}, {1, 0.0}, {2, 0.0}}},
      {"linear none",
       Request(Fusion::Method::LINEAR, Fusion::Normalize::NONE),
       {{7, std::fma(0.4, 3.0, 0.6 * double{0.5f})}, {4, 0.6 * double{0.9f}}, {2, 0.4}, {1, 0.6 * double{0.5f}}}},
  };
  for (const Case& c : cases) {
    const ScoredHits got = fuse_rankings(VECTOR, KEYWORD, c.request);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(got[i].second, c.want[i].second) << c.name << " " << i;
    }
  }
  const ScoredHits z = fuse_rankings(VECTOR, KEYWORD, Request(Fusion::Method::LINEAR, Fusion::Normalize::ZSCORE));
  ASSERT_EQ(z.size(), 4u);
  EXPECT_EQ(z[0].first, 4u);
  // The scores are stored as floats while z1 is computed from double literals, hence the
  // tolerance.
  EXPECT_NEAR(z[0].second, 0.6 * z1, 1e-6);
  EXPECT_EQ(z[1].first, 7u);  // vector z -0.707..., keyword z 1
  EXPECT_NEAR(z[1].second, 0.4 - 0.6 * std::sqrt(0.5), 1e-6);
}

TEST(Fusion, FlatAndEmptySidesAndTiesByStoredOrder) {
  // Every keyword score equal: min-max gives each 1, z-score 0; equal fused scores come by slot.
  const ScoredHits flat = {{9, 2.0}, {3, 2.0}};
  const ScoredHits minmax = fuse_rankings({}, flat, Request(Fusion::Method::LINEAR));
  EXPECT_EQ(minmax, (ScoredHits{{3, 0.4}, {9, 0.4}}));
  // Equal scores have a deviation of 0, so dividing by it would give NaN; the expected value is 0
  // for both.
  const ScoredHits zscore = fuse_rankings({}, flat, Request(Fusion::Method::LINEAR, Fusion::Normalize::ZSCORE));
  EXPECT_EQ(zscore, (ScoredHits{{3, 0.0}, {9, 0.0}}));
  EXPECT_TRUE(fuse_rankings({}, {}, Request(Fusion::Method::LINEAR)).empty());
}

// Bounds on a side apply before fusion: slot 7 loses its vector part, since 0.5 is below 0.6, but
// stays through its keyword score of 3.
TEST(Fusion, BoundsDropCandidatesAndPlacesSayWhereEachStood) {
  HybridRequest r = Request(Fusion::Method::RRF);
  r.min_vector = 0.6;   // only slot 4 stays on the vector side
  r.min_keyword = 2.0;  // only slot 7 on the keyword side
  std::vector<SidePlaces> places;
  const ScoredHits got = fuse_rankings(VECTOR, KEYWORD, r, &places);
  // Each side keeps only its first hit, so both reciprocal ranks are 1 / 61.
  const double first = 0.6 * (1.0 / 61), second = 0.4 * (1.0 / 61);
  EXPECT_EQ(got, (ScoredHits{{4, first}, {7, second}}));
  ASSERT_EQ(places.size(), 2u);
  // Places run parallel to the hits, and their ranks count from 0, whereas the formula counts from
  // 1: rank 0 is scored as 1 / (60 + 1).
  EXPECT_EQ(places[0].vector_rank, 0u);
  EXPECT_EQ(places[0].vector_score, 0.9f);
  EXPECT_EQ(places[0].keyword_rank, SidePlaces::NOT_RANKED);
  EXPECT_EQ(places[1].vector_rank, SidePlaces::NOT_RANKED);
  EXPECT_EQ(places[1].keyword_rank, 0u);
  EXPECT_EQ(places[1].keyword_score, 3.0f);
  // The bound is the very double computed for slot 4, so this tests equality: slot 4 stays and
  // slot 7, at about 0.0066, goes.
  r.min_fused = first;  // kept: scores at least the bound
  EXPECT_EQ(fuse_rankings(VECTOR, KEYWORD, r), (ScoredHits{{4, first}}));
}

}  // namespace
}  // namespace hybridstore
