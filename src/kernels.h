// Vector arithmetic, by the widest instruction set this CPU runs (AVX-512,
// AVX2 with FMA, or the x86-64 baseline), chosen once at run time.
#pragma once

#include <cstddef>

namespace hybridstore {

// Single-precision inner product of n values.
float dot(const float* a, const float* b, size_t n);

// out[i] = dot(query, rows + i * stride, dim) for i in [0, count).
void dot_rows(const float* query, const float* rows, size_t count, size_t stride, size_t dim, float* out);

// Sum of squares of n values, accumulated in double so that no finite float overflows it.
double squared_norm(const float* v, size_t n);

// Name of the kernel set in use: "avx512", "avx2" or "baseline".
const char* kernel_name();

}  // namespace hybridstore
