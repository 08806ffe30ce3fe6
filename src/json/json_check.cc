/*
 * Walks one JSON value strictly from front to back, stops at the first fault, and notes on the way
 * how a document spells its member names. check_json_value builds a Checker, whose loop keeps the
 * place in the grammar as a state and the open brackets on a stack; helpers for strings and
 * literals move the shared position i_, and a number is cut out and judged as a slice. Names of
 * the root object and its metadata gather in keys_ until close_level searches them for a repeat
 * and drops them. decode_json_string and is_wtf8 deal in the same encoding, while skip_json_value
 * works without the Checker.
 */
#include "json/json_check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hybridstore {

namespace {

using simdjson::error_code;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
error_code check_number(std::string_view t) {
  // Takes sign, integer, fraction and exponent in turn and succeeds only when the slice is used
  // up: in "01" the zero is taken alone, i stays at 1 of 2, and the last line refuses it. The size
  // tests make "-" and "1." errors instead of reads past the view.
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size()) return simdjson::NUMBER_ERROR;
  if (t[i] == '0') {
    ++i;
  } else if (is_digit(t[i])) {
    while (i < t.size() && is_digit(t[i])) ++i;
  } else {
    return simdjson::NUMBER_ERROR;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (i >= t.size() || !is_digit(t[i])) return simdjson::NUMBER_ERROR;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size() || !is_digit(t[i])) return simdjson::NUMBER_ERROR;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  return i == t.size() ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
}

// The first i at or after from where s[i] is '"', '\\' or a control byte, or
// s.size(): strings are long and their other bytes need no look.
size_t next_string_special(std::string_view s, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // min(v, 0x1F) == v is an unsigned test for control bytes: 0x0A stays 0x0A and matches, while
    // 'A' (0x41) and a UTF-8 byte such as 0xC3 become 0x1F and do not. A signed comparison would
    // take bytes from 0x80 up for control bytes.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    const int mask = _mm_movemask_epi8(hit);
    // Bit k of the mask belongs to byte i + k, so the lowest set bit is the earliest hit.
    // __builtin_ctz is undefined for 0, hence the test before it.
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  // Covers the tail of fewer than 16 bytes, where a vector load would read past the view, or the
  // whole string without SSE2.
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return i;
}

// The first i at or after from where s[i] is ']', '"', '[' or '{', or s.size().
size_t next_array_special(std::string_view s, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i close = _mm_set1_epi8(']'), quote = _mm_set1_epi8('"'), open = _mm_set1_epi8('['),
                brace = _mm_set1_epi8('{');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, close), _mm_cmpeq_epi8(v, quote)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, brace)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ']' || c == '"' || c == '[' || c == '{') return i;
  }
  return i;
}

