// The floor for an exact vector search: the fastest pass we can write that scores one query against
// every row of a contiguous, 64-byte-aligned N x D float32 matrix. Every thread first touches a slice of
// rows, later scores that slice first, eight rows at a time with one FMA chain per row, into a score array,
// and then helps with the slices of threads that are behind. The threads
// spin between passes, so no pass waits for a thread to wake, and yield while they spin, so that on a busy
// machine a thread with rows to score runs sooner (2.8-5.2 ms against 13.6-16.1 ms without the yield, at
// 100,000 x 384 with the load average at 52).
//   bandwidth N D [REPEATS]   prints {"median":ms,"p99":ms,"gbPerSecond":...,"threads":...,"kernel":...}
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#if defined(__AVX512F__)
// GCC 12 warns that the intrinsics' own placeholder for an unused operand is uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
static const char* KERNEL = "avx512";
constexpr size_t LANES = 16;
using Reg = __m512;
static inline Reg zero() { return _mm512_setzero_ps(); }
static inline Reg load(const float* p) { return _mm512_loadu_ps(p); }
static inline Reg load_tail(const float* p, size_t n) { return _mm512_maskz_loadu_ps((__mmask16)((1u << n) - 1), p); }
static inline Reg madd(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }
static inline float sum(Reg v) { return _mm512_reduce_add_ps(v); }
#elif defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
static const char* KERNEL = "avx2";
constexpr size_t LANES = 8;
using Reg = __m256;
static inline Reg zero() { return _mm256_setzero_ps(); }
static inline Reg load(const float* p) { return _mm256_loadu_ps(p); }
static inline Reg load_tail(const float* p, size_t n) {
  alignas(32) float t[8] = {};
  for (size_t i = 0; i < n; ++i) t[i] = p[i];
  return _mm256_load_ps(t);
}
static inline Reg madd(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
static inline float sum(Reg v) {
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
}
#else
#include <emmintrin.h>
static const char* KERNEL = "sse2";
constexpr size_t LANES = 4;
using Reg = __m128;
static inline Reg zero() { return _mm_setzero_ps(); }
static inline Reg load(const float* p) { return _mm_loadu_ps(p); }
static inline Reg load_tail(const float* p, size_t n) {
  return _mm_setr_ps(p[0], n > 1 ? p[1] : 0.0f, n > 2 ? p[2] : 0.0f, 0.0f);
}
static inline Reg madd(Reg a, Reg b, Reg c) { return _mm_add_ps(c, _mm_mul_ps(a, b)); }
static inline float sum(Reg v) {
  const __m128 s2 = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
}
#endif

constexpr size_t ROWS = 8;
constexpr size_t CHUNK = 64;

// out[i] = <query, row i> for R rows starting at rows.
template <size_t R>
static inline void score(const float* query, const float* rows, size_t d, float* out) {
  Reg acc[R];
  for (size_t b = 0; b < R; ++b) acc[b] = zero();
  size_t j = 0;
  for (; j + LANES <= d; j += LANES) {
    const Reg q = load(query + j);
    for (size_t b = 0; b < R; ++b) acc[b] = madd(q, load(rows + b * d + j), acc[b]);
  }
  if (j < d) {
    const Reg q = load_tail(query + j, d - j);
    for (size_t b = 0; b < R; ++b) acc[b] = madd(q, load_tail(rows + b * d + j, d - j), acc[b]);
  }
  for (size_t b = 0; b < R; ++b) out[b] = sum(acc[b]);
}

static void score_range(const float* query, const float* data, size_t begin, size_t end, size_t d, float* out) {
  size_t i = begin;
  for (; i + ROWS <= end; i += ROWS) score<ROWS>(query, data + i * d, d, out + i);
  for (; i < end; ++i) score<1>(query, data + i * d, d, out + i);
}

// Rows [begin, end) of thread t of T, in blocks of 16 rows so that no two threads share a page edge often.
static void share(size_t n, unsigned t, unsigned threads, size_t& begin, size_t& end) {
  const size_t blocks = (n + 15) / 16;
  begin = std::min(n, blocks * t / threads * 16);
  end = std::min(n, blocks * (t + 1) / threads * 16);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s N D [REPEATS]\n", argv[0]);
    return 2;
  }
  const size_t n = std::strtoull(argv[1], nullptr, 10);
  const size_t d = std::strtoull(argv[2], nullptr, 10);
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 200;
  const size_t bytes = (n * d * sizeof(float) + (2u << 20) - 1) / (2u << 20) * (2u << 20);
  float* data = static_cast<float*>(std::aligned_alloc(2u << 20, bytes));
  float* scores = static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64));
  if (data == nullptr || scores == nullptr) {
    std::fprintf(stderr, "cannot allocate %zu bytes\n", bytes);
    return 1;
  }
  madvise(data, bytes, MADV_HUGEPAGE);
  std::vector<float> query(d);
  for (size_t j = 0; j < d; ++j) query[j] = std::sin(0.37 * j);

  // The threads this process may run on, as the store counts them (taskset, cgroups' cpusets).
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    threads = static_cast<unsigned>(CPU_COUNT(&allowed));
  // Rows are claimed CHUNK at a time, so a pass never waits for a thread the OS has set aside.
  struct alignas(64) Slice {
    std::atomic<size_t> next{0};
    size_t begin = 0, end = 0;
  };
  const std::unique_ptr<Slice[]> slices(new Slice[threads]);
  for (unsigned t = 0; t < threads; ++t) share(n, t, threads, slices[t].begin, slices[t].end);
  std::atomic<size_t> rows_done{0};
  std::atomic<unsigned> filled{0};
  std::atomic<int> pass{-1};  // pass number to run; -2 ends; pass 0 is the first touch
  auto fill = [&](unsigned t) {
    for (size_t i = slices[t].begin * d; i < slices[t].end * d; ++i)
      data[i] = static_cast<float>(i % 1000) * 1e-3f - 0.5f;
    for (size_t i = slices[t].begin; i < slices[t].end; ++i) scores[i] = 0;
    filled.fetch_add(1);
  };
  // Rows scored are counted once per thread and pass: one counter bumped after every chunk passed
  // its cache line between all the cores, and made the floor slower than the store's own scan.
  auto work = [&](unsigned t) {
    size_t rows = 0;
    for (unsigned k = 0; k < threads; ++k) {
      Slice& slice = slices[(t + k) % threads];
      for (;;) {
        if (slice.next.load(std::memory_order_relaxed) >= slice.end) break;
        const size_t begin = slice.next.fetch_add(CHUNK, std::memory_order_acquire);
        if (begin >= slice.end) break;
        const size_t end = std::min(slice.end, begin + CHUNK);
        score_range(query.data(), data, begin, end, d, scores);
        rows += end - begin;
      }
    }
    if (rows != 0) rows_done.fetch_add(rows, std::memory_order_release);
  };
  std::vector<std::thread> team;
  for (unsigned t = 1; t < threads; ++t) {
    team.emplace_back([&, t] {
      int done = -1;
      for (;;) {
        int p;
        while ((p = pass.load(std::memory_order_acquire)) == done) std::this_thread::yield();
        if (p == -2) return;
        if (p == 0)
          fill(t);
        else
          work(t);
        done = p;
      }
    });
  }
  pass.store(0);
  fill(0);
  while (filled.load() != threads) std::this_thread::yield();
  std::vector<double> ms;
  for (int r = 0; r < repeats + 20; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    // rows_done first: a late thread may claim this pass's rows as soon as a slice is reset.
    rows_done.store(0);
    for (unsigned t = 0; t < threads; ++t) slices[t].next.store(slices[t].begin);
    pass.store(r + 1);
    work(0);
    while (rows_done.load(std::memory_order_acquire) != n) std::this_thread::yield();
    const auto t1 = std::chrono::steady_clock::now();
    if (r >= 20) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  pass.store(-2);
  for (std::thread& t : team) t.join();

  // A floor that computes the wrong thing is no floor: check a sample of rows.
  for (size_t i = 0; i < n; i += 1 + n / 97) {
    double expected = 0, magnitude = 0;
    for (size_t j = 0; j < d; ++j) {
      expected += double(query[j]) * data[i * d + j];
      magnitude += std::fabs(double(query[j]) * data[i * d + j]);
    }
    if (std::fabs(scores[i] - expected) > 1e-5 * magnitude + 1e-30) {
      std::fprintf(stderr, "row %zu scored %g, expected %g\n", i, scores[i], expected);
      return 1;
    }
  }

  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("{\"median\":%.4f,\"p99\":%.4f,\"gbPerSecond\":%.2f,\"threads\":%u,\"kernel\":\"%s\"}\n", median, p99,
              n * d * sizeof(float) / median / 1e6, threads, KERNEL);
  std::free(scores);
  std::free(data);
  return 0;
}
