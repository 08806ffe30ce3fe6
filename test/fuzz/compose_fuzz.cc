// addDocument's composed JSON text: whatever id and text JavaScript passes
// (valid UTF-8, as V8 converts strings, or for an id WTF-8, which keeps lone
// surrogates), the document parses and keeps them byte for byte; embedding
// values come back as exactly the floats given.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "simdjson.h"
#include "store/vector_store.h"
#include "json/document_json.h"
#include "json/ingestion.h"
#include "json/json_check.h"

using namespace hybridstore;

namespace {

// Input layout: one byte n (embedding values, n % 8), n floats, then id and
// text separated by the first 0xFF byte.
struct Parts {
  std::vector<float> embedding;
  std::string id, text;
};

bool split(const uint8_t* data, size_t size, Parts& parts) {
  if (size < 1) return false;
  const size_t n = data[0] % 8;
  if (size < 1 + n * sizeof(float)) return false;
  parts.embedding.resize(n);
  if (n != 0) std::memcpy(parts.embedding.data(), data + 1, n * sizeof(float));
  const char* rest = reinterpret_cast<const char*>(data + 1 + n * sizeof(float));
  const size_t rest_size = size - 1 - n * sizeof(float);
  const void* sep = std::memchr(rest, 0xFF, rest_size);
  const size_t id_size = sep ? static_cast<size_t>(static_cast<const char*>(sep) - rest) : rest_size;
  parts.id.assign(rest, id_size);
  if (sep) parts.text.assign(rest + id_size + 1, rest_size - id_size - 1);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Parts parts;
  if (!split(data, size, parts)) return 0;
  const std::string json = compose_document_json(parts.id, parts.text, parts.embedding, "\"source\":\"fuzz\"");

  static std::unique_ptr<VectorStore> stores[8];
  std::unique_ptr<VectorStore>& store = stores[parts.embedding.size()];
  if (!store || store->size() >= 100000) store = std::make_unique<VectorStore>(parts.embedding.size());

  const bool valid_utf8 = is_wtf8(parts.id) && simdjson::validate_utf8(parts.text.data(), parts.text.size());
  bool finite = true;
  for (float v : parts.embedding) finite &= std::isfinite(v);

  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc)) {
    if (valid_utf8) __builtin_trap();  // only bad UTF-8 may stop the parser this early
    return 0;
  }
  const size_t before = store->size();
  const ErrorCode code = store->add_document(doc);
  if (!valid_utf8 || !finite) return 0;  // refused or not, only memory safety counts here

  if (code != SUCCESS || store->size() != before + 1) {
    std::fprintf(stderr, "composed document refused: %s\n%s\n", error_message(code), json.c_str());
    __builtin_trap();
  }
  const DocumentEntry& e = store->get_entry(before);
  if (e.id != parts.id || e.text != parts.text) __builtin_trap();
  for (size_t i = 0; i < parts.embedding.size(); ++i) {
    if (std::memcmp(&e.embedding[i], &parts.embedding[i], sizeof(float)) != 0) __builtin_trap();
  }
  return 0;
}
