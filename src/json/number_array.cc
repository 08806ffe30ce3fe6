#include "json/number_array.h"

#include <cstdint>
#include <cstring>

#include "json/json_check.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hybridstore {

namespace {

constexpr size_t NONE = std::string_view::npos;

#if defined(__SSE2__)
// Bits [a, b) of a 32-bit mask.
inline uint32_t bits(unsigned a, unsigned b) { return ((1u << b) - 1) & ~((1u << a) - 1); }

// The number at p, when it ends within the 16 bytes there: its length, or 0
// when those bytes hold no valid number; NONE when it is longer (the caller
// reads it byte by byte). Each part of the grammar is a range of positions
// that must all be digits, so a second '.' or 'e' or a misplaced sign fails.
inline size_t short_number(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const uint32_t digit = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t)));
  const uint32_t minus = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
  const uint32_t plus = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('+'))));
  const uint32_t dot = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
  const uint32_t exp = static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('e')), _mm_cmpeq_epi8(v, _mm_set1_epi8('E')))));
  const unsigned length = static_cast<unsigned>(__builtin_ctz(~(digit | minus | plus | dot | exp) | 0x10000u));
  if (length == 16) return NONE;
  const uint32_t within = bits(0, length);
  const unsigned e = (exp & within) != 0 ? static_cast<unsigned>(__builtin_ctz(exp & within)) : length;
  const unsigned d = (dot & within) != 0 ? static_cast<unsigned>(__builtin_ctz(dot & within)) : e;
  const unsigned s = minus & 1;  // a leading '-'
  // The integer part: digits, a leading '0' only alone.
  if (d > e || d <= s || (digit & bits(s, d)) != bits(s, d) || (p[s] == '0' && d > s + 1)) return 0;
  // The fraction: digits after the '.'.
  if (d < e && (d + 1 >= e || (digit & bits(d + 1, e)) != bits(d + 1, e))) return 0;
  // The exponent: a sign at most, then digits.
  if (e < length) {
    unsigned x = e + 1;
    if (x < length && ((minus | plus) >> x & 1) != 0) ++x;
    if (x >= length || (digit & bits(x, length)) != bits(x, length)) return 0;
  }
  return length;
}
#endif

}  // namespace

size_t json_number_end(std::string_view text, size_t i) {
  auto digit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  auto digits = [&] {
    const size_t from = i;
    while (digit(i)) ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return NONE;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return NONE;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return NONE;
  }
  return i;
}

size_t check_number_array(std::string_view text, size_t start, size_t& count) {
  size_t i = start;
  auto blanks = [&] {
    while (i < text.size() && is_json_space(text[i])) ++i;
  };
  if (i >= text.size() || text[i] != '[') return NONE;
  ++i;
  count = 0;
  blanks();
  if (i < text.size() && text[i] == ']') return i + 1;
  for (;;) {
    size_t end = NONE;
#if defined(__SSE2__)
    if (i + 16 <= text.size()) {
      const size_t length = short_number(text.data() + i);
      if (length == 0) return NONE;
      if (length != NONE) end = i + length;
    }
#endif
    if (end == NONE) end = json_number_end(text, i);
    if (end == NONE) return NONE;
    i = end;
    ++count;
    blanks();
    if (i >= text.size()) return NONE;
    if (text[i] == ']') return i + 1;
    if (text[i] != ',') return NONE;
    ++i;
    blanks();
  }
}

}  // namespace hybridstore
