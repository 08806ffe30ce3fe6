// The kernel sets compiled into the module, one per instruction set, and the choice among them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hybridstore {

struct KernelSet {
  const char* name;
  float (*dot)(const float* a, const float* b, size_t n);
  void (*dot_rows)(const float* query, const float* rows, size_t count, size_t stride, size_t dim, float* out);
  void (*dot_tile)(const float* queries, size_t query_count, size_t query_stride, const float* rows, size_t row_count,
                   size_t row_stride, size_t dim, float* out, size_t out_stride);
  double (*squared_norm)(const float* v, size_t n);
  void (*dot_rows_i8)(const int8_t* query, const int8_t* rows, size_t count, size_t stride, size_t length,
                      int32_t* out);
};

// Each defined in its own file, compiled for its own instruction set; only those of the target
// architecture exist.
extern const KernelSet BASELINE_KERNELS;
#if defined(__x86_64__)
extern const KernelSet AVX2_KERNELS;
extern const KernelSet AVXVNNI_KERNELS;
extern const KernelSet AVX512_KERNELS;
extern const KernelSet AVX512VNNI_KERNELS;
#elif defined(__aarch64__)
extern const KernelSet NEON_KERNELS;
extern const KernelSet NEON_DOTPROD_KERNELS;
#endif

// The most sets any architecture compiles.
constexpr size_t MAX_KERNEL_SETS = 5;

// The sets compiled for this architecture, narrowest first; returns how many were written to out.
size_t compiled_kernel_sets(const KernelSet* out[MAX_KERNEL_SETS]);

// The sets this CPU runs, narrowest first; returns how many were written to out.
size_t runnable_kernel_sets(const KernelSet* out[MAX_KERNEL_SETS]);

// The set a request names ("baseline", "avx2", "avxvnni", "avx512", "avx512vnni", "neon", "neon_dotprod"), narrowed to
// the widest this CPU runs; null, empty or an unknown name asks for the widest.
const KernelSet& choose_kernel_set(const char* request);

// The set in use, chosen on first use from HYBRIDSTORE_KERNELS.
const KernelSet& active_kernels();

}  // namespace hybridstore
