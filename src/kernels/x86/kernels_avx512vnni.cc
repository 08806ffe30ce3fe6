// The AVX-512 kernel set with VNNI's int8 products (vpdpbusd); this file alone is compiled with
// AVX-512 BW and VNNI enabled, and only runs once the CPU has been seen to support them. Its
// float32 kernels are those of the AVX-512 set, compiled again here, so both give the same bits.
// GCC 12 warns that the intrinsics' own placeholder for an unused operand is uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstdint>

#include "kernels/kernel_set.h"

namespace hybridstore {
namespace {

#include "kernels/kernel_int8_rows.h"
#include "kernels/kernel_loops.h"
#include "kernels/x86/kernel_float_avx512.h"

// vpdpbusd multiplies unsigned bytes by signed ones and adds each four products into an int32
// lane. Codes lie in [-127, 127]: the query's magnitudes are the unsigned side, and each row code
// is negated where the query's is negative (never -128, so never out of range); four products add
// to at most 4 * 127 * 127, and the int32 sums are exact. Tails are masked loads, zero beyond.
template <int R>
inline void add_products(__m512i q, const int8_t* const* rows, size_t j, __mmask64 valid, __m512i* acc) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i magnitude = _mm512_abs_epi8(q);
  const __mmask64 negative = _mm512_movepi8_mask(q);
  for (int b = 0; b < R; ++b) {
    const __m512i r = _mm512_maskz_loadu_epi8(valid, rows[b] + j);
    acc[b] = _mm512_dpbusd_epi32(acc[b], magnitude, _mm512_mask_sub_epi8(r, negative, zero, r));
  }
}

template <int R>
inline void dot_i8_block(const int8_t* query, const int8_t* const* rows, size_t length, int32_t* out, size_t ahead) {
  __m512i acc[R];
  for (int b = 0; b < R; ++b) acc[b] = _mm512_setzero_si512();
  size_t j = 0;
  for (; j + 64 <= length; j += 64) {
    // With fewer instructions per byte than the AVX2 products', the scan outran the hardware's prefetch.
    if (ahead != 0)
      for (int b = 0; b < R; ++b) __builtin_prefetch(rows[b] + j + ahead);
    add_products<R>(_mm512_loadu_si512(query + j), rows, j, ~__mmask64{0}, acc);
  }
  if (j < length) {
    const __mmask64 valid = (__mmask64{1} << (length - j)) - 1;
    add_products<R>(_mm512_maskz_loadu_epi8(valid, query + j), rows, j, valid, acc);
  }
  if constexpr (R == 4) {
    // The four sums at once: interleaved adds leave, in each 128-bit lane, one partial sum of each
    // row, and the lanes are added last (a quarter of the instructions of four reductions).
    const __m512i ab = _mm512_add_epi32(_mm512_unpacklo_epi32(acc[0], acc[1]), _mm512_unpackhi_epi32(acc[0], acc[1]));
    const __m512i cd = _mm512_add_epi32(_mm512_unpacklo_epi32(acc[2], acc[3]), _mm512_unpackhi_epi32(acc[2], acc[3]));
    const __m512i lanes = _mm512_add_epi32(_mm512_unpacklo_epi64(ab, cd), _mm512_unpackhi_epi64(ab, cd));
    const __m256i half = _mm256_add_epi32(_mm512_castsi512_si256(lanes), _mm512_extracti64x4_epi64(lanes, 1));
    const __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), sums);
  } else {
    for (int b = 0; b < R; ++b) out[b] = _mm512_reduce_add_epi32(acc[b]);
  }
}

}  // namespace

const KernelSet AVX512VNNI_KERNELS = {"avx512vnni",     dot<Avx512>,  dot_rows<Avx512>,
                                      dot_tile<Avx512>, squared_norm, dot_rows_i8};

}  // namespace hybridstore
