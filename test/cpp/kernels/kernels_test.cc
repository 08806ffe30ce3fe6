// The vector kernels of every instruction set this CPU runs, against double-precision references and one another, and
// which set is chosen.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/kernel_set.h"
#include "kernels/kernels.h"

using namespace hybridstore;

namespace {

using hybridstore::KernelSet;

// Runs the same checks on each kernel set this CPU supports: float products against
// double-precision sums, row and tile products against the single dot bit for bit, int8 products
// against exact integers, and reads that stop at the last value. The Kernels tests take their set
// as a parameter from runnable(); the KernelChoice tests check which set is picked by name or by
// default. These dimensions cover the empty vector and lengths around multiples of 16, the number
// of floats in a 64-byte vector, so that leftover values are exercised.
const size_t DIMS[] = {0, 1, 3, 7, 15, 16, 17, 31, 33, 384, 385, 1000};

// Keeps the order runnable_kernel_sets gives, which the KernelChoice tests rely on: they expect
// the baseline set first and the widest last.
std::vector<const KernelSet*> runnable() {
  const KernelSet* sets[hybridstore::MAX_KERNEL_SETS];
  const size_t n = hybridstore::runnable_kernel_sets(sets);
  return std::vector<const KernelSet*>(sets, sets + n);
}

// Comparing bits is stricter than ==: 0.0f and -0.0f are equal as floats but differ here. The
// memcpy reads the representation without breaking the aliasing rules.
uint32_t bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Values in [-1, 1) at a chosen misalignment: offset floats past a 64-byte boundary.
struct Buffer {
  std::vector<float> storage;
  float* data;
  // The 16 spare floats pay for the rounding: moving up to a 64-byte boundary skips at most 60
  // bytes, or 15 floats, so data + n stays within storage. Since data points into this object's
  // own vector, a copied Buffer would still point at the original's.
  Buffer(size_t n, size_t offset, std::mt19937& rng) : storage(n + offset + 16) {
    auto base = reinterpret_cast<uintptr_t>(storage.data());
    // A base of 0x1010 rounds up to 0x1040, 12 floats on, and a base already on a boundary stays
    // put; offset then moves that many floats past it.
    data = reinterpret_cast<float*>((base + 63) / 64 * 64) + offset;
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (size_t i = 0; i < n; ++i) data[i] = u(rng);
  }
};

double reference_dot(const float* a, const float* b, size_t n) {
  double s = 0;
  // Widening before the multiplication makes the product exact, as two 24-bit significands fit in
  // a double's 53 bits, so only the additions round.
  for (size_t i = 0; i < n; ++i) s += double(a[i]) * b[i];
  return s;
}

// Single-precision rounding of about dim / lanes + log2(lanes) additions, with room to spare.
void expect_close(float got, const float* a, const float* b, size_t n) {
  // The tolerance scales with the sum of absolute products because terms may cancel: products of 1
  // and -1 give a dot of 0 but a magnitude of 2, and so a tolerance of 2e-5.
  double magnitude = 0;
  for (size_t i = 0; i < n; ++i) magnitude += std::fabs(double(a[i]) * b[i]);
  EXPECT_NEAR(got, reference_dot(a, b, n), 1e-5 * magnitude + 1e-30) << "dim " << n;
}

class Kernels : public testing::TestWithParam<const KernelSet*> {
protected:
  const KernelSet& k = *GetParam();
};

TEST_P(Kernels, DotMatchesDoubleReferenceAtEveryDimensionAndAlignment) {
  std::mt19937 rng(1);
  for (size_t dim : DIMS)
    for (size_t offset : {0, 1, 3}) {
      // Offsets of 0, 1 and 3 for a give 2, 7 and 1 for b, so the two inputs are misaligned
      // differently in each round.
      Buffer a(dim, offset, rng), b(dim, (offset * 5 + 2) % 16, rng);
      expect_close(k.dot(a.data, b.data, dim), a.data, b.data, dim);
      EXPECT_EQ(bits(k.dot(a.data, b.data, dim)), bits(k.dot(b.data, a.data, dim)));
    }
}

TEST_P(Kernels, DotRowsEqualsDotBitForBitAtAnyCountAndStride) {
  std::mt19937 rng(2);
  for (size_t dim : DIMS)
    for (size_t count : {0, 1, 5, 8, 9, 19}) {
      // The stride exceeds dim by 0, 1 or 2 floats, and the gap holds random values, so a kernel
      // that took in the padding would change its result.
      const size_t stride = dim + (count % 3);
      Buffer q(dim, count % 4, rng), rows(count * stride, (count + 1) % 4, rng);
      std::vector<float> out(count + 1, -7.0f);
      k.dot_rows(q.data, rows.data, count, stride, dim, out.data());
      for (size_t i = 0; i < count; ++i) {
        const float* row = rows.data + i * stride;
        ASSERT_EQ(bits(out[i]), bits(k.dot(q.data, row, dim))) << "dim " << dim << " row " << i << " of " << count;
        expect_close(out[i], q.data, row, dim);
      }
      EXPECT_EQ(out[count], -7.0f) << "wrote past the last row";
    }
}

TEST_P(Kernels, DotTileEqualsDotBitForBitOnOddShapes) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 60; ++trial) {
    const size_t dim = DIMS[rng() % (sizeof DIMS / sizeof DIMS[0])];
    const size_t nq = 1 + rng() % 11, nr = 1 + rng() % 15;
    // Three independent strides: queries and rows have up to 4 unused floats after each vector,
    // and the output up to 2 after each query's results, which must keep their -7.
    const size_t qs = dim + rng() % 5, rs = dim + rng() % 5, os = nr + rng() % 3;
    Buffer queries(nq * qs, rng() % 16, rng), rows(nr * rs, rng() % 16, rng);
    std::vector<float> out(nq * os, -7.0f), single(nr);
    k.dot_tile(queries.data, nq, qs, rows.data, nr, rs, dim, out.data(), os);
    for (size_t q = 0; q < nq; ++q) {
      const float* query = queries.data + q * qs;
      k.dot_rows(query, rows.data, nr, rs, dim, single.data());
      for (size_t i = 0; i < nr; ++i) {
        SCOPED_TRACE(testing::Message() << nq << " x " << nr << " tile, dim " << dim << ", pair " << q << "," << i);
        ASSERT_EQ(bits(out[q * os + i]), bits(k.dot(query, rows.data + i * rs, dim)));
        ASSERT_EQ(bits(out[q * os + i]), bits(single[i]));
        expect_close(out[q * os + i], query, rows.data + i * rs, dim);
      }
      for (size_t i = nr; i < os; ++i) ASSERT_EQ(out[q * os + i], -7.0f) << "wrote outside the tile";
    }
  }
}

