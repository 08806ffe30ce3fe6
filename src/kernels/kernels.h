// Vector arithmetic, by the widest instruction set this CPU runs, chosen once at run time: on x86-64
// AVX-512 with VNNI, AVX-512, AVX2 with FMA and AVX-VNNI, AVX2 with FMA or the baseline; on arm64 NEON
// with the dot-product instructions, NEON or the baseline; elsewhere the portable baseline. The VNNI and
// dot-product sets differ from the sets below them only in their int8 products.
// HYBRIDSTORE_KERNELS=<name of a set> narrows the choice (never beyond what the CPU runs).
//
// Within one kernel set, dot, dot_rows and dot_tile return the same bits for the same
// (query, row) pair, whatever the counts, strides, alignment or the pair's place in a block,
// so a batch of queries scores exactly as the same queries one by one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hybridstore {

// Single-precision inner product of n values.
float dot(const float* a, const float* b, size_t n);

// out[i] = dot(query, rows + i * stride, dim) for i in [0, count).
void dot_rows(const float* query, const float* rows, size_t count, size_t stride, size_t dim, float* out);

// out[q * out_stride + i] = dot(queries + q * query_stride, rows + i * row_stride, dim)
// for q in [0, query_count), i in [0, row_count). Register-blocked over several queries and
// rows at once, so a tile that fits in cache is bound by arithmetic rather than memory.
void dot_tile(const float* queries, size_t query_count, size_t query_stride, const float* rows, size_t row_count,
              size_t row_stride, size_t dim, float* out, size_t out_stride);

// Sum of squares of n values, accumulated in double so that no finite float overflows it.
double squared_norm(const float* v, size_t n);

// out[i] = the exact integer inner product of query and rows + i * stride, length codes each, for i in
// [0, count). Codes lie in [-127, 127]; every kernel set gives the same integers.
void dot_rows_i8(const int8_t* query, const int8_t* rows, size_t count, size_t stride, size_t length, int32_t* out);

// Name of the kernel set in use, such as "avx512", "avx2" or "baseline".
const char* kernel_name();

}  // namespace hybridstore
