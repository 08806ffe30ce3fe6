// Single-threaded speed of each kernel set this CPU runs, on one contiguous 64-byte-aligned matrix:
//   kernels_bench [N [D [REPEATS]]]   (default 100000 x 384, 20 repeats)
// dot_rows: one query over every row (GB/s of rows read); dot_tile: 64 queries over blocks of 512 rows;
// i8: one query of int8 codes over every row of codes; norm: the squared norm of every row.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kernels/kernel_set.h"

using namespace hybridstore;

namespace {

template <class F>
double median_ms(int repeats, F&& f) {
  std::vector<double> ms;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t d = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 384;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 20;
  const size_t queries = 64, block = 512;
  // On huge pages where the kernel grants them, as the store's matrix and the bench's floor are.
  const size_t bytes = (n * d * sizeof(float) + (2u << 20) - 1) / (2u << 20) * (2u << 20);
  float* matrix = static_cast<float*>(std::aligned_alloc(2u << 20, bytes));
  madvise(matrix, bytes, MADV_HUGEPAGE);
  for (size_t i = 0; i < n * d; ++i) matrix[i] = static_cast<float>(i % 1000) * 1e-3f - 0.5f;
  std::vector<float> q(queries * d), out(n), tile(queries * block);
  for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<float>(i % 7) * 0.1f;

  std::vector<int8_t> codes(n * d), code_query(d);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<int8_t>(static_cast<int>(i % 255) - 127);
  for (size_t i = 0; i < d; ++i) code_query[i] = static_cast<int8_t>(static_cast<int>(i * 7 % 255) - 127);
  std::vector<int32_t> products(n);

  const hybridstore::KernelSet* sets[hybridstore::MAX_KERNEL_SETS];
  const size_t count = hybridstore::runnable_kernel_sets(sets);
  std::printf("%zu x %zu, single thread, median of %d\n", n, d, repeats);
  for (size_t s = 0; s < count; ++s) {
    const hybridstore::KernelSet& k = *sets[s];
    const double rows_ms = median_ms(repeats, [&] { k.dot_rows(q.data(), matrix, n, d, d, out.data()); });
    const double tile_ms = median_ms(std::max(1, repeats / 4), [&] {
      for (size_t i = 0; i < n; i += block)
        k.dot_tile(q.data(), queries, d, matrix + i * d, std::min(block, n - i), d, d, tile.data(), block);
    });
    const double i8_ms =
        median_ms(repeats, [&] { k.dot_rows_i8(code_query.data(), codes.data(), n, d, d, products.data()); });
    volatile double norms = 0;
    const double norm_ms = median_ms(repeats, [&] {
      double s = 0;
      for (size_t i = 0; i < n; ++i) s += k.squared_norm(matrix + i * d, d);
      norms = s;
    });
    std::printf("%-12s dot_rows %7.3f ms %6.1f GB/s   dot_tile x%zu %8.2f ms %6.1f GFLOP/s %6.3f ms per query   "
                "i8 %7.3f ms   norm %7.3f ms\n",
                k.name, rows_ms, n * d * sizeof(float) / rows_ms / 1e6, queries, tile_ms,
                2.0 * queries * n * d / tile_ms / 1e6, tile_ms / queries, i8_ms, norm_ms);
  }
  std::free(matrix);
  return 0;
}
