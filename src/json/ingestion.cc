#include "json/ingestion.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/error_lines.h"
#include "json/json_check.h"

namespace hybridstore {

namespace {

void report(const char* line) { error_line(line); }

// Reserving beyond this for a claimed dimension is pointless: a row that large
// cannot be stored anyway, and the values are counted as they come.
constexpr size_t MAX_EMBEDDING_RESERVE = (64u << 20) / sizeof(float);

}  // namespace

ErrorCode read_document(simdjson::ondemand::object& document, size_t dimension, std::vector<float>& embedding,
                        DocumentParts& out, const MemberSpellings& names) {
  using simdjson::NO_SUCH_FIELD;

  // Id.
  std::string_view id;
  {
    auto field = document.find_field_unordered(names.id);
    if (field.error() == NO_SUCH_FIELD) {
      report("Missing required field 'id'");
      return JSON_NO_SUCH_FIELD;
    }
    if (auto e = field.get_wobbly_string().get(id)) return to_error_code(e);
  }

  // Text: "text" when the document has it, else "content".
  std::string_view text;
  {
    auto field = document.find_field_unordered(names.text);
    if (field.error() == NO_SUCH_FIELD) field = document.find_field_unordered(names.content);
    if (field.error() == NO_SUCH_FIELD) {
      report("Missing required field 'text' or 'content'");
      return JSON_NO_SUCH_FIELD;
    }
    if (auto e = field.get_string().get(text)) return to_error_code(e);
  }

  // Metadata and its embedding.
  simdjson::ondemand::object metadata;
  {
    auto field = document.find_field_unordered(names.metadata);
    if (field.error() == NO_SUCH_FIELD) {
      report("Missing required field 'metadata'");
      return JSON_NO_SUCH_FIELD;
    }
    if (auto e = field.get_object().get(metadata)) return to_error_code(e);
  }

  embedding.clear();
  embedding.reserve(std::min(dimension, MAX_EMBEDDING_RESERVE));
  const char* array_begin = nullptr;
  {
    auto field = metadata.find_field_unordered(names.embedding);
    if (field.error() == NO_SUCH_FIELD) {
      report("Missing required field 'embedding' inside 'metadata'");
      return JSON_NO_SUCH_FIELD;
    }
    simdjson::ondemand::value value;
    if (auto e = std::move(field).get(value)) return to_error_code(e);
    array_begin = value.raw_json_token().data();
    simdjson::ondemand::array values;
    if (auto e = value.get_array().get(values)) return to_error_code(e);
    for (auto element : values) {
      double v;
      if (auto e = element.get_double().get(v)) return to_error_code(e);
      if (embedding.size() >= dimension) {
        error_linef("Too many embedding values: expected %zu, got at least %zu", dimension, embedding.size() + 1);
        return EMBEDDING_DIMENSION_MISMATCH;
      }
      // A value beyond the float range would be stored as an infinity and
      // turn into NaN when the row is scaled to unit length.
      const float f = static_cast<float>(v);
      if (!std::isfinite(f)) {
        error_linef("Embedding value %zu is outside the range of a 32-bit float", embedding.size());
        return JSON_NUMBER_OUT_OF_RANGE;
      }
      embedding.push_back(f);
    }
    if (embedding.size() < dimension) {
      error_linef("Embedding dimension mismatch: expected %zu, got %zu", dimension, embedding.size());
      return EMBEDDING_DIMENSION_MISMATCH;
    }
  }

  std::string_view metadata_json;
  if (auto e = metadata.raw_json().get(metadata_json)) return to_error_code(e);
  // The array holds numbers only, so its first ']' closes it.
  const size_t at = static_cast<size_t>(array_begin - metadata_json.data());
  const size_t close = metadata_json.find(']', at);
  if (at >= metadata_json.size() || close == std::string_view::npos) return JSON_TAPE_ERROR;
  out = DocumentParts{id, text, metadata_json, metadata_json.substr(at, close + 1 - at)};
  return SUCCESS;
}

ErrorCode refuse_unchecked(const JsonCheck& check) {
  if (check.error) return to_error_code(check.error);
  if (check.repeated.empty()) return SUCCESS;
  error_linef(check.repeated_in_metadata ? "Repeated member '%s' inside 'metadata'" : "Repeated member '%s'",
              check.repeated.c_str());
  return JSON_PARSING_ERROR;
}

}  // namespace hybridstore
