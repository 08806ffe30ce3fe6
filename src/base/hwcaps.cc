/*
 * On Linux, looks the feature bits up in the process's auxiliary vector.
 */
#include "base/hwcaps.h"

#if defined(__linux__)
#include <sys/auxv.h>
#endif

namespace hybridstore {

uint64_t hardware_capabilities() {
#if defined(__linux__)
  return getauxval(AT_HWCAP);
#else
  return 0;
#endif
}

}  // namespace hybridstore
