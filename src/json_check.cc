/*
 * Checks that a metadata text is exactly one JSON value, with whitespace allowed on both sides,
 * and returns the first fault as a simdjson code. check_metadata_json runs a fresh Checker, whose
 * loop holds the place in the grammar as a state and the open brackets in open_, so nesting costs
 * heap memory and not call depth. string() and literal() advance the shared position i_, while a
 * number is cut out first and judged by check_number. The value of the root object's first
 * "embedding" member is passed over and not checked.
 */
#include "json_check.h"

#include <string>

namespace hybridstore {

namespace {

using simdjson::error_code;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
error_code check_number(std::string_view t) {
  // The slice must be used up by the parts in order: "1.5e" fails for want of a digit after the
  // 'e', and "1-2" because i stops at 1 of 3.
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

class Checker {
public:
  explicit Checker(std::string_view text) : s_(text) {}

  error_code run() {
    enum State { VALUE, FIRST_VALUE, FIRST_KEY, KEY, AFTER_VALUE } state = VALUE;
    bool skip_value = false, embedding_seen = false;
    for (;;) {
      skip_space();
      if (state == AFTER_VALUE) {
        // Whitespace has just been skipped, so {} followed by blanks succeeds, while {} x stops
        // short of the end and is TRAILING_CONTENT.
        if (open_.empty()) return i_ == s_.size() ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
        if (i_ >= s_.size()) return simdjson::INCOMPLETE_ARRAY_OR_OBJECT;
        const char c = s_[i_++];
        if (c == ',') {
          // KEY, unlike FIRST_KEY, does not accept '}', so a trailing comma in an object is
          // refused; in an array, VALUE does the same for ']'.
          state = open_.back() == '{' ? KEY : VALUE;
        } else if (c == (open_.back() == '{' ? '}' : ']')) {
          open_.pop_back();
        } else {
          return simdjson::TAPE_ERROR;
        }
        continue;
      }
      // Also reached with no bracket open: an empty or blank text gets this code as well.
      if (i_ >= s_.size()) return simdjson::INCOMPLETE_ARRAY_OR_OBJECT;
      const char c = s_[i_];
      if (state == FIRST_KEY || state == KEY) {
        if (state == FIRST_KEY && c == '}') {
          ++i_;
          open_.pop_back();
          state = AFTER_VALUE;
          continue;
        }
        if (c != '"') return simdjson::TAPE_ERROR;
        const size_t start = i_ + 1;
        if (auto e = string()) return e;
        const std::string_view key = s_.substr(start, i_ - 1 - start);
        // In a key state one open bracket means the root object, so a nested "embedding" is
        // checked in full. The raw bytes are compared, so a name spelled with escapes is checked
        // too, as is a second "embedding".
        if (open_.size() == 1 && !embedding_seen && key == "embedding") skip_value = embedding_seen = true;
        skip_space();
        if (i_ >= s_.size() || s_[i_] != ':') return simdjson::TAPE_ERROR;
        ++i_;
        state = VALUE;
        continue;
      }
      if (state == FIRST_VALUE && c == ']') {
        ++i_;
        open_.pop_back();
        state = AFTER_VALUE;
        continue;
      }
      state = AFTER_VALUE;
      if (skip_value) {
        // Read element by element as numbers already: a flat array.
        skip_value = false;
        // The first ']' is taken as the end, which is right only for an array without nested
        // arrays or strings. For [0.5,1] i_ moves 7 bytes on, and the loop then expects a comma or
        // a closing brace.
        const size_t end = s_.find(']', i_);
        if (c != '[' || end == std::string_view::npos) return simdjson::TAPE_ERROR;
        i_ = end + 1;
        continue;
      }
      switch (c) {
      case '{':
        ++i_;
        open_.push_back('{');
        state = FIRST_KEY;
        break;
      case '[':
        ++i_;
        open_.push_back('[');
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
        const size_t start = i_;
        // Collects every byte a number may contain without regard to order; check_number then
        // decides on the whole run.
        while (i_ < s_.size() &&
               (is_digit(s_[i_]) || s_[i_] == '-' || s_[i_] == '+' || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
          ++i_;
        if (auto e = check_number(s_.substr(start, i_ - start))) return e;
      }
      }
    }
  }

private:
  void skip_space() {
    while (i_ < s_.size() && is_json_space(s_[i_])) ++i_;
  }

  bool literal(std::string_view word) {
    // Near the end substr returns fewer bytes, so a cut-off "tru" compares unequal without a read
    // past the text.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // At the opening quote; ends past the closing one. No raw control bytes,
  // only the escapes JSON defines (UTF-8 is checked for the whole input).
  error_code string() {
    ++i_;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return simdjson::SUCCESS;
      if (c < 0x20) return simdjson::UNESCAPED_CHARS;
      if (c != '\\') continue;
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
        // The size is tested before each digit, so a text that ends inside the escape gives
        // STRING_ERROR.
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
  std::string open_;  // the open brackets, innermost last
};

}  // namespace

error_code check_metadata_json(std::string_view metadata_json) { return Checker(metadata_json).run(); }

}  // namespace hybridstore
