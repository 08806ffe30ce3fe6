// The integer inner products of int8 codes with AVX2, shared by the AVX2 and AVX-512 sets (the scan
// of codes is bound by memory, not by the width of the arithmetic). Included only by those files,
// inside their anonymous namespace, after <immintrin.h>.
//
// Codes lie in [-127, 127], so |query| fits an unsigned byte, sign(row, query) never negates -128,
// and a pair of products summed by maddubs is at most 2 * 127 * 127, below the int16 limit: every
// step is exact.

#include "kernels/kernel_int8_rows.h"

inline int32_t sum_i32(__m256i v) {
  const __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i s2 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_cvtsi128_si32(_mm_add_epi32(s2, _mm_shuffle_epi32(s2, _MM_SHUFFLE(2, 3, 0, 1))));
}

template <int R>
inline void dot_i8_block(const int8_t* query, const int8_t* const* rows, size_t length, int32_t* out, size_t) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc[R];
  for (int b = 0; b < R; ++b) acc[b] = _mm256_setzero_si256();
  size_t j = 0;
  for (; j + 32 <= length; j += 32) {
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + j));
    const __m256i magnitude = _mm256_abs_epi8(q);
    for (int b = 0; b < R; ++b) {
      const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[b] + j));
      const __m256i pairs = _mm256_maddubs_epi16(magnitude, _mm256_sign_epi8(r, q));
      acc[b] = _mm256_add_epi32(acc[b], _mm256_madd_epi16(pairs, ones));
    }
  }
  for (int b = 0; b < R; ++b) {
    int32_t total = sum_i32(acc[b]);
    for (size_t t = j; t < length; ++t) total += int32_t{query[t]} * rows[b][t];
    out[b] = total;
  }
}
