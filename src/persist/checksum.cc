#include "persist/checksum.h"

#include <cstring>

#include "base/hwcaps.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#elif defined(__aarch64__)
#include <arm_acle.h>
#endif

namespace hybridstore {

namespace {

constexpr uint32_t POLYNOMIAL = 0x82F63B78u;  // reflected

// entries[k][b]: the checksum of byte b followed by k zero bytes, so that eight table reads fold
// in eight bytes at once.
struct Tables {
  uint32_t entries[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ POLYNOMIAL : c >> 1;
      entries[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int k = 1; k < 8; ++k) entries[k][i] = entries[0][entries[k - 1][i] & 0xFF] ^ (entries[k - 1][i] >> 8);
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

uint32_t load_le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t by_table(uint32_t crc, const unsigned char* p, size_t n) {
  const auto& t = tables().entries;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint32_t lo = load_le32(p + i) ^ crc;
    const uint32_t hi = load_le32(p + i + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; i < n; ++i) crc = t[0][(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)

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

#elif defined(__aarch64__)

// The CRC32C instructions of Armv8 (optional in 8.0, in every core from 8.1: Graviton, Ampere, Apple).
__attribute__((target("+crc"))) uint32_t by_instruction(uint32_t crc, const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    crc = __crc32cd(crc, word);
  }
  for (; i < n; ++i) crc = __crc32cb(crc, p[i]);
  return crc;
}

// The bit Linux sets in AT_HWCAP for them (HWCAP_CRC32 of asm/hwcap.h).
constexpr uint64_t HWCAP_CRC32_BIT = uint64_t{1} << 7;

bool has_instruction() {
  static const bool has = (hardware_capabilities() & HWCAP_CRC32_BIT) != 0;
  return has;
}

#else

uint32_t by_instruction(uint32_t crc, const unsigned char* p, size_t n) { return by_table(crc, p, n); }

bool has_instruction() { return false; }

#endif

}  // namespace

uint32_t crc32c(uint32_t crc, const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  const uint32_t c = ~crc;
  return ~(has_instruction() ? by_instruction(c, p, length) : by_table(c, p, length));
}

uint32_t crc32c_by_table(uint32_t crc, const void* data, size_t length) {
  return ~by_table(~crc, static_cast<const unsigned char*>(data), length);
}

}  // namespace hybridstore
