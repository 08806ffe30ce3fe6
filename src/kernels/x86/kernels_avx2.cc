// The AVX2 + FMA kernel set; this file alone is compiled with AVX2 and FMA enabled, and only
// runs once the CPU has been seen to support them.
#include <immintrin.h>

#include <cstdint>

#include "kernels/kernel_set.h"

namespace hybridstore {
namespace {

#include "kernels/kernel_loops.h"
#include "kernels/x86/kernel_float_avx2.h"
#include "kernels/x86/kernel_int8_avx2.h"

}  // namespace

const KernelSet AVX2_KERNELS = {"avx2", dot<Avx2>, dot_rows<Avx2>, dot_tile<Avx2>, squared_norm, dot_rows_i8};

}  // namespace hybridstore
