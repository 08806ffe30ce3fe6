// The float32 kernels of the AVX2 sets: the vector type the shared loops run on and the squared norm.
// Included by the AVX2 files alone, inside their anonymous namespace, after <immintrin.h>, so that the
// sets with and without AVX-VNNI give the same bits.

// The first n < 4 values at p, the other lanes zero.
inline __m128 load_quarter_tail(const float* p, size_t n) {
  if (n == 0) return _mm_setzero_ps();
  return _mm_setr_ps(p[0], n > 1 ? p[1] : 0.0f, n > 2 ? p[2] : 0.0f, 0.0f);
}

struct Avx2 {
  using Reg = __m256;
  static constexpr size_t LANES = 8;
  static constexpr int DOT_ROWS = 8;
  // 12 accumulators, 3 query chunks and one row chunk fill the 16 registers.
  static constexpr int TILE_QUERIES = 3;
  static constexpr int TILE_ROWS = 4;
  static Reg zero() { return _mm256_setzero_ps(); }
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  // Not vmaskmovps: qemu (7.2) faults on its masked-out lanes past the end of a mapping.
  static Reg load_tail(const float* p, size_t n) {
    if (n < 4) return _mm256_set_m128(_mm_setzero_ps(), load_quarter_tail(p, n));
    return _mm256_set_m128(load_quarter_tail(p + 4, n - 4), _mm_loadu_ps(p));
  }
  static Reg madd(Reg a, Reg b, Reg acc) { return _mm256_fmadd_ps(a, b, acc); }
  static float sum(Reg v) {
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
  }
};

double squared_norm(const float* v, size_t n) {
  __m256d lo = _mm256_setzero_pd();
  __m256d hi = _mm256_setzero_pd();
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(v + j));
    const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(v + j + 4));
    lo = _mm256_fmadd_pd(a, a, lo);
    hi = _mm256_fmadd_pd(b, b, hi);
  }
  const __m256d s = _mm256_add_pd(lo, hi);
  const __m128d s2 = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
  double total = _mm_cvtsd_f64(_mm_add_sd(s2, _mm_unpackhi_pd(s2, s2)));
  for (; j < n; ++j) total += static_cast<double>(v[j]) * v[j];
  return total;
}
