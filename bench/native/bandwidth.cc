// The memory-bandwidth floor for an exact scan: one multithreaded pass that
// reads N x D float32 values, as a vector search must, and does the least
// arithmetic possible with them. The threads spin between passes and each
// reads a fixed slice, so no pass waits for a thread to wake.
//   bandwidth N D [REPEATS]   prints {"median":ms,"p99":ms,"gbPerSecond":...}
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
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
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  float* data = static_cast<float*>(std::aligned_alloc(64, (count * sizeof(float) + 63) / 64 * 64));

  std::atomic<int> pass{-1};  // pass number to run; -2 ends
  std::atomic<unsigned> finished{0};
  std::vector<float> totals(threads * 16);
  auto slice = [&](unsigned t, bool fill) {
    const size_t begin = count * t / threads, end = count * (t + 1) / threads;
    if (fill) {
      for (size_t i = begin; i < end; ++i) data[i] = static_cast<float>(i % 1000) * 1e-3f;
      return;
    }
    float part[16] = {};
    size_t i = begin;
    for (; i + 16 <= end; i += 16)
      for (int l = 0; l < 16; ++l) part[l] += data[i + l];
    for (; i < end; ++i) part[0] += data[i];
    float s = 0;
    for (float p : part) s += p;
    totals[t * 16] += s;
  };
  std::vector<std::thread> team;
  for (unsigned t = 1; t < threads; ++t) {
    team.emplace_back([&, t] {
      int done = -1;
      for (;;) {
        int p;
        while ((p = pass.load(std::memory_order_acquire)) == done) {
        }
        if (p == -2) return;
        slice(t, p == 0);  // pass 0 is the first touch, by the thread that will read
        done = p;
        finished.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  }
  auto run = [&](int p) {
    finished.store(0);
    pass.store(p, std::memory_order_release);
    slice(0, p == 0);
    while (finished.load(std::memory_order_acquire) != threads - 1) {
    }
  };
  run(0);
  std::vector<double> ms;
  for (int r = 0; r < repeats + 20; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    run(r + 1);
    const auto t1 = std::chrono::steady_clock::now();
    if (r >= 20) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  pass.store(-2);
  for (std::thread& t : team) t.join();
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  float sink = 0;
  for (unsigned t = 0; t < threads; ++t) sink += totals[t * 16];
  std::printf("{\"median\":%.4f,\"p99\":%.4f,\"gbPerSecond\":%.2f,\"threads\":%u,\"sink\":%g}\n", median, p99,
              count * sizeof(float) / median / 1e6, threads, sink);
  std::free(data);
  return 0;
}