// Writes cp in one to four UTF-8 bytes: 0x20AC becomes E2 82 AC. Surrogates are not singled out,
// so 0xD800 takes the three-byte branch and becomes ED A0 80, the form is_wtf8 accepts.
void append_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads exactly four hex digits in either case. On false, out may hold a partial value and must
// not be used.
bool read_hex4(std::string_view s, size_t at, uint32_t& out) {
  if (at + 4 > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    out = out * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

// Good for one run: only i_ is set at its start, while the stack, the names and the repeat found
// would carry over into a second one.
class Checker {
public:
  explicit Checker(std::string_view text) : s_(text) {}

  JsonCheck run(size_t start) {
    JsonCheck out;
    i_ = start;
    out.error = check();
    out.end = i_;
    if (!out.error && !repeated_.empty()) {
      out.repeated = std::string(repeated_);
      out.repeated_in_metadata = repeated_in_metadata_;
    }
    // These views point into the checked text wherever a name was written with escapes, so the
    // text must outlive the result. The repeated name above is a copy.
    out.spellings = spellings_;
    return out;
  }

private:
  enum Role : uint8_t { OTHER, DOCUMENT, METADATA };
  // One open bracket. The two seen flags make only the first "metadata" or "embedding" count, and
  // keys_begin is where this object's names start in keys_.
  struct Level {
    char close;
    Role role;
    bool metadata_seen;
    bool embedding_seen;
    size_t keys_begin;
  };

  error_code check() {
    enum State { VALUE, FIRST_VALUE, FIRST_KEY, KEY, AFTER_VALUE } state = VALUE;
    Role next_role = DOCUMENT;  // of the root, when it is an object
    bool skip_embedding = false;
    for (;;) {
      if (state == AFTER_VALUE && open_.empty()) return simdjson::SUCCESS;
      // Whitespace before the root value is not skipped, so it reaches the switch and is refused.
      // After the root value the return above comes first, which leaves i_ directly past it.
      if (state != VALUE || !open_.empty()) skip_space();
      if (state == AFTER_VALUE) {
        if (i_ >= s_.size()) return simdjson::INCOMPLETE_ARRAY_OR_OBJECT;
        const char c = s_[i_++];
        Level& top = open_.back();
        if (c == ',') {
          // A comma leads to KEY or VALUE, not to the FIRST_ states, and only those accept a
          // closing bracket at once. That is what refuses {"a":1,} and [1,].
          state = top.close == '}' ? KEY : VALUE;
        } else if (c == top.close) {
          close_level();
        } else {
          return simdjson::TAPE_ERROR;
        }
        continue;
      }
      if (i_ >= s_.size()) return open_.empty() ? simdjson::EMPTY : simdjson::INCOMPLETE_ARRAY_OR_OBJECT;
      const char c = s_[i_];
      if (state == FIRST_KEY || state == KEY) {
        if (state == FIRST_KEY && c == '}') {
          ++i_;
          close_level();
          state = AFTER_VALUE;
          continue;
        }
        if (c != '"') return simdjson::TAPE_ERROR;
        const size_t key_start = i_ + 1;
        // string() only ever sets this flag, so it is cleared here to tell whether this key holds
        // an escape.
        escaped_ = false;
        if (auto e = string()) return e;
        const std::string_view key = s_.substr(key_start, i_ - 1 - key_start);
        Level& top = open_.back();
        next_role = OTHER;
        if (top.role != OTHER) {
          keys_.push_back(key);
          std::string_view name = key;
          if (escaped_) {
            // The result needs no test, because string() has already accepted every escape in the
            // key. name then views name_, which the next escaped key overwrites.
            decode_json_string(key, name_);
            name = name_;
            note_spelling(top.role, name, key);
          }
          // The flag is set whatever the value turns out to be: after "metadata":1, a later
          // "metadata":{} is an ordinary object whose names are not collected.
          if (top.role == DOCUMENT && !top.metadata_seen && name == "metadata") {
            top.metadata_seen = true;
            next_role = METADATA;
          } else if (top.role == METADATA && !top.embedding_seen && name == "embedding") {
            top.embedding_seen = true;
            skip_embedding = true;
          }
        }
        skip_space();
        if (i_ >= s_.size() || s_[i_] != ':')
          return i_ >= s_.size() ? simdjson::INCOMPLETE_ARRAY_OR_OBJECT : simdjson::TAPE_ERROR;
        ++i_;
        state = VALUE;
        continue;
      }
      if (state == FIRST_VALUE && c == ']') {
        ++i_;
        close_level();
        state = AFTER_VALUE;
        continue;
      }
      state = AFTER_VALUE;
      // The role is handed over once and reset at once, so elements of an array and members of
      // other objects do not inherit it.
      const Role role = next_role;
      next_role = OTHER;
      // An embedding that is no array, or that has a string, bracket or brace before its first
      // ']', is still at i_ here and gets the ordinary checks below.
      if (skip_embedding) {
        skip_embedding = false;
        if (c == '[' && skip_flat_array()) continue;
      }
      switch (c) {
      case '{':
        ++i_;
        open_.push_back(Level{'}', role, false, false, keys_.size()});
        state = FIRST_KEY;
        break;
      case '[':
        ++i_;
        open_.push_back(Level{']', OTHER, false, false, keys_.size()});
        state = FIRST_VALUE;
        break;
      case '"':
        if (auto e = string()) return e;
        break;
      case 't':
        if (!literal("true")) return simdjson::T_ATOM_ERROR;
        break;
      case 'f':
        if (!literal("false")) return simdjson::F_ATOM_ERROR;
        break;
      case 'n':
        if (!literal("null")) return simdjson::N_ATOM_ERROR;
        break;
      default: {
        if (c != '-' && !is_digit(c)) return simdjson::TAPE_ERROR;
        // Gathers all bytes that can occur in a number, in any order, and lets check_number judge
        // them together: "1-2" is cut out whole and refused there.
        const size_t start = i_;
        while (i_ < s_.size() &&
               (is_digit(s_[i_]) || s_[i_] == '-' || s_[i_] == '+' || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
          ++i_;
        if (auto e = check_number(s_.substr(start, i_ - start))) return e;
      }
      }
    }
  }

  // At '[': passes over an array of numbers, which ingestion reads one by
  // one, in one search for its end. False, nothing consumed, when anything but
  // numbers could stand before the first ']'.
  bool skip_flat_array() {
    const size_t close = next_array_special(s_, i_ + 1);
    if (close >= s_.size() || s_[close] != ']') return false;
    i_ = close + 1;
    return true;
  }

  // A name the store reads, written with escapes: the parser finds it only
  // by those bytes. A repeated name is refused, so the first one is the one.
  void note_spelling(Role role, std::string_view name, std::string_view key) {
    MemberSpellings& s = spellings_;
    const std::pair<std::string_view, std::string_view*> read[] = {
        {"id", &s.id}, {"text", &s.text}, {"content", &s.content}, {"metadata", &s.metadata}};
    if (role == METADATA) {
      if (name == "embedding" && s.embedding == "embedding") s.embedding = key;
      return;
    }
    for (const auto& [plain, spelled] : read) {
      if (name == plain) {
        // An escaped spelling contains a backslash and so differs from the plain name; once one is
        // stored, this test keeps later ones from replacing it.
        if (*spelled == plain) *spelled = key;
        return;
      }
    }
  }

  void close_level() {
    // A copy, since pop_back would leave a reference dangling. The metadata object closes before
    // the document does, and cutting keys_ back to its start leaves the document's own names in
    // one unbroken run.
    const Level top = open_.back();
    open_.pop_back();
    if (top.role == OTHER) return;
    if (repeated_.empty()) find_repeat(top.keys_begin, top.role == METADATA);
    keys_.resize(top.keys_begin);
  }

  void find_repeat(size_t begin, bool in_metadata) {
    const size_t n = keys_.size() - begin;
    if (n < 2) return;
    std::vector<std::string> escaped;  // unescaped names, for the few keys with escapes
    std::vector<std::string_view> names(keys_.begin() + static_cast<ptrdiff_t>(begin), keys_.end());
    for (size_t k = 0; k < n; ++k) {
      if (names[k].find('\\') != std::string_view::npos) {
        std::string name;
        decode_json_string(names[k], name);
        escaped.push_back(std::move(name));
      }
    }
    // A second pass, because the views may only be taken once escaped has stopped growing: a
    // reallocation moves the strings, and short ones hold their bytes inside themselves.
    for (size_t k = 0, e = 0; k < n && !escaped.empty(); ++k) {
      if (names[k].find('\\') != std::string_view::npos) names[k] = escaped[e++];
    }
    size_t second = n;
    // Up to 32 names take at most 496 comparisons and no further allocation; beyond that, sorting
    // avoids quadratic time on large objects.
    if (n <= 32) {
      for (size_t k = 1; k < n && second == n; ++k) {
        for (size_t j = 0; j < k; ++j) {
          if (names[j] == names[k]) {
            second = k;
            break;
          }
        }
      }
    } else {
      std::vector<uint32_t> order(n);
      for (size_t k = 0; k < n; ++k) order[k] = static_cast<uint32_t>(k);
      // Stability keeps equal names in document order, so the later of two neighbours is a true
      // repeat. For a name at 5, 20 and 40 the pairs give 20 and 40, and the minimum is the second
      // occurrence.
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
      for (size_t k = 1; k < n; ++k) {
        if (names[order[k]] == names[order[k - 1]]) second = std::min<size_t>(second, order[k]);
      }
    }
    if (second == n) return;
    // Taken from keys_, not names: this keeps the spelling of the text, and a view into escaped
    // would dangle after the return.
    repeated_ = keys_[begin + second];
    repeated_in_metadata_ = in_metadata;
  }

  void skip_space() {
    while (i_ < s_.size() && is_json_space(s_[i_])) ++i_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // At the opening quote; ends past the closing one. No raw control bytes,
  // only the escapes JSON defines (the parser checks UTF-8).
  error_code string() {
    ++i_;
    while (i_ < s_.size()) {
      i_ = next_string_special(s_, i_);
      if (i_ >= s_.size()) break;
      const unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return simdjson::SUCCESS;
      if (c < 0x20) return simdjson::UNESCAPED_CHARS;
      if (c != '\\') continue;
      escaped_ = true;
      if (i_ >= s_.size()) break;
      switch (s_[i_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      case 'u':
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= s_.size() || !is_hex(s_[i_])) return simdjson::STRING_ERROR;
        }
        break;
      default: return simdjson::STRING_ERROR;
      }
    }
    return simdjson::UNCLOSED_STRING;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<Level> open_;             // innermost last
  std::vector<std::string_view> keys_;  // of the open document and metadata objects
  std::string_view repeated_;
  bool repeated_in_metadata_ = false;
  bool escaped_ = false;  // the last string held an escape
  std::string name_;      // the last escaped name, unescaped
  MemberSpellings spellings_;
};

// Past the string whose opening quote is at text[i]; npos when it is not closed.
size_t string_end(std::string_view text, size_t i) {
  // The byte after a backslash is stepped over, so an escaped quote does not close the string: for
  // "a\"b" from 0 the result is 6.
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool decode_json_string(std::string_view escaped, std::string& out) {
  out.clear();
  // Decoding never lengthens the text: a six-byte escape gives at most three bytes, and a
  // twelve-byte pair gives four.
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= escaped.size()) return false;
    switch (escaped[i]) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': {
      uint32_t cp;
      if (!read_hex4(escaped, i + 1, cp)) return false;
      // Leaves i on the last hex digit, as the loop's own step moves past it.
      i += 4;
      uint32_t low;
      // A pair is one character; a surrogate without its partner stays itself,
      // as in a JavaScript string.
      if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < escaped.size() && escaped[i + 1] == '\\' && escaped[i + 2] == 'u' &&
          read_hex4(escaped, i + 3, low) && low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
      append_code_point(out, cp);
      break;
    }
    default: return false;
    }
  }
  return true;
}

bool is_wtf8(std::string_view s) {
  // Plain UTF-8 is settled here; the loop below runs only for text with surrogates or malformed
  // bytes.
  if (simdjson::validate_utf8(s.data(), s.size())) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  bool after_high = false;
  for (size_t i = 0; i < s.size();) {
    const unsigned char lead = p[i];
    size_t length = 1;
    uint32_t cp = lead, least = 0;
    if (lead >= 0x80) {
      if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, least = 0x80;
      } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, least = 0x800;
      } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, least = 0x10000;
      } else {
        return false;
      }
      if (s.size() - i < length) return false;
      for (size_t k = 1; k < length; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      // least refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
      // reach.
      if (cp < least || cp > 0x10FFFF) return false;
    }
    const bool low = cp >= 0xDC00 && cp < 0xE000;
    // A high surrogate directly followed by a low one has to be written as one four-byte
    // character. Anything between them resets after_high.
    if (low && after_high) return false;
    after_high = cp >= 0xD800 && cp < 0xDC00;
    i += length;
  }
  return true;
}

JsonCheck check_json_value(std::string_view text, size_t start) { return Checker(text).run(start); }

bool skip_json_value(std::string_view text, size_t start, size_t& end) {
  if (start >= text.size()) return false;
  const char first = text[start];
  if (first == '"') {
    end = string_end(text, start);
    return end != std::string_view::npos;
  }
  if (first != '{' && first != '[') {
    // A bare word runs to the next whitespace or structural byte, so "tru" passes as a value.
    // strchr also matches its terminator, so a zero byte ends the run too.
    size_t i = start;
    while (i < text.size() && !is_json_space(text[i]) && std::strchr(",:[]{}\"", text[i]) == nullptr) ++i;
    end = i;
    return i > start;
  }
  // Holds the closing bracket expected for each open one, innermost last. It is not empty when
  // back() is called, since the first byte opens a bracket and emptying it returns.
  std::string open;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const size_t next = string_end(text, i);
      if (next == std::string_view::npos) return false;
      i = next - 1;
    } else if (c == '{' || c == '[') {
      open.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (open.back() != c) return false;
      open.pop_back();
      if (open.empty()) {
        end = i + 1;
        return true;
      }
    }
  }
  return false;
}

}  // namespace hybridstore
