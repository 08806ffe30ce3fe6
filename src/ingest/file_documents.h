// The documents of one file's bytes, as a load reads them: an array of
// document objects, one document object, or JSON Lines (one per line).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "simdjson.h"
#include "store/vector_store.h"

namespace hybridstore {

// Whether a directory entry's name is one a load reads: *.json, *.jsonl or
// *.ndjson, compared byte for byte.
bool is_document_file(std::string_view file_name);

// Adds every document of data[0, length), followed by SIMDJSON_PADDING
// readable bytes, to store, leaving their keyword-index updates in batch.
// The format comes from the path's extension. Every refusal, and every part
// of the file that adds nothing, is written as a line naming path; with
// hints, some refusals are followed by hint lines.
void add_file_documents(VectorStore* store, simdjson::ondemand::parser& parser, IndexBatch& batch,
                        const std::string& path, const char* data, size_t length, bool hints);

}  // namespace hybridstore
