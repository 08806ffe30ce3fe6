// The memory-bandwidth floor for an exact scan: one multithreaded pass that
// reads N x D float32 values, as a vector search must, and does the least
// arithmetic possible with them.
//   bandwidth N D [REPEATS]   prints {"median":ms,"p99":ms,"gbPerSecond":...}
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s N D [REPEATS]\n", argv[0]);
    return 2;
  }
  const size_t n = std::strtoull(argv[1], nullptr, 10);
  const size_t d = std::strtoull(argv[2], nullptr, 10);
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 200;
  const size_t count = n * d;
  float* data = static_cast<float*>(std::aligned_alloc(64, (count * sizeof(float) + 63) / 64 * 64));
  // First touch by the threads that will read, as the store's pages are.
#pragma omp parallel for schedule(static)
  for (size_t i = 0; i < count; ++i) data[i] = static_cast<float>(i % 1000) * 1e-3f;

  std::vector<double> ms;
  volatile float sink = 0;
  for (int r = 0; r < repeats + 20; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    float total = 0;
#pragma omp parallel for simd schedule(static) reduction(+ : total)
    for (size_t i = 0; i < count; ++i) total += data[i];
    sink = sink + total;
    const auto t1 = std::chrono::steady_clock::now();
    if (r >= 20) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("{\"median\":%.4f,\"p99\":%.4f,\"gbPerSecond\":%.2f,\"threads\":%d}\n", median, p99,
              count * sizeof(float) / median / 1e6, omp_get_max_threads());
  std::free(data);
  return 0;
}
