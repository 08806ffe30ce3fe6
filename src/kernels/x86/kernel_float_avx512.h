// The float32 kernels of the AVX-512 sets: the vector type the shared loops run on and the squared
// norm. Included by the AVX-512 files alone, inside their anonymous namespace, after <immintrin.h>,
// so that the sets with and without VNNI give the same bits.

struct Avx512 {
  using Reg = __m512;
  static constexpr size_t LANES = 16;
  static constexpr int DOT_ROWS = 8;
  // 24 accumulators, 4 query chunks and one row chunk fill 29 of the 32 registers.
  static constexpr int TILE_QUERIES = 4;
  static constexpr int TILE_ROWS = 6;
  static Reg zero() { return _mm512_setzero_ps(); }
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static Reg load_tail(const float* p, size_t n) { return _mm512_maskz_loadu_ps((__mmask16)((1u << n) - 1), p); }
  static Reg madd(Reg a, Reg b, Reg acc) { return _mm512_fmadd_ps(a, b, acc); }
  static float sum(Reg v) {
    const __m256 hi8 = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
    const __m256 s8 = _mm256_add_ps(_mm512_castps512_ps256(v), hi8);
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
  }
};

inline void add_squares(__m512 x, __m512d& lo, __m512d& hi) {
  const __m512d a = _mm512_cvtps_pd(_mm512_castps512_ps256(x));
  const __m512d b = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
  lo = _mm512_fmadd_pd(a, a, lo);
  hi = _mm512_fmadd_pd(b, b, hi);
}

double squared_norm(const float* v, size_t n) {
  __m512d lo = _mm512_setzero_pd();
  __m512d hi = _mm512_setzero_pd();
  size_t j = 0;
  for (; j + 16 <= n; j += 16) add_squares(_mm512_loadu_ps(v + j), lo, hi);
  if (j < n) add_squares(_mm512_maskz_loadu_ps((__mmask16)((1u << (n - j)) - 1), v + j), lo, hi);
  const __m512d s = _mm512_add_pd(lo, hi);
  const __m256d s4 = _mm256_add_pd(_mm512_castpd512_pd256(s), _mm512_extractf64x4_pd(s, 1));
  const __m128d s2 = _mm_add_pd(_mm256_castpd256_pd128(s4), _mm256_extractf128_pd(s4, 1));
  return _mm_cvtsd_f64(_mm_add_sd(s2, _mm_unpackhi_pd(s2, s2)));
}
