#pragma once

#include <string>

#include <gtest/gtest.h>

#include "simdjson.h"
#include "vector_store.h"

// Parses json as one document and adds it, as addDocument does.
inline ErrorCode add_json(VectorStore& store, const std::string& json) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return to_error_code(e);
  return store.add_document(doc);
}

inline std::string doc_json(const std::string& id, const std::string& text, const std::string& embedding) {
  return "{\"id\":\"" + id + "\",\"text\":\"" + text + "\",\"metadata\":{\"embedding\":[" + embedding + "]}}";
}

// Runs f and returns what it wrote to the standard error stream.
template <class F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}
