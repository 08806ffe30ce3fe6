// Where a document's embedding lies in its metadata JSON, the metadata written
// with or without it, and the values a row had before it was scaled to unit
// length, so that a store can keep the embedding once, as floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hybridstore {

class EmbeddingMatrix;

// An allocator whose elements are left as they are when a vector grows
// without a value given: for columns that parallel work fills in at once,
// rather than one thread zeroing (and faulting in) all of them first.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Offsets into one document's metadata JSON as stored.
struct EmbeddingSpan {
  uint32_t array_begin = 0;  // the '[' of the embedding's array
  uint32_t array_end = 0;    // one past its ']'
  uint32_t cut_begin = 0;    // the member with one comma beside it, which
  uint32_t cut_end = 0;      // leaving out keeps the rest valid JSON
};

// The span of the member "embedding" whose array text `array` is, a view into
// `metadata` (a JSON object whose member value it is).
EmbeddingSpan locate_embedding(std::string_view metadata, std::string_view array);

// The span within `metadata` with its array text replaced by `[]`.
EmbeddingSpan span_with_empty_array(const EmbeddingSpan& span);

// Appends the values as JSON numbers, comma-separated, each the shortest text
// that reads back to it.
void append_values(std::string& out, const float* values, size_t n);

// The values each row of a matrix held before it was scaled to unit length,
// recovered from the scaled row: per row the scale factor, and per value two
// bits that say whether dividing by the factor lands on the value, or one
// float above or below it. Rows where that is not enough (underflow to
// subnormals) are kept whole.
class OriginalRows {
public:
  // Scales rows [0, n) of `rows` to unit length as EmbeddingMatrix does,
  // recording what recovers them.
  void scale_and_record(EmbeddingMatrix& rows, size_t n, float epsilon, unsigned threads);

  // The same for one row stored after that (an upsert into a finalized store).
  void scale_and_record_row(EmbeddingMatrix& rows, size_t slot, float epsilon);
  // Moves what recovers row s to row to[s], dropping rows whose to[s] is
  // UINT32_MAX; the order of rows is kept. count rows remain.
  void compact(const std::vector<uint32_t>& to, size_t count);

  // Row slot's values before scaling into out (dimension values).
  void recover(const EmbeddingMatrix& rows, size_t slot, float* out) const;

  size_t memory_bytes() const;

  // Why what recovers row slot (read from a file) is not what scaling its
  // recovered values as scale_and_record does would record: they are not
  // finite, or do not scale to the stored row, or its factor, codes or being
  // kept whole differ; "" when it is. scratch: dimension floats of room.
  std::string fault(const EmbeddingMatrix& rows, size_t slot, float epsilon, std::vector<float>& scratch) const;

private:
  friend struct SnapshotAccess;
  // Scales row slot, whose factor and codes exist and are zero, recording
  // them; false when the codes cannot recover it (the caller keeps it whole).
  bool scale_row(EmbeddingMatrix& rows, size_t slot, float epsilon, std::vector<float>& original);

  size_t dimension_ = 0;
  size_t code_bytes_ = 0;  // per row
  std::vector<double, UninitializedAllocator<double>> factors_;
  std::vector<uint8_t, UninitializedAllocator<uint8_t>> codes_;
  std::unordered_map<size_t, std::vector<float>> whole_;
};

}  // namespace hybridstore
