// Snapshots: a finalized store in one file, read back into a store that
// answers every search as the saved one did.
//
// Layout, little-endian: a 128-byte header (magic "HYBSNAP1", format version,
// the file's length, dimension, capacity, counts, BM25 parameters, its own
// CRC-32C; the last journal record it holds at byte 112), a table of sections (kind, offset, length,
// CRC-32C) with its own CRC, then the sections, each at a 64-byte boundary:
// embeddings (rows of floats), document lengths (id, text, metadata: three
// u32 each), document bytes (id NUL text NUL metadata NUL each), token counts
// (u32 each), terms (u32 length, u32 postings, bytes each) and postings
// (u32 slot, u32 term frequency, term after term), embedding spans (four u32
// each) and the analyzer (empty for the default rules): eight sections, format 2.
// Format 3 (a u32 of flags at byte 108, 1: no embedding text kept) adds five:
// the int8 codes (stride bytes a row) and their bounds (every row's scale,
// then every error, then every norm, as floats), empty without the int8
// scan; the rows' original values as their scale factors (a double each),
// recovery codes (two bits a value) and the rows kept whole (u32 slot and
// the values each), empty where the text is kept. A store with neither is
// written in format 2. A section's CRC is that of
// the CRCs of its 4 MiB blocks, so that blocks are read and checked on
// several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/vector_store.h"

namespace hybridstore {

// What went wrong, with the file's name: the message is the user's.
class SnapshotError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

constexpr uint32_t SNAPSHOT_FORMAT = 3;  // the newest; format 2 is read too

// Writes the store to path: to a new file beside it, flushed to the disk,
// then renamed over it, so that path never holds a partial snapshot. The
// store must be finalized and hold no removed documents (compact first); it
// is only read, so searches may run meanwhile.
// journal_sequence: the last journal record the store holds, read back by open_snapshot.
void save_snapshot(const VectorStore& store, const std::string& path, uint64_t journal_sequence = 0);

// What a snapshot of a store holds, taken at one instant on the store's
// changing thread (cheap: the store's scalars, which slots are stored, and,
// without embedding text, what recovers the rows), so that the file can be
// written on another thread while later changes go on, as long as they leave
// slots below `slots` as they are: they may add slots after them and remove
// documents, while the store's slots are frozen (VectorStore::freeze_slots).
// Removed documents are left out, the rest renumbered as a compaction would.
struct SnapshotView {
  size_t slots = 0;              // the slots that existed
  size_t documents = 0;          // those stored
  std::vector<uint64_t> stored;  // bit s: slot s is stored
  size_t total_tokens = 0;
  Bm25Parameters bm25;
  std::vector<double> factors;          // without embedding text: per document written
  std::vector<uint8_t> original_codes;  // likewise
  std::vector<char> whole;              // the rows kept whole, as written
  std::shared_ptr<const void> bytes;    // keeps the documents' bytes
};
SnapshotView snapshot_view(const VectorStore& store);
// save_snapshot of the store as the view saw it; the store must be finalized.
void save_snapshot_view(const VectorStore& store, const SnapshotView& view, const std::string& path,
                        uint64_t journal_sequence);

// How a snapshot is opened.
struct SnapshotOpening {
  // The file mapped read-only and shared, its rows, int8 codes and document
  // bytes read where they lie: the open reads only what lies outside them,
  // and checks every offset, length, count and id that a search or a result
  // follows into them. The file must then never be truncated or written in
  // place (a reader of a vanished page would fault); saves replace it by
  // rename, which a mapping outlives.
  bool map = false;
  // With map: every section's checksum and every row and document checked as
  // the copying open checks them, which reads the whole file.
  bool verify = false;
};

// A finalized store read from a snapshot. capacity 0 takes the saved one;
// threads 0 means every hardware thread. By default the file is read, never
// mapped, so that another process changing it cannot fault this one: any
// change is caught by the checksums.
std::unique_ptr<VectorStore> open_snapshot(const std::string& path, size_t capacity = 0, unsigned threads = 0,
                                           VectorScan scan = VectorScan::FLOAT32, uint64_t* journal_sequence = nullptr,
                                           const SnapshotOpening& how = {});

}  // namespace hybridstore
