// The int8 scan: the quantization bounds, the integer kernels, and answers bit for bit equal to the float32 scan's.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread_pool.h"
#include "columns/quantized_matrix.h"
#include "search/quantized_search.h"
#include "search/search.h"
#include "test_util.h"

using namespace hybridstore;

namespace {

// Rows of the kinds a scan must never get wrong, unit length as finalize leaves them.
enum class Kind { RANDOM, CLUSTERED, DUPLICATED, NEAR_TIES, ON_THE_GRID, ODD_ROWS };

struct Rows {
  EmbeddingMatrix matrix;
  QuantizedMatrix codes;
  size_t n;
  Rows(size_t dim, size_t n) : matrix(dim, n), codes(dim, n, matrix.chunk_rows()), n(n) {
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(matrix.ensure(i));
  }
};

std::vector<float> gaussian(size_t dim, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

std::unique_ptr<Rows> make_rows(Kind kind, size_t n, size_t dim, unsigned seed) {
  auto rows = std::make_unique<Rows>(dim, n);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1, 1);
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 8; ++c) centres.push_back(gaussian(dim, rng));
  const std::vector<float> base = gaussian(dim, rng);
  std::vector<int> grid;
  for (size_t i = 0; i < n; ++i) {
    float* r = rows->matrix.row(i);
    std::vector<float> v = gaussian(dim, rng);
    switch (kind) {
    case Kind::RANDOM: break;
    case Kind::CLUSTERED:
      for (size_t j = 0; j < dim; ++j) v[j] = centres[rng() % 8][j] + 0.05f * v[j];
      break;
    case Kind::DUPLICATED:
      // Runs of identical rows: every copy ties with the others, and the lower slot must win.
      if (i % 7 != 0) v = std::vector<float>(rows->matrix.row(i - i % 7), rows->matrix.row(i - i % 7) + dim);
      break;
    case Kind::NEAR_TIES:
      // One direction nudged in the last bits: exact scores that differ by an ulp or not at all.
      v = base;
      for (int t = 0; t < 3; ++t) {
        float& x = v[rng() % dim];
        x = std::nextafter(x, unit(rng) > 0 ? 1e9f : -1e9f);
      }
      break;
    case Kind::ON_THE_GRID: {
      // Rows the codes hold almost exactly, a code or two apart: the codes' error nearly vanishes,
      // the exact scores differ by about as much as float32 rounding, and only the rounding
      // margin of the bound keeps the right rows.
      if (i == 0) {
        grid.resize(dim);
        for (int& c : grid) c = int(rng() % 255) - 127;
        grid[0] = 127;
      }
      std::vector<int> c = grid;
      for (int t = int(rng() % 3); t > 0; --t) {
        int& x = c[1 + rng() % (dim - 1)];
        x += x == 127 ? -1 : x == -127 ? 1 : rng() % 2 == 0 ? 1 : -1;
      }
      for (size_t j = 0; j < dim; ++j) v[j] = static_cast<float>(c[j]) * 0x1p-7f;
      break;
    }
    case Kind::ODD_ROWS:
      // Zero rows, rows below the normalisation threshold, spikes, and values that are not finite.
      switch (i % 9) {
      case 0: std::fill(v.begin(), v.end(), 0.0f); break;
      case 1:
        for (float& x : v) x *= 1e-7f;
        break;
      case 2:
        std::fill(v.begin(), v.end(), 0.0f);
        v[rng() % dim] = 1;
        break;
      case 3: v[rng() % dim] = std::numeric_limits<float>::quiet_NaN(); break;
      case 4: v[rng() % dim] = -std::numeric_limits<float>::infinity(); break;
      case 5:
        for (float& x : v) x *= 1e-30f;
        break;
      default: break;
      }
      break;
    }
    std::copy(v.begin(), v.end(), r);
  }
  rows->matrix.normalize_all(n, VectorStore::NORM_EPSILON, 1);
  EXPECT_TRUE(rows->codes.build(rows->matrix, n, 4));
  return rows;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same(const VectorHits& expected, const VectorHits& got, const std::string& what) {
  ASSERT_EQ(expected.size(), got.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(expected[i].second, got[i].second) << what << " rank " << i;
    ASSERT_TRUE(same_bits(expected[i].first, got[i].first))
        << what << " rank " << i << ": " << expected[i].first << " against " << got[i].first;
  }
}

class QuantizedScan : public testing::Test {
protected:
  // Small passes on several threads too, so that per-worker pruning meets the merge.
  void SetUp() override { test_hooks::set_worker_cost(4096); }
  void TearDown() override { test_hooks::set_worker_cost(0); }
};

}  // namespace

