// The kernel set for any x86-64 CPU: SSE2, four lanes, a multiply then an add.
#include <emmintrin.h>

#include <cstdint>

#include "kernels/kernel_set.h"

namespace hybridstore {
namespace {

struct Sse2 {
  using Reg = __m128;
  static constexpr size_t LANES = 4;
  static constexpr int DOT_ROWS = 8;
  static constexpr int TILE_QUERIES = 2;
  static constexpr int TILE_ROWS = 4;
  static Reg zero() { return _mm_setzero_ps(); }
  static Reg load(const float* p) { return _mm_loadu_ps(p); }
  static Reg load_tail(const float* p, size_t n) {
    return _mm_setr_ps(p[0], n > 1 ? p[1] : 0.0f, n > 2 ? p[2] : 0.0f, 0.0f);
  }
  static Reg madd(Reg a, Reg b, Reg acc) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
  static float sum(Reg v) {
    const __m128 s2 = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
  }
};

#include "kernels/kernel_loops.h"

double squared_norm(const float* v, size_t n) {
  __m128d lo = _mm_setzero_pd();
  __m128d hi = _mm_setzero_pd();
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m128 x = _mm_loadu_ps(v + j);
    const __m128d a = _mm_cvtps_pd(x);
    const __m128d b = _mm_cvtps_pd(_mm_movehl_ps(x, x));
    lo = _mm_add_pd(lo, _mm_mul_pd(a, a));
    hi = _mm_add_pd(hi, _mm_mul_pd(b, b));
  }
  const __m128d s = _mm_add_pd(lo, hi);
  double total = _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
  for (; j < n; ++j) total += static_cast<double>(v[j]) * v[j];
  return total;
}

// Codes widened to int16 (unpacking a byte with itself and shifting keeps its sign), multiplied and
// summed in pairs into int32 lanes: exact for codes in [-127, 127].
inline __m128i widen_low(__m128i v) { return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8); }
inline __m128i widen_high(__m128i v) { return _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8); }

void dot_rows_i8(const int8_t* query, const int8_t* rows, size_t count, size_t stride, size_t length, int32_t* out) {
  for (size_t i = 0; i < count; ++i) {
    const int8_t* r = rows + i * stride;
    __m128i acc = _mm_setzero_si128();
    size_t j = 0;
    for (; j + 16 <= length; j += 16) {
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(query + j));
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + j));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(widen_low(q), widen_low(x)));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(widen_high(q), widen_high(x)));
    }
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    int32_t total = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; j < length; ++j) total += int32_t{query[j]} * r[j];
    out[i] = total;
  }
}

}  // namespace

const KernelSet BASELINE_KERNELS = {"baseline", dot<Sse2>, dot_rows<Sse2>, dot_tile<Sse2>, squared_norm, dot_rows_i8};

}  // namespace hybridstore
