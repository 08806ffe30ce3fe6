// The AVX-512 kernel set; this file alone is compiled with AVX-512 enabled, and only runs
// once the CPU has been seen to support it.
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

#include "kernels/kernel_loops.h"
#include "kernels/x86/kernel_float_avx512.h"
#include "kernels/x86/kernel_int8_avx2.h"

}  // namespace

const KernelSet AVX512_KERNELS = {"avx512", dot<Avx512>, dot_rows<Avx512>, dot_tile<Avx512>, squared_norm, dot_rows_i8};

}  // namespace hybridstore