TEST(Quantize, BoundsHoldTheLossAndTheNorm) {
  std::mt19937 rng(5);
  for (size_t dim : {1, 7, 31, 32, 33, 384, 1000}) {
    for (int trial = 0; trial < 50; ++trial) {
      std::vector<float> v = gaussian(dim, rng);
      if (trial % 5 == 1) v[rng() % dim] *= 1e6f;  // one spike
      if (trial % 5 == 2)
        for (float& x : v) x *= 1e-40f;  // subnormal values
      std::vector<int8_t> codes((dim + 31) / 32 * 32, 99);
      const QuantizedBounds b = quantize(v.data(), dim, codes.data(), codes.size());
      long double lost = 0, whole = 0;
      for (size_t j = 0; j < codes.size(); ++j) {
        if (j >= dim) {
          ASSERT_EQ(codes[j], 0);
          continue;
        }
        ASSERT_LE(std::abs(int{codes[j]}), 127);
        const long double d = (long double)v[j] - (long double)b.scale * codes[j];
        lost += d * d;
        whole += (long double)v[j] * v[j];
      }
      EXPECT_GE((long double)b.error, std::sqrt(lost)) << dim << " " << trial;
      EXPECT_GE((long double)b.norm, std::sqrt(whole)) << dim << " " << trial;
      // Not vacuous: eight bits of a Gaussian row lose well under a tenth of its norm.
      if (trial % 5 == 0) EXPECT_LT(b.error, 0.1f * b.norm);
    }
  }
  std::vector<float> bad = {1, std::numeric_limits<float>::quiet_NaN(), 2};
  std::vector<int8_t> codes(32);
  EXPECT_TRUE(std::isinf(quantize(bad.data(), 3, codes.data(), 32).error));
}

// The int8 scan against the float32 scan, query by query, on every kind of row: same slots, same
// order, same score bits.
TEST_F(QuantizedScan, MatchesTheFloat32ScanBitForBit) {
  const struct {
    Kind kind;
    size_t n, dim;
    const char* name;
  } cases[] = {
      {Kind::RANDOM, 6000, 384, "random"},
      {Kind::RANDOM, 3000, 37, "random, odd dimension"},
      {Kind::CLUSTERED, 6000, 96, "clustered"},
      {Kind::DUPLICATED, 4000, 64, "duplicated"},
      {Kind::NEAR_TIES, 3000, 48, "near ties"},
      {Kind::ON_THE_GRID, 3000, 384, "on the code grid"},
      {Kind::ON_THE_GRID, 3000, 33, "on the code grid, short"},
      {Kind::ODD_ROWS, 3000, 40, "zero, tiny and non-finite rows"},
  };
  for (const auto& c : cases) {
    const auto rows = make_rows(c.kind, c.n, c.dim, 17);
    std::mt19937 rng(29);
    SlotSet half(c.n), sparse(c.n);
    for (size_t i = 0; i < c.n; ++i) {
      if (rng() % 2 == 0) half.insert(i);
      if (rng() % 40 == 0) sparse.insert(i);
    }
    size_t scanned = 0, rescored = 0;
    for (int query = 0; query < 24; ++query) {
      // Fresh directions, stored rows themselves (a top score that ties with its duplicates), and
      // rows nudged off them; some unnormalised, large or small.
      std::vector<float> q = gaussian(c.dim, rng);
      const float* stored = rows->matrix.row(rng() % c.n);
      if (query % 3 != 0) q.assign(stored, stored + c.dim);
      if (query % 3 == 2) q[rng() % c.dim] += 1e-3f;
      if (query % 4 != 3) q = normalize_query(q.data(), c.dim);
      if (query % 8 == 3)
        for (float& x : q) x *= 1e6f;
      if (query % 8 == 7)
        for (float& x : q) x *= 1e-6f;
      for (size_t k : {size_t{1}, size_t{10}, size_t{100}, c.n + 3}) {
        for (const SlotSet* only : std::vector<const SlotSet*>{nullptr, &half, &sparse}) {
          for (unsigned threads : {1u, 8u}) {
            const std::string what = std::string(c.name) + ", query " + std::to_string(query) + ", k " +
                                     std::to_string(k) +
                                     (only == &half ? ", half"
                                      : only        ? ", sparse"
                                                    : "") +
                                     ", threads " + std::to_string(threads);
            const VectorHits expected = vector_search(rows->matrix, c.n, q.data(), k, threads, only);
            ScanCounts counts;
            const VectorHits got =
                quantized_vector_search(rows->matrix, rows->codes, c.n, q.data(), k, threads, only, &counts);
            expect_same(expected, got, what);
            if (k == 10 && only == nullptr && threads == 1) {
              scanned += counts.rows;
              rescored += counts.rescored;
            }
          }
        }
      }
    }
    // The point of the scan: on spread-out rows it rules out nearly all of them.
    if (c.kind == Kind::RANDOM && c.dim == 384) EXPECT_LT(rescored * 20, scanned) << rescored << " of " << scanned;
  }
}

