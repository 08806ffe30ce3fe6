// A reduced-precision copy of the embedding matrix: each row r as int8 codes c and a scale s, with
// bounds on what the copy loses, so that a scan of the codes can bound every exact inner product.
//   error >= |r - s c| and norm >= |r| (Euclidean norms, rounded up to float).
// A row with a value that is not finite has infinite bounds: no scan can rule it out.
// Rows share the embedding matrix's slots and chunk size, and each is quantised on its own, so a row
// written after the others only needs update_row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "columns/chunk_list.h"

namespace hybridstore {

struct QuantizedBounds {
  float scale = 0;
  float error = 0;
  float norm = 0;
};

// Quantises n values into codes (length >= n; the codes past n are set to 0) and returns the scale
// and the bounds of what was lost. Used for the rows and the queries alike.
QuantizedBounds quantize(const float* values, size_t n, int8_t* codes, size_t length);

class EmbeddingMatrix;

class QuantizedMatrix {
public:
  // chunk_rows: the embedding matrix's rows per chunk (a power of two).
  QuantizedMatrix(size_t dimension, size_t capacity, size_t chunk_rows);

  size_t dimension() const { return dimension_; }
  // Codes per row: the dimension rounded up to whole 32-byte vectors, the rest zero.
  size_t stride() const { return stride_; }
  size_t chunk_rows() const { return chunk_rows_; }

  // Maps the chunk that holds row slot; false when no memory is left.
  bool ensure(size_t slot) { return chunks_.ensure(slot >> chunk_shift_) != nullptr; }
  // Quantises row slot of rows (mapping its chunk first); false when no memory is left.
  bool update_row(size_t slot, const float* row);
  // update_row for slots [0, n) of the matrix, on up to `threads` threads; allocates nothing when
  // ensure has mapped every slot, and is false when it needed memory and found none.
  bool build(const EmbeddingMatrix& rows, size_t n, unsigned threads);

  // The codes of chunk c's first row (rows chunk_rows() * c onwards, stride() apart), and its rows'
  // scales, errors and norms, each an array of chunk_rows() floats (a scan reads them side by side).
  const int8_t* chunk_codes(size_t c) const { return static_cast<const int8_t*>(chunks_.get(c)); }
  const float* chunk_scales(size_t c) const { return bounds_of(c, 0); }
  const float* chunk_errors(size_t c) const { return bounds_of(c, 1); }
  const float* chunk_norms(size_t c) const { return bounds_of(c, 2); }

  // The memory that rows [0, rows) take, whole huge pages included; adopted
  // rows take none of this matrix's.
  size_t resident_bytes(size_t rows) const;

  // Rows [0, chunks * chunk_rows()) read where they lie (a file mapped
  // read-only, which the caller keeps alive): their codes one after another
  // from `codes`, and their scales, errors and norms, each an array of the
  // rows' floats. Only while nothing is mapped yet.
  void adopt(const int8_t* codes, const float* scales, const float* errors, const float* norms, size_t chunks);
  // Adopted chunks, the first ones.
  size_t adopted() const { return chunks_.adopted(); }
  // Copies the adopted rows into memory of this matrix's own, which update_row
  // may then write; false when no memory is left.
  bool privatize();

  // Whether row slot's codes are those quantize writes (each within [-127, 127], zero past the
  // dimension) and its error and norm at least what quantize would take from its scale and codes
  // for this row: what a scan needs to rule rows out exactly, checked in one pass without
  // quantising again (codes read from a file).
  bool bounds_hold(size_t slot, const float* row) const;

private:
  friend struct SnapshotAccess;
  const float* bounds_of(size_t c, size_t which) const {
    if (c < chunks_.adopted()) return adopted_bounds_[which] + c * chunk_rows_;
    const int8_t* codes = chunk_codes(c);
    return codes == nullptr ? nullptr
                            : reinterpret_cast<const float*>(codes + chunk_rows_ * stride_) + which * chunk_rows_;
  }

  size_t dimension_;
  size_t stride_;
  size_t chunk_rows_;
  unsigned chunk_shift_;
  ChunkList chunks_;
  const float* adopted_bounds_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace hybridstore