TEST_P(Kernels, RepeatedCallsGiveTheSameBits) {
  std::mt19937 rng(4);
  const size_t dim = 385, count = 37;
  Buffer q(dim, 1, rng), rows(count * dim, 2, rng);
  std::vector<float> first(count), again(count);
  k.dot_rows(q.data, rows.data, count, dim, dim, first.data());
  for (int i = 0; i < 3; ++i) {
    k.dot_rows(q.data, rows.data, count, dim, dim, again.data());
    ASSERT_EQ(0, std::memcmp(first.data(), again.data(), count * sizeof(float)));
  }
}

// Tails are read with masked or element loads: the last value may sit just before an unmapped page.
TEST_P(Kernels, Int8ProductsAreExactAtAnyLengthAndStride) {
  std::mt19937 rng(3);
  for (size_t length : {0, 1, 15, 16, 31, 32, 33, 64, 384, 1000}) {
    const size_t count = 13, stride = length + 5;  // rows that do not start on a vector boundary
    std::vector<int8_t> query(length), rows(count * stride);
    for (int8_t& c : query) c = static_cast<int8_t>(int(rng() % 255) - 127);
    for (int8_t& c : rows) c = static_cast<int8_t>(int(rng() % 255) - 127);
    // The extremes: the first row's products all at their largest, against a query of 127s.
    std::fill(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(length), int8_t{-127});
    if (length > 0) query[0] = 127;
    std::vector<int32_t> expected(count), out(count, -1);
    for (size_t i = 0; i < count; ++i)
      for (size_t j = 0; j < length; ++j) expected[i] += int32_t{query[j]} * rows[i * stride + j];
    k.dot_rows_i8(query.data(), rows.data(), count, stride, length, out.data());
    EXPECT_EQ(out, expected) << "length " << length;
    std::fill(query.begin(), query.end(), int8_t{127});
    k.dot_rows_i8(query.data(), rows.data(), 1, stride, length, out.data());
    // Each product is -16129, so the sum of three already leaves the int16 range, and length 1000
    // gives -16129000. A kernel that kept its sums narrow for too long would fail here.
    EXPECT_EQ(out[0], -127 * 127 * static_cast<int32_t>(length));
  }
}

