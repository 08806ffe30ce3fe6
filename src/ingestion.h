// Reading one JSON document into its parts, and composing the document that
// addDocument parses.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error_code.h"
#include "simdjson.h"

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
// embedding goes to `embedding` (cleared first). text_field is the store's
// choice between "text" (1) and "content" (2), 0 until a document decides it.
// Field problems are also written as one line to the standard error stream.
ErrorCode read_document(simdjson::ondemand::object& document, size_t dimension, std::atomic<int>& text_field,
                        std::vector<float>& embedding, DocumentParts& out);

}  // namespace hybridstore
