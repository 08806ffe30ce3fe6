// The AVX2 kernel set with AVX-VNNI's int8 products (the VEX form of vpdpbusd, on CPUs that have it
// without AVX-512); this file alone is compiled with AVX2, FMA and AVX-VNNI enabled, and only runs once
// the CPU has been seen to support them. Its float32 kernels are those of the AVX2 set, compiled again
// here, so both give the same bits.
#include <immintrin.h>

#include <cstdint>

#include "kernels/kernel_set.h"

namespace hybridstore {
namespace {

#include "kernels/kernel_int8_rows.h"
#include "kernels/kernel_loops.h"
#include "kernels/x86/kernel_float_avx2.h"

inline int32_t sum_i32(__m256i v) {
  const __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i s2 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_cvtsi128_si32(_mm_add_epi32(s2, _mm_shuffle_epi32(s2, _MM_SHUFFLE(2, 3, 0, 1))));
}

// As the AVX2 set's products (the query's magnitudes against the row codes carrying the query's signs,
// exact for codes in [-127, 127]), with one vpdpbusd in place of maddubs, madd and add.
template <int R>
inline void dot_i8_block(const int8_t* query, const int8_t* const* rows, size_t length, int32_t* out, size_t ahead) {
  __m256i acc[R];
  for (int b = 0; b < R; ++b) acc[b] = _mm256_setzero_si256();
  size_t j = 0;
  for (; j + 32 <= length; j += 32) {
    // With fewer instructions per byte than the AVX2 set's, the scan outran the hardware's prefetch.
    if (ahead != 0 && j % 64 == 0)
      for (int b = 0; b < R; ++b) __builtin_prefetch(rows[b] + j + ahead);
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + j));
    const __m256i magnitude = _mm256_abs_epi8(q);
    for (int b = 0; b < R; ++b) {
      const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[b] + j));
      acc[b] = _mm256_dpbusd_avx_epi32(acc[b], magnitude, _mm256_sign_epi8(r, q));
    }
  }
  for (int b = 0; b < R; ++b) {
    int32_t total = sum_i32(acc[b]);
    for (size_t t = j; t < length; ++t) total += int32_t{query[t]} * rows[b][t];
    out[b] = total;
  }
}

}  // namespace

const KernelSet AVXVNNI_KERNELS = {"avxvnni", dot<Avx2>, dot_rows<Avx2>, dot_tile<Avx2>, squared_norm, dot_rows_i8};

}  // namespace hybridstore
