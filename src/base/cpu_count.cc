#include "base/cpu_count.h"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace hybridstore {

unsigned allowed_cpus() {
#if defined(__linux__)
  // A container or taskset limits the mask, not the hardware count.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1u : n;
}

}  // namespace hybridstore
