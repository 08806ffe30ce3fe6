#include "persist/checksum.h"

#include <nmmintrin.h>

#include <cstring>

namespace hybridstore {

namespace {

constexpr uint32_t POLYNOMIAL = 0x82F63B78u;  // reflected

struct Table {
  uint32_t entries[256];
  Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ POLYNOMIAL : c >> 1;
      entries[i] = c;
    }
  }
};

uint32_t by_table(uint32_t crc, const unsigned char* p, size_t n) {
  static const Table table;
  for (size_t i = 0; i < n; ++i) crc = table.entries[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

__attribute__((target("sse4.2"))) uint32_t by_instruction(uint32_t crc, const unsigned char* p, size_t n) {
  uint64_t c = crc;
  // One stream, about 8 GB/s; snapshots checksum their blocks on several threads.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    c = _mm_crc32_u64(c, word);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; i < n; ++i) c32 = _mm_crc32_u8(c32, p[i]);
  return c32;
}

bool has_instruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

}  // namespace

uint32_t crc32c(uint32_t crc, const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  const uint32_t c = ~crc;
  return ~(has_instruction() ? by_instruction(c, p, length) : by_table(c, p, length));
}

}  // namespace hybridstore
