// The instruction-set features the operating system reports for this CPU, where they are not
// read from the CPU itself (on arm64 user code cannot read its ID registers portably).
#pragma once

#include <cstdint>

namespace hybridstore {

// getauxval(AT_HWCAP) on Linux: a bit per feature, as the kernel's asm/hwcap.h numbers them for
// this architecture. 0 where the system does not tell, so that only the baseline is chosen.
uint64_t hardware_capabilities();

}  // namespace hybridstore
