/*
 * Maps a slot number to the three strings and the embedding span of one document, held as parallel
 * arrays inside fixed-size chunks. The high bits of a slot pick the chunk and the low bits the
 * entry in each array. Call ensure for a slot before set or set_span writes it, since neither
 * checks that its chunk is mapped. Only addresses and lengths are stored, so the bytes given to
 * set must outlive their use through get.
 */
#include "columns/document_table.h"

#include <cstddef>

namespace hybridstore {

DocumentTable::DocumentTable(size_t capacity) : chunks_(sizeof(Chunk), (capacity + CHUNK_SLOTS - 1) / CHUNK_SLOTS) {}

// Slot 20000 lies in chunk 1 at entry 3616, since 20000 - 16384 = 3616.
bool DocumentTable::ensure(size_t slot) { return chunks_.ensure(slot >> CHUNK_SHIFT) != nullptr; }

void DocumentTable::set(size_t slot, const char* bytes, size_t id_length, size_t text_length, size_t metadata_length) {
  Chunk* c = chunk_of(slot);
  const size_t i = slot & (CHUNK_SLOTS - 1);
  c->bytes[i] = bytes;
  c->id_length[i] = static_cast<uint32_t>(id_length);
  c->text_length[i] = static_cast<uint32_t>(text_length);
  c->metadata_length[i] = static_cast<uint32_t>(metadata_length);
}

void DocumentTable::set_span(size_t slot, const EmbeddingSpan& span) {
  chunk_of(slot)->span[slot & (CHUNK_SLOTS - 1)] = span;
}

EmbeddingSpan DocumentTable::span(size_t slot) const { return chunk_of(slot)->span[slot & (CHUNK_SLOTS - 1)]; }

size_t DocumentTable::resident_bytes(size_t slots) const {
  // The pages of each column its first n slots write.
  auto in_chunk = [this](size_t c, size_t n) {
    // When slots is a multiple of CHUNK_SLOTS, the chunk after the full ones holds nothing and is
    // not asked about.
    if (n == 0) return size_t{0};
    return chunks_.resident_bytes(c, offsetof(Chunk, bytes), offsetof(Chunk, bytes) + n * sizeof(const char*)) +
           chunks_.resident_bytes(c, offsetof(Chunk, id_length), offsetof(Chunk, id_length) + n * sizeof(uint32_t)) +
           chunks_.resident_bytes(c, offsetof(Chunk, text_length),
                                  offsetof(Chunk, text_length) + n * sizeof(uint32_t)) +
           chunks_.resident_bytes(c, offsetof(Chunk, metadata_length),
                                  offsetof(Chunk, metadata_length) + n * sizeof(uint32_t)) +
           chunks_.resident_bytes(c, offsetof(Chunk, span), offsetof(Chunk, span) + n * sizeof(EmbeddingSpan));
  };
  // Full chunks are taken to be alike, so chunk 0 is measured for them all: 40000 slots are two
  // full chunks and 7232 slots of a third.
  const size_t full = slots >> CHUNK_SHIFT;
  return full * in_chunk(0, CHUNK_SLOTS) + in_chunk(full, slots & (CHUNK_SLOTS - 1));
}

DocumentStrings DocumentTable::get(size_t slot) const {
  const Chunk* c = chunk_of(slot);
  const size_t i = slot & (CHUNK_SLOTS - 1);
  const char* id = c->bytes[i];
  const char* text = id + c->id_length[i] + 1;
  const char* metadata = text + c->text_length[i] + 1;
  return {std::string_view(id, c->id_length[i]), std::string_view(text, c->text_length[i]),
          std::string_view(metadata, c->metadata_length[i])};
}

}  // namespace hybridstore
