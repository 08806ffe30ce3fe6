#include "json_check.h"

#include <string_view>
#include <utility>

namespace hybridstore {

namespace {

using simdjson::error_code;
namespace od = simdjson::ondemand;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_json_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The inside of a string token, between its quotes: no raw control bytes, and
// only the escapes JSON defines. UTF-8 is checked for the whole input already.
error_code check_string_body(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return simdjson::UNESCAPED_CHARS;
    if (c != '\\') continue;
    if (++i >= s.size()) return simdjson::STRING_ERROR;
    switch (s[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        for (int k = 1; k <= 4; ++k) {
          if (i + k >= s.size() || !is_hex(s[i + k])) return simdjson::STRING_ERROR;
        }
        i += 4;
        break;
      default:
        return simdjson::STRING_ERROR;
    }
  }
  return simdjson::SUCCESS;
}

error_code check_string_token(std::string_view token) {
  token = trim_right(token);
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return simdjson::STRING_ERROR;
  return check_string_body(token.substr(1, token.size() - 2));
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
error_code check_number_token(std::string_view t) {
  t = trim_right(t);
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

error_code check_value(od::value value);

error_code check_object_members(od::object& object, bool skip_first_embedding) {
  bool skipped = !skip_first_embedding;
  for (auto member : object) {
    od::field field;
    if (auto e = std::move(member).get(field)) return e;
    const std::string_view key = field.escaped_key();
    if (auto e = check_string_body(key)) return e;
    if (!skipped && key == "embedding") {
      skipped = true;
      continue;  // the iteration skips it
    }
    if (auto e = check_value(field.value())) return e;
  }
  return simdjson::SUCCESS;
}

error_code check_value(od::value value) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (auto e = value.get_object().get(object)) return e;
      return check_object_members(object, false);
    }
    case od::json_type::array: {
      od::array array;
      if (auto e = value.get_array().get(array)) return e;
      for (auto element : array) {
        od::value v;
        if (auto e = element.get(v)) return e;
        if (auto e = check_value(v)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string:
      return check_string_token(value.raw_json_token());
    case od::json_type::number:
      return check_number_token(value.raw_json_token());
    case od::json_type::boolean: {
      const std::string_view t = trim_right(value.raw_json_token());
      if (t == "true") return simdjson::SUCCESS;
      if (t == "false") return simdjson::SUCCESS;
      return t.front() == 't' ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR;
    }
    case od::json_type::null:
      return trim_right(value.raw_json_token()) == "null" ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
  }
  return simdjson::TAPE_ERROR;
}

}  // namespace

error_code check_metadata(od::object& metadata) {
  bool rewound;
  if (auto e = metadata.reset().get(rewound)) return e;
  const error_code e = check_object_members(metadata, true);
  if (e) return e;
  return metadata.reset().error();
}

}  // namespace hybridstore