TEST_P(Kernels, ReadsNothingPastTheLastValue) {
  const size_t page = sysconf(_SC_PAGESIZE), size = 4 * page;
  char* map =
      static_cast<char*>(mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  // The page after the data allows no access, so a kernel that reads even one byte past the last
  // value crashes the test.
  ASSERT_EQ(0, mprotect(map + size, page, PROT_NONE));
  float* end = reinterpret_cast<float*>(map + size);
  for (size_t dim : {1, 3, 7, 15, 17, 33, 385}) {
    const size_t count = 3;
    // The last row ends exactly where the forbidden page begins. At the largest dim, 385, the
    // three rows take 4620 bytes, which fit in the four pages before it.
    float* rows = end - count * dim;
    for (size_t i = 0; i < count * dim; ++i) rows[i] = 0.5f;
    float out[count];
    float tile[2 * count];
    EXPECT_FLOAT_EQ(k.dot(rows, end - dim, dim), 0.25f * dim);
    EXPECT_DOUBLE_EQ(k.squared_norm(end - dim, dim), 0.25 * dim);
    k.dot_rows(end - dim, rows, count, dim, dim, out);
    // The two queries are the last two rows, so both inputs of the tile end at the forbidden page.
    k.dot_tile(rows + dim, 2, dim, rows, count, dim, dim, tile, count);
    for (size_t i = 0; i < count; ++i) EXPECT_FLOAT_EQ(out[i], 0.25f * dim);
    for (float x : tile) EXPECT_FLOAT_EQ(x, 0.25f * dim);
    const int8_t* codes = reinterpret_cast<const int8_t*>(map + size) - count * dim;
    std::memset(const_cast<int8_t*>(codes), 2, count * dim);
    int32_t products[count];
    k.dot_rows_i8(codes + (count - 1) * dim, codes, count, dim, dim, products);
    for (int32_t p : products) EXPECT_EQ(p, 4 * static_cast<int32_t>(dim));
  }
  munmap(map, size + page);
}

TEST_P(Kernels, SquaredNormMatchesDoubleReference) {
  std::mt19937 rng(5);
  for (size_t dim : DIMS)
    for (size_t offset : {0, 1}) {
      Buffer v(dim, offset, rng);
      // An error of 1e-12 per dimension is far below float rounding, so the kernel has to
      // accumulate in double precision; at dim 0 the result must be exactly 0.
      EXPECT_NEAR(k.squared_norm(v.data, dim), reference_dot(v.data, v.data, dim), 1e-12 * dim) << "dim " << dim;
    }
}

TEST_P(Kernels, SquaredNormOfExtremeValuesIsFiniteAndRight) {
  const float big = std::numeric_limits<float>::max();
  const float denormal = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* name;
    std::vector<float> v;
    double expected;
  };
  // These squares leave the float range: 1e20 squared is 1e40, above the largest float of about
  // 3.4e38, and 1e-30 squared is 1e-60, below the smallest denormal of about 1.4e-45. Both are
  // ordinary doubles, so the kernel must widen before it multiplies.
  const Case cases[] = {
      {"(1e20, 0)", {1e20f, 0.0f}, double(1e20f) * double(1e20f)},
      {"(0, 1e20)", {0.0f, 1e20f}, double(1e20f) * double(1e20f)},
      {"largest floats", std::vector<float>(33, -big), 33.0 * double(big) * double(big)},
      {"tiny values", std::vector<float>(385, 1e-30f), 385.0 * double(1e-30f) * double(1e-30f)},
      {"denormals", std::vector<float>(17, denormal), 17.0 * double(denormal) * double(denormal)},
      {"huge beside tiny", {3e38f, 1e-30f, -3e38f, 1e-30f, 0.0f}, 2.0 * double(3e38f) * double(3e38f)},
  };
  for (const Case& c : cases) {
    const double got = k.squared_norm(c.v.data(), c.v.size());
    EXPECT_TRUE(std::isfinite(got)) << c.name;
    EXPECT_GT(got, 0.0) << c.name;
    EXPECT_NEAR(got, c.expected, 1e-12 * c.expected) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryRunnableSet, Kernels, testing::ValuesIn(runnable()),
                         [](const testing::TestParamInfo<const KernelSet*>& info) { return info.param->name; });

TEST(KernelChoice, NeverWiderThanTheCpuRuns) {
  const std::vector<const KernelSet*> sets = runnable();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.front(), &hybridstore::BASELINE_KERNELS);
  const KernelSet* widest = sets.back();
  // A null request and a name that no set has both give the widest set. The cast gives the null
  // the same type as the strings, which the braced list needs.
  for (const char* request : {static_cast<const char*>(nullptr), "", "fastest"})
    EXPECT_EQ(&hybridstore::choose_kernel_set(request), widest) << (request ? request : "(none)");
  // Every set compiled in answers to its name where the CPU runs it, and gives way to the widest where not.
  const KernelSet* compiled[hybridstore::MAX_KERNEL_SETS];
  const size_t count = hybridstore::compiled_kernel_sets(compiled);
  ASSERT_GE(count, sets.size());
  for (size_t i = 0; i < count; ++i) {
    // A compiled set that is not among the runnable ones must not be handed out by name, since its
    // instructions could fault on this CPU.
    const bool runs = std::find(sets.begin(), sets.end(), compiled[i]) != sets.end();
    EXPECT_EQ(&hybridstore::choose_kernel_set(compiled[i]->name), runs ? compiled[i] : widest) << compiled[i]->name;
  }
}

