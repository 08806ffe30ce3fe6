// The NEON kernel set with the int8 products of the dot-product instructions (SDOT, Armv8.2 and later:
// Graviton 2 and later, Ampere Altra, Apple M1 and later); this file alone is compiled with them
// enabled, and only runs once the system has reported them. Its float32 kernels are the NEON set's,
// compiled again here, so both give the same bits.
#include <arm_neon.h>

#include <cstdint>

#include "kernels/kernel_set.h"

namespace hybridstore {
namespace {

#include "kernels/arm/kernel_float_neon.h"
#include "kernels/kernel_int8_rows.h"
#include "kernels/kernel_loops.h"

// sdot adds four products of signed bytes into each int32 lane: exact for codes in [-127, 127].
template <int R>
inline void dot_i8_block(const int8_t* query, const int8_t* const* rows, size_t length, int32_t* out, size_t) {
  int32x4_t acc[R];
  for (int b = 0; b < R; ++b) acc[b] = vdupq_n_s32(0);
  size_t j = 0;
  for (; j + 16 <= length; j += 16) {
    const int8x16_t q = vld1q_s8(query + j);
    for (int b = 0; b < R; ++b) acc[b] = vdotq_s32(acc[b], q, vld1q_s8(rows[b] + j));
  }
  for (int b = 0; b < R; ++b) {
    int32_t total = vaddvq_s32(acc[b]);
    for (size_t t = j; t < length; ++t) total += int32_t{query[t]} * rows[b][t];
    out[b] = total;
  }
}

}  // namespace

const KernelSet NEON_DOTPROD_KERNELS = {"neon_dotprod", dot<Neon>,    dot_rows<Neon>,
                                        dot_tile<Neon>, squared_norm, dot_rows_i8};

}  // namespace hybridstore