TEST_F(QuantizedScan, QueriesItCannotBoundFallBackToTheFloat32Scan) {
  const auto rows = make_rows(Kind::RANDOM, 2000, 32, 8);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::vector<float>> queries = {std::vector<float>(32, 0.0f), std::vector<float>(32, 1e20f),
                                             std::vector<float>(32, 1e-20f), std::vector<float>(32, 0.5f)};
  queries[3][5] = nan;
  for (const auto& q : queries) {
    ScanCounts counts;
    expect_same(vector_search(rows->matrix, 2000, q.data(), 10, 4, nullptr),
                quantized_vector_search(rows->matrix, rows->codes, 2000, q.data(), 10, 4, nullptr, &counts),
                std::to_string(q[0]));
  }
}

// The workers of one scan skip rows by the k-th best exact score of all of them: with a bar of
// each worker's own rows alone, each of 8 workers rescored the rows above its own k-th best.
TEST_F(QuantizedScan, WorkersShareTheBarOfAllTheirRows) {
  const size_t n = 96000, dim = 32;
  const auto rows = make_rows(Kind::RANDOM, n, dim, 41);
  std::mt19937 rng(43);
  size_t alone = 0, shared = 0;
  for (int query = 0; query < 16; ++query) {
    const float* stored = rows->matrix.row(rng() % n);
    std::vector<float> q(stored, stored + dim);
    q[rng() % dim] += 0.5f;
    q = normalize_query(q.data(), dim);
    ScanCounts one, eight;
    expect_same(quantized_vector_search(rows->matrix, rows->codes, n, q.data(), 10, 1, nullptr, &one),
                quantized_vector_search(rows->matrix, rows->codes, n, q.data(), 10, 8, nullptr, &eight),
                "query " + std::to_string(query));
    alone += one.rescored;
    shared += eight.rescored;
  }
  EXPECT_LT(shared, 2 * alone) << shared << " rows rescored on 8 workers, " << alone << " on one";
}

