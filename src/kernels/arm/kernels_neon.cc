// The kernel set of every arm64 CPU: NEON (Advanced SIMD) with fused multiply-add.
#include <arm_neon.h>

#include <cstdint>

#include "kernels/kernel_set.h"

namespace hybridstore {
namespace {

#include "kernels/arm/kernel_float_neon.h"
#include "kernels/kernel_int8_rows.h"
#include "kernels/kernel_loops.h"

// Codes multiplied into int16 (at most 127 * 127) and added in pairs into int32 lanes: exact for codes in
// [-127, 127].
template <int R>
inline void dot_i8_block(const int8_t* query, const int8_t* const* rows, size_t length, int32_t* out, size_t) {
  int32x4_t acc[R];
  for (int b = 0; b < R; ++b) acc[b] = vdupq_n_s32(0);
  size_t j = 0;
  for (; j + 16 <= length; j += 16) {
    const int8x16_t q = vld1q_s8(query + j);
    for (int b = 0; b < R; ++b) {
      const int8x16_t r = vld1q_s8(rows[b] + j);
      acc[b] = vpadalq_s16(acc[b], vmull_s8(vget_low_s8(q), vget_low_s8(r)));
      acc[b] = vpadalq_s16(acc[b], vmull_high_s8(q, r));
    }
  }
  for (int b = 0; b < R; ++b) {
    int32_t total = vaddvq_s32(acc[b]);
    for (size_t t = j; t < length; ++t) total += int32_t{query[t]} * rows[b][t];
    out[b] = total;
  }
}

}  // namespace

const KernelSet NEON_KERNELS = {"neon", dot<Neon>, dot_rows<Neon>, dot_tile<Neon>, squared_norm, dot_rows_i8};

}  // namespace hybridstore
