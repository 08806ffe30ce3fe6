// Arbitrary bytes as the content of one JSON file, through the loaders' path:
// padded copy, array, single document or JSON Lines, add_document into a
// small store.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ingest/loader.h"
#include "simdjson.h"
#include "store/vector_store.h"

using namespace hybridstore;

namespace {
constexpr size_t DIMENSION = 3;
// A store is costly to make; start a new one only when this one fills up.
constexpr size_t DOCUMENTS_PER_STORE = 100000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<VectorStore> store;
  static simdjson::ondemand::parser parser(1 << 20);
  if (!store || store->size() >= DOCUMENTS_PER_STORE) store = std::make_unique<VectorStore>(DIMENSION);
  const size_t before = store->size();
  // Odd lengths are read as JSON Lines, even ones as an array or one document.
  const char* name = size % 2 != 0 ? "input.jsonl" : "input.json";
  VectorStoreLoader::addFileContent(store.get(), parser, name, reinterpret_cast<const char*>(data), size);
  // Every stored document must be whole and readable.
  for (size_t i = before; i < store->size(); ++i) {
    const DocumentEntry& e = store->get_entry(i);
    if (e.embedding == nullptr || e.id.data() == nullptr || e.text.data() == nullptr) __builtin_trap();
    volatile float sum = 0;
    for (size_t d = 0; d < DIMENSION; ++d) sum = sum + e.embedding[d];
    if (e.id.data()[e.id.size()] != '\0' || e.text.data()[e.text.size()] != '\0') __builtin_trap();
  }
  return 0;
}