// Through the store: searches, batches and hybrid searches answer as a float32 store does, and a
// row added to the matrix after the build is followed by update_row.
TEST(QuantizedStore, AnswersAsTheFloat32Store) {
  const size_t dim = 24, n = 1500;
  VectorStore plain(dim), int8(dim, VectorStore::MAX_DOCUMENTS, 0, VectorScan::INT8);
  EXPECT_EQ(int8.scan(), VectorScan::INT8);
  EXPECT_EQ(plain.scan(), VectorScan::FLOAT32);
  std::mt19937 rng(11);
  const char* words[] = {"red", "green", "blue", "cat", "dog"};
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v = gaussian(dim, rng);
    if (i % 10 == 9) v = std::vector<float>(plain.embedding_row(i - 1), plain.embedding_row(i - 1) + dim);
    std::string embedding;
    char buf[32];
    for (size_t j = 0; j < dim; ++j) {
      snprintf(buf, sizeof buf, "%s%.9g", j ? "," : "", v[j]);
      embedding += buf;
    }
    const std::string json =
        doc_json("d" + std::to_string(i), std::string(words[i % 5]) + " " + words[rng() % 5], embedding);
    ASSERT_EQ(add_json(plain, json), SUCCESS);
    ASSERT_EQ(add_json(int8, json), SUCCESS);
  }
  plain.finalize();
  int8.finalize();
  EXPECT_GT(int8.memory_bytes(), plain.memory_bytes());
  std::vector<float> queries;
  for (int q = 0; q < 12; ++q) {
    std::vector<float> v = gaussian(dim, rng);
    const float* stored = plain.embedding_row(rng() % n);
    if (q % 2 == 1) v.assign(stored, stored + dim);
    v = normalize_query(v.data(), dim);
    queries.insert(queries.end(), v.begin(), v.end());
  }
  SlotSet only(n);
  for (size_t i = 0; i < n; i += 3) only.insert(i);
  for (const SlotSet* filter : std::vector<const SlotSet*>{nullptr, &only}) {
    for (size_t q = 0; q < 12; ++q) {
      const ScanCounts before = int8.scan_counts();
      expect_same(plain.search(&queries[q * dim], 10, filter), int8.search(&queries[q * dim], 10, filter),
                  "search " + std::to_string(q));
      EXPECT_EQ(int8.scan_counts().rows - before.rows, filter == nullptr ? n : only.count);
      EXPECT_EQ(plain.search_hybrid(&queries[q * dim], {"cat", "red"}, 1.0, 1.0, 10, filter),
                int8.search_hybrid(&queries[q * dim], {"cat", "red"}, 1.0, 1.0, 10, filter));
    }
    // Small batches scan the codes query by query, larger ones take the float32 tiles.
    for (size_t count : {1, 3, 12}) {
      const auto expected = plain.search_batch(queries.data(), count, 7, filter);
      const auto got = int8.search_batch(queries.data(), count, 7, filter);
      ASSERT_EQ(expected.size(), got.size());
      for (size_t q = 0; q < count; ++q) expect_same(expected[q], got[q], "batch " + std::to_string(q));
    }
  }
  const ScanCounts counts = int8.scan_counts();
  EXPECT_GT(counts.rescored, 0u);
  EXPECT_LT(counts.rescored, counts.rows);
  EXPECT_EQ(plain.scan_counts().rows, 0u);
}

TEST(QuantizedMatrix, UpdateRowFollowsARewrittenRow) {
  Rows rows(16, 300);
  std::mt19937 rng(2);
  for (size_t i = 0; i < 300; ++i) {
    std::vector<float> v = gaussian(16, rng);
    std::copy(v.begin(), v.end(), rows.matrix.row(i));
  }
  rows.matrix.normalize_all(300, VectorStore::NORM_EPSILON, 1);
  ASSERT_TRUE(rows.codes.build(rows.matrix, 300, 2));
  std::vector<float> q = normalize_query(gaussian(16, rng).data(), 16);
  // Row 123 becomes the query itself: only a fresh quantisation lets the scan find it.
  std::copy(q.begin(), q.end(), rows.matrix.row(123));
  ASSERT_TRUE(rows.codes.update_row(123, rows.matrix.row(123)));
  const VectorHits got = quantized_vector_search(rows.matrix, rows.codes, 300, q.data(), 3, 1, nullptr);
  expect_same(vector_search(rows.matrix, 300, q.data(), 3, 1, nullptr), got, "rewritten row");
  EXPECT_EQ(got[0].second, 123u);
}
