// What the C++ tests share: adding a document from its JSON, capturing the error stream, and temporary directories.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "simdjson.h"
#include "store/vector_store.h"

using namespace hybridstore;

// Parses json as one document and adds it, as addDocument does.
inline ErrorCode add_json(VectorStore& store, const std::string& json) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return to_error_code(e);
  return store.add_document(doc);
}

// A document checked and copied for upsert, as the binding prepares one from JSON.
inline PreparedDocument prepare(VectorStore& store, const std::string& json) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object object;
  PreparedDocument out;
  EXPECT_FALSE(parser.iterate(padded).get(doc));
  EXPECT_FALSE(doc.get_object().get(object));
  EXPECT_EQ(store.prepare_document(object, out), SUCCESS);
  return out;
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

// A fresh directory in the temporary folder, removed with everything in it. Others may read
// it, for the tests that drop to an unprivileged user; entries a test locked
// are opened again before removal.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    namespace fs = std::filesystem;
    std::string pattern = (std::filesystem::temp_directory_path() / "hybridstore-test-XXXXXX").string();
    path = mkdtemp(pattern.data());
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;
      if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path, ec);
  }
  std::string file(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
    return (path / name).string();
  }
};
