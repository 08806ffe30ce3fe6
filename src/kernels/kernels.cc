#include "kernels/kernels.h"

#include <cstdlib>
#include <cstring>

#include "base/hwcaps.h"
#include "kernels/kernel_set.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace hybridstore {
namespace {

#if defined(__x86_64__)

// Narrowest first. AVX-VNNI before AVX-512: a CPU with both takes AVX-512 VNNI, one with only AVX-VNNI
// (Alder Lake and later cores without AVX-512) takes that.
const KernelSet* const ALL_KERNEL_SETS[] = {&BASELINE_KERNELS, &AVX2_KERNELS, &AVXVNNI_KERNELS, &AVX512_KERNELS,
                                            &AVX512VNNI_KERNELS};

// CPUID leaf 7, subleaf 1, EAX bit 4, read directly: clang 14's __builtin_cpu_supports does not
// know "avxvnni". The OS's saving of the AVX registers it needs is the avx2 check's.
bool has_avx_vnni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & (1u << 4)) != 0;
}

// __builtin_cpu_supports also checks that the OS saves the wide registers.
bool cpu_runs(const KernelSet& set) {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
  if (&set == &AVX512VNNI_KERNELS)
    return avx512 && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
  if (&set == &AVX512_KERNELS) return avx512;
  if (&set == &AVXVNNI_KERNELS) return avx2 && has_avx_vnni();
  if (&set == &AVX2_KERNELS) return avx2;
  return true;
}

#elif defined(__aarch64__)

const KernelSet* const ALL_KERNEL_SETS[] = {&BASELINE_KERNELS, &NEON_KERNELS, &NEON_DOTPROD_KERNELS};

// The bit Linux sets in AT_HWCAP for SDOT/UDOT (HWCAP_ASIMDDP of asm/hwcap.h). Every arm64 CPU has NEON.
constexpr uint64_t HWCAP_DOT_PRODUCT = uint64_t{1} << 20;

bool cpu_runs(const KernelSet& set) {
  if (&set == &NEON_DOTPROD_KERNELS) return (hardware_capabilities() & HWCAP_DOT_PRODUCT) != 0;
  return true;
}

#else

const KernelSet* const ALL_KERNEL_SETS[] = {&BASELINE_KERNELS};

bool cpu_runs(const KernelSet&) { return true; }

#endif

static_assert(sizeof ALL_KERNEL_SETS / sizeof ALL_KERNEL_SETS[0] <= MAX_KERNEL_SETS, "MAX_KERNEL_SETS too small");

}  // namespace

size_t compiled_kernel_sets(const KernelSet* out[MAX_KERNEL_SETS]) {
  size_t count = 0;
  for (const KernelSet* set : ALL_KERNEL_SETS) out[count++] = set;
  return count;
}

size_t runnable_kernel_sets(const KernelSet* out[MAX_KERNEL_SETS]) {
  size_t count = 0;
  for (const KernelSet* set : ALL_KERNEL_SETS)
    if (cpu_runs(*set)) out[count++] = set;
  return count;
}

const KernelSet& choose_kernel_set(const char* request) {
  const KernelSet* runnable[MAX_KERNEL_SETS];
  const size_t count = runnable_kernel_sets(runnable);
  size_t chosen = count - 1;
  if (request != nullptr)
    for (size_t i = 0; i < count; ++i)
      if (std::strcmp(request, runnable[i]->name) == 0) chosen = i;
  // A set the CPU cannot run is not in the list: asking for it gets the widest runnable one.
  return *runnable[chosen];
}

const KernelSet& active_kernels() {
  static const KernelSet& set = choose_kernel_set(std::getenv("HYBRIDSTORE_KERNELS"));
  return set;
}

float dot(const float* a, const float* b, size_t n) { return active_kernels().dot(a, b, n); }

void dot_rows(const float* query, const float* rows, size_t count, size_t stride, size_t dim, float* out) {
  active_kernels().dot_rows(query, rows, count, stride, dim, out);
}

void dot_tile(const float* queries, size_t query_count, size_t query_stride, const float* rows, size_t row_count,
              size_t row_stride, size_t dim, float* out, size_t out_stride) {
  active_kernels().dot_tile(queries, query_count, query_stride, rows, row_count, row_stride, dim, out, out_stride);
}

double squared_norm(const float* v, size_t n) { return active_kernels().squared_norm(v, n); }

void dot_rows_i8(const int8_t* query, const int8_t* rows, size_t count, size_t stride, size_t length, int32_t* out) {
  active_kernels().dot_rows_i8(query, rows, count, stride, length, out);
}

const char* kernel_name() { return active_kernels().name; }

}  // namespace hybridstore
