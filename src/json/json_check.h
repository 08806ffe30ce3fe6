// Strict JSON checks for text that on-demand parsing would skip without
// looking inside: a skipped member is only counted through its brackets, so
// "tru", "01" or a trailing comma would pass unnoticed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "simdjson.h"

namespace hybridstore {

// How a document writes the names of the members a store reads, between
// their quotes: the plain names, except those written with escapes, which the
// parser matches by their raw bytes.
struct MemberSpellings {
  std::string_view id = "id";
  std::string_view text = "text";
  std::string_view content = "content";
  std::string_view metadata = "metadata";
  std::string_view embedding = "embedding";  // inside the metadata
};

struct JsonCheck {
  // The first fault; SUCCESS when the value is JSON throughout.
  simdjson::error_code error = simdjson::SUCCESS;
  // Just past the value, when error is SUCCESS.
  size_t end = 0;
  // A member name that the root object, or the object of its first
  // "metadata" member, holds twice (names compared unescaped), as written at
  // its second occurrence; empty when none repeats.
  std::string repeated;
  bool repeated_in_metadata = false;
  // The root object's members and its metadata's, as spelled in the text.
  MemberSpellings spellings;
};

// Checks the one JSON value that starts at text[start] (no whitespace before
// it) against the JSON grammar, without recursion (nesting is unlimited), and
// finds where it ends. What follows the value is not looked at. The numbers of
// the metadata's first "embedding" member are only skipped when they form a
// flat array: ingestion reads each of them as a number. Member names are
// compared unescaped, as JSON.parse reads them.
JsonCheck check_json_value(std::string_view text, size_t start);

// Finds the end of the value at text[start] from its strings and brackets
// alone, so that a value that is not valid JSON can be passed over. False when
// no value starts there or its brackets do not close in order.
bool skip_json_value(std::string_view text, size_t start, size_t& end);

// The contents of a JSON string (between its quotes) as a JavaScript string
// reads them, in UTF-8; a surrogate without its partner, which UTF-8 cannot
// hold, becomes the three bytes of its code point (WTF-8), as in filter keys
// and operands. False for an invalid escape.
bool decode_json_string(std::string_view escaped, std::string& out);

// Whether s is UTF-8 or the WTF-8 that decode_json_string writes: UTF-8 that
// may also hold surrogates, each alone (a pair is written as its character).
bool is_wtf8(std::string_view s);

inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace hybridstore
