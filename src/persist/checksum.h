// CRC-32C (Castagnoli), the checksum of snapshot files: by the SSE4.2 instruction
// (x86-64) or the Armv8 CRC32C instructions (arm64) where the CPU has them, by tables
// (eight bytes a step) otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hybridstore {

// The checksum of data following a part whose checksum was crc (0 to start).
uint32_t crc32c(uint32_t crc, const void* data, size_t length);

// The same by tables alone, whatever the CPU: the path of CPUs without the instruction.
uint32_t crc32c_by_table(uint32_t crc, const void* data, size_t length);

}  // namespace hybridstore
