// Every document's embedding as one row of `dimension` floats, rows packed one
// after another in large 64-byte-aligned chunks that are mapped as the store
// grows. The vector scan reads a chunk as one contiguous matrix.
#pragma once

#include <cstddef>

#include "columns/chunk_list.h"

namespace hybridstore {

class EmbeddingMatrix {
public:
  EmbeddingMatrix(size_t dimension, size_t capacity);

  size_t dimension() const { return dimension_; }
  // Rows per chunk: a power of two.
  size_t chunk_rows() const { return chunk_rows_; }

  // Maps the chunk that holds row slot; false when no memory is left.
  bool ensure(size_t slot);
  // Row slot, which ensure must have mapped; never null for dimension 0.
  float* row(size_t slot) const;
  // The first row of chunk c (rows chunk_rows() * c onwards), or null if unmapped.
  const float* chunk(size_t c) const { return static_cast<const float*>(chunks_.get(c)); }

  // Scales every row of slots [0, n) whose sum of squares exceeds epsilon to
  // unit length, on up to `threads` threads.
  void normalize_all(size_t n, float epsilon, unsigned threads);

  // Gives back the memory of every row from `rows` on; they read as zero after
  // ensure maps them again.
  void release_from(size_t rows);

  // The memory that rows [0, rows) take, whole huge pages included; adopted
  // rows take none of this matrix's.
  size_t resident_bytes(size_t rows) const;

  // Rows [0, chunks * chunk_rows()) read where they lie, one after another
  // from `rows` (a file mapped read-only, which the caller keeps alive).
  // Only while nothing is mapped yet.
  void adopt(const float* rows, size_t chunks) {
    if (dimension_ != 0) chunks_.adopt(reinterpret_cast<const char*>(rows), chunks, chunk_rows_ * dimension_ * 4);
  }
  // Adopted chunks, the first ones.
  size_t adopted() const { return chunks_.adopted(); }
  // Copies the adopted rows into memory of the matrix's own, which can then
  // be written; false when no memory is left.
  bool privatize();

private:
  size_t dimension_;
  size_t chunk_rows_;
  unsigned chunk_shift_;
  ChunkList chunks_;
};

// Scales v to unit length when its sum of squares exceeds epsilon, in double
// precision so that no finite float overflows the sum.
void scale_to_unit_length(float* v, size_t n, float epsilon);

}  // namespace hybridstore
