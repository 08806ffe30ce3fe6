// The documents of one file's bytes, as a load reads them: an array of
// document objects, one document object, or JSON Lines (one per line).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "simdjson.h"
#include "store/vector_store.h"

namespace hybridstore {

// Whether a directory entry's name is one a load reads: *.json, *.jsonl or
// *.ndjson, compared byte for byte.
bool is_document_file(std::string_view file_name);
// Whether a file of that name holds JSON Lines.
bool is_lines_file(std::string_view file_name);

// A file's documents as read, waiting for their slots, each with its place in
// the file, which every line about it names.
struct FileStage {
  // Staged documents past which the reader offers them to flush.
  static constexpr size_t FLUSH_DOCUMENTS = 4096;
  enum class Shape { One, Array, Lines };
  Shape shape = Shape::One;
  StagedDocuments documents;
  std::vector<size_t> places;  // per document: its element index, or its line number
  // Called as documents pile up; it may store them and clear the stage, so
  // that a large file need not hold all of its documents aside.
  std::function<void(FileStage&)> flush;
  size_t memory_bytes() const { return documents.memory_bytes() + places.capacity() * sizeof(size_t); }
  void clear() {
    documents.clear();
    places.clear();
  }
};

// Reads every document of data[0, length), followed by SIMDJSON_PADDING
// readable bytes, into stage. The format comes from the path's extension.
// Every refusal, and every part of the file that adds nothing, is written as
// one line naming path (and the place in the file).
void read_file_documents(VectorStore* store, simdjson::ondemand::parser& parser, IndexBatch& batch,
                         const std::string& path, const char* data, size_t length, FileStage& stage);

// JSON Lines read a piece at a time: the lines of data[0, length), which
// ends at the end of a line, numbered from first_line (1 for the start of the
// file, where a byte-order mark may stand). Returns the next line's number.
size_t read_document_lines(VectorStore* store, simdjson::ondemand::parser& parser, IndexBatch& batch,
                           const std::string& path, const char* data, size_t length, size_t first_line,
                           FileStage& stage);

// Stores the first `stored` staged documents at the slots from first on, as
// claim_slots gave them, and names each of the others in a line with the
// reason short_by; then empties the stage.
void store_file_stage(VectorStore* store, const std::string& path, FileStage& stage, size_t first, size_t stored,
                      ErrorCode short_by, IndexBatch& batch);

}  // namespace hybridstore
