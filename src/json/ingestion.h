// Reading one JSON document into its parts, and composing the document that
// addDocument parses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_code.h"
#include "simdjson.h"
#include "json/json_check.h"

namespace hybridstore {

// What a valid document carries. The views point into the parser's buffer, so
// they live only as long as the document being read.
struct DocumentParts {
  std::string_view id;
  std::string_view text;
  std::string_view metadata_json;
  std::string_view embedding_json;  // the embedding's array text, within metadata_json
};

// Validates one document object against the schema and reads its parts; the
// embedding goes to `embedding` (cleared first). The text is the document's
// "text", else its "content"; members are found as `names` spells them (see
// check_json_value). The id is read as WTF-8: an escaped surrogate without
// its partner keeps its code point, so that it is the id JSON.parse reads.
// Field problems are also written as one line to the standard error stream.
// Members not read are not checked here: see refuse_unchecked.
ErrorCode read_document(simdjson::ondemand::object& document, size_t dimension, std::vector<float>& embedding,
                        DocumentParts& out, const MemberSpellings& names = MemberSpellings());

// The code that refuses a document whose text check_json_value found at
// fault, or SUCCESS. A repeated member name, which the parts and the stored
// metadata would read two ways, is also written as a line naming it.
ErrorCode refuse_unchecked(const JsonCheck& check);

}  // namespace hybridstore
