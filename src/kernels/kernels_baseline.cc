// The kernel set for any CPU: four float lanes as a vector of the compiler's own (SSE2 on x86-64,
// NEON on arm64, plain floats elsewhere), a multiply then an add, so that every architecture
// computes the same bits for the same inputs; only the int8 products take SSE2 where it exists.
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernels/kernel_set.h"

namespace hybridstore {
namespace {

typedef float Float4 __attribute__((vector_size(16)));
typedef double Double2 __attribute__((vector_size(16)));

struct Portable {
  using Reg = Float4;
  static constexpr size_t LANES = 4;
  static constexpr int DOT_ROWS = 8;
  static constexpr int TILE_QUERIES = 2;
  static constexpr int TILE_ROWS = 4;
  static Reg zero() { return Reg{0.0f, 0.0f, 0.0f, 0.0f}; }
  static Reg load(const float* p) {
    Reg r;
    std::memcpy(&r, p, sizeof r);
    return r;
  }
  static Reg load_tail(const float* p, size_t n) { return Reg{p[0], n > 1 ? p[1] : 0.0f, n > 2 ? p[2] : 0.0f, 0.0f}; }
  static Reg madd(Reg a, Reg b, Reg acc) { return acc + a * b; }
  // Lanes 0 + 2 and 1 + 3, then those two: the order of the SSE2 set this one replaced.
  static float sum(Reg v) { return (v[0] + v[2]) + (v[1] + v[3]); }
};

#include "kernels/kernel_loops.h"

double squared_norm(const float* v, size_t n) {
  Double2 lo = {0.0, 0.0};
  Double2 hi = {0.0, 0.0};
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const Double2 a = {v[j], v[j + 1]};
    const Double2 b = {v[j + 2], v[j + 3]};
    lo += a * a;
    hi += b * b;
  }
  const Double2 s = lo + hi;
  double total = s[0] + s[1];
  for (; j < n; ++j) total += static_cast<double>(v[j]) * v[j];
  return total;
}

#if defined(__SSE2__)

// Codes widened to int16 (unpacking a byte with itself and shifting keeps its sign), multiplied and
// summed in pairs into int32 lanes: exact for codes in [-127, 127]. The compiler's own widening of
// the loop below was half again as slow on x86-64.
inline __m128i widen_low(__m128i v) { return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8); }
inline __m128i widen_high(__m128i v) { return _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8); }

int32_t dot_i8(const int8_t* query, const int8_t* row, size_t length) {
  __m128i acc = _mm_setzero_si128();
  size_t j = 0;
  for (; j + 16 <= length; j += 16) {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(query + j));
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(widen_low(q), widen_low(x)));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(widen_high(q), widen_high(x)));
  }
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  int32_t total = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; j < length; ++j) total += int32_t{query[j]} * row[j];
  return total;
}

#else

// Integer sums come out the same in any order, so the compiler is free to widen and vectorize this.
int32_t dot_i8(const int8_t* query, const int8_t* row, size_t length) {
  int32_t total = 0;
  for (size_t j = 0; j < length; ++j) total += int32_t{query[j]} * int32_t{row[j]};
  return total;
}

#endif

void dot_rows_i8(const int8_t* query, const int8_t* rows, size_t count, size_t stride, size_t length, int32_t* out) {
  for (size_t i = 0; i < count; ++i) out[i] = dot_i8(query, rows + i * stride, length);
}

}  // namespace

const KernelSet BASELINE_KERNELS = {"baseline",         dot<Portable>, dot_rows<Portable>,
                                    dot_tile<Portable>, squared_norm,  dot_rows_i8};

}  // namespace hybridstore