#if defined(__x86_64__)
// The VNNI set is the AVX-512 set with other int8 products: chosen by default where the CPU has VNNI, its float32
// kernels give the AVX-512 set's bits and its products the baseline's integers, on lengths around its 64-byte step.
TEST(KernelChoice, Avx512VnniSetRunsWhereTheCpuHasIt) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512vnni") || !__builtin_cpu_supports("avx512bw"))
    GTEST_SKIP() << "this CPU has no AVX-512 VNNI";
  const std::vector<const KernelSet*> sets = runnable();
  ASSERT_EQ(sets.back(), &hybridstore::AVX512VNNI_KERNELS);
  EXPECT_EQ(&hybridstore::choose_kernel_set(nullptr), &hybridstore::AVX512VNNI_KERNELS);
  EXPECT_EQ(&hybridstore::choose_kernel_set("avx512"), &hybridstore::AVX512_KERNELS);
  const KernelSet& vnni = hybridstore::AVX512VNNI_KERNELS;
  const KernelSet& plain = hybridstore::AVX512_KERNELS;
  std::mt19937 rng(7);
  for (size_t dim : {1, 63, 64, 65, 127, 128, 384, 385}) {
    const size_t count = 11, stride = dim + 3;
    Buffer q(dim, 1, rng), rows(count * stride, 2, rng);
    std::vector<float> a(count), b(count);
    vnni.dot_rows(q.data, rows.data, count, stride, dim, a.data());
    plain.dot_rows(q.data, rows.data, count, stride, dim, b.data());
    ASSERT_EQ(0, std::memcmp(a.data(), b.data(), count * sizeof(float))) << "dim " << dim;
    EXPECT_EQ(vnni.squared_norm(q.data, dim), plain.squared_norm(q.data, dim)) << "dim " << dim;
    // The query's codes sit behind the rows in the same vector, at count * stride, which is why
    // the size has an extra dim.
    std::vector<int8_t> codes(count * stride + dim);
    for (int8_t& c : codes) c = static_cast<int8_t>(int(rng() % 255) - 127);
    std::vector<int32_t> got(count), expected(count);
    vnni.dot_rows_i8(codes.data() + count * stride, codes.data(), count, stride, dim, got.data());
    hybridstore::BASELINE_KERNELS.dot_rows_i8(codes.data() + count * stride, codes.data(), count, stride, dim,
                                              expected.data());
    EXPECT_EQ(got, expected) << "dim " << dim;
  }
}
#endif

// HYBRIDSTORE_EXPECT_KERNELS is set by the test runs on emulated CPUs to the set each must pick.
TEST(KernelChoice, PublicFunctionsUseTheChosenSet) {
  const KernelSet& active = hybridstore::active_kernels();
  EXPECT_STREQ(hybridstore::kernel_name(), active.name);
  // Repeats the choice from the same environment variable; when it is unset, getenv gives null,
  // which asks for the default.
  EXPECT_EQ(&active, &hybridstore::choose_kernel_set(std::getenv("HYBRIDSTORE_KERNELS")));
  if (const char* expected = std::getenv("HYBRIDSTORE_EXPECT_KERNELS"))
    EXPECT_STREQ(hybridstore::kernel_name(), expected);

  std::mt19937 rng(6);
  Buffer q(385, 1, rng), rows(5 * 385, 0, rng);
  float out[5], tile[5];
  hybridstore::dot_rows(q.data, rows.data, 5, 385, 385, out);
  hybridstore::dot_tile(q.data, 1, 385, rows.data, 5, 385, 385, tile, 5);
  for (int i = 0; i < 5; ++i) {
    // The public calls go through the active set, so their results must match its own dot to the
    // bit, whether they come by rows or as a tile of one query.
    EXPECT_EQ(bits(out[i]), bits(active.dot(q.data, rows.data + i * 385, 385)));
    EXPECT_EQ(bits(tile[i]), bits(hybridstore::dot(q.data, rows.data + i * 385, 385)));
  }
  EXPECT_EQ(hybridstore::squared_norm(q.data, 385), active.squared_norm(q.data, 385));
}

}  // namespace
