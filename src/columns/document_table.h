// Per slot, where a document's id, text and metadata JSON lie in the arena:
// one column of addresses, three of lengths and one of embedding spans, in chunks mapped as the store
// grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "columns/chunk_list.h"
#include "columns/embedding_text.h"

namespace hybridstore {

// The three strings of one stored document. Each is followed by a NUL byte in
// the arena, which the view does not include.
struct DocumentStrings {
  std::string_view id;
  std::string_view text;
  std::string_view metadata_json;
};

class DocumentTable {
public:
  static constexpr unsigned CHUNK_SHIFT = 14;
  static constexpr size_t CHUNK_SLOTS = size_t{1} << CHUNK_SHIFT;

  explicit DocumentTable(size_t capacity);

  // Maps the chunk that holds slot; false when no memory is left.
  bool ensure(size_t slot);
  // Records slot's strings, laid out in bytes as id NUL text NUL metadata NUL.
  // Each length must fit 32 bits (arena blocks are far smaller).
  void set(size_t slot, const char* bytes, size_t id_length, size_t text_length, size_t metadata_length);
  // Slot's strings; the slot must have been set.
  DocumentStrings get(size_t slot) const;
  // Where the embedding lies in slot's metadata as stored.
  void set_span(size_t slot, const EmbeddingSpan& span);
  EmbeddingSpan span(size_t slot) const;

  // Unmaps the chunks that only slots from `slots` on use.
  void release_from(size_t slots) {
    const size_t chunks = (slots + CHUNK_SLOTS - 1) / CHUNK_SLOTS;
    chunks_.release_from(chunks, sizeof(Chunk));
  }

  // The memory that slots [0, slots) take: the pages of the columns they
  // wrote, not the whole chunks mapped.
  size_t resident_bytes(size_t slots) const;

private:
  struct Chunk {
    const char* bytes[CHUNK_SLOTS];
    uint32_t id_length[CHUNK_SLOTS];
    uint32_t text_length[CHUNK_SLOTS];
    uint32_t metadata_length[CHUNK_SLOTS];
    EmbeddingSpan span[CHUNK_SLOTS];
  };
  Chunk* chunk_of(size_t slot) const { return static_cast<Chunk*>(chunks_.get(slot >> CHUNK_SHIFT)); }

  ChunkList chunks_;
};

}  // namespace hybridstore
