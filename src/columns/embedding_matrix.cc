#include "columns/embedding_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/thread_pool.h"
#include "kernels/kernels.h"

namespace hybridstore {

namespace {

// About 8 MiB a chunk: few chunks for a large store, 2 MiB pages inside each
// (but the first 2 MiB of the matrix, see HugePages).
constexpr size_t CHUNK_TARGET_BYTES = 8u << 20;
// Chunks mapped ahead of the rows being stored.
constexpr size_t CHUNKS_AHEAD = 2;

unsigned chunk_shift_for(size_t row_bytes, size_t capacity) {
  unsigned shift = 0;
  // Largest power of two of rows within the target, but no more rows than the
  // capacity needs.
  while ((row_bytes << (shift + 1)) <= CHUNK_TARGET_BYTES && (size_t{1} << shift) < capacity && shift < 40) ++shift;
  return shift;
}

}  // namespace

void scale_to_unit_length(float* v, size_t n, float epsilon) {
  const double s = squared_norm(v, n);
  if (!(s > static_cast<double>(epsilon))) return;
  const double factor = 1.0 / std::sqrt(s);
  for (size_t j = 0; j < n; ++j) v[j] = static_cast<float>(v[j] * factor);
}

EmbeddingMatrix::EmbeddingMatrix(size_t dimension, size_t capacity)
    : dimension_(dimension),
      chunk_rows_(size_t{1} << chunk_shift_for(std::max<size_t>(dimension * sizeof(float), 1), capacity)),
      chunk_shift_(chunk_shift_for(std::max<size_t>(dimension * sizeof(float), 1), capacity)),
      chunks_(dimension == 0 ? 0 : chunk_rows_ * dimension * sizeof(float),
              dimension == 0 ? 0 : (capacity + chunk_rows_ - 1) / chunk_rows_,
              HugePages{0, chunk_rows_ * dimension * sizeof(float)}) {}

bool EmbeddingMatrix::ensure(size_t slot) {
  if (dimension_ == 0) return true;
  const size_t c = slot >> chunk_shift_;
  if (chunks_.ensure(c) == nullptr) return false;
  // The first slot of a chunk maps the next chunks, ahead of need: mapping
  // waits for the process's memory-map lock, which page faults hold
  // meanwhile, and every thread that reached an unmapped chunk would wait for
  // the one mapping it. Untouched, a chunk costs no memory.
  if ((slot & (chunk_rows_ - 1)) == 0) {
    for (size_t ahead = c + 1; ahead <= c + CHUNKS_AHEAD; ++ahead) chunks_.map_ahead(ahead);
  }
  return true;
}

float* EmbeddingMatrix::row(size_t slot) const {
  static float none[1] = {0.0f};
  if (dimension_ == 0) return none;
  float* base = static_cast<float*>(chunks_.get(slot >> chunk_shift_));
  return base + (slot & (chunk_rows_ - 1)) * dimension_;
}

size_t EmbeddingMatrix::resident_bytes(size_t rows) const {
  if (dimension_ == 0 || rows == 0) return 0;
  const size_t row_bytes = dimension_ * sizeof(float);
  const size_t full = rows >> chunk_shift_, rest = rows & (chunk_rows_ - 1);
  // Chunks after the first are alike, but for the adopted ones.
  size_t total = 0;
  const size_t adopted = std::min(chunks_.adopted(), full);
  if (full > adopted) {
    const size_t first = adopted == 0 ? chunks_.resident_bytes(0, 0, chunk_rows_ * row_bytes)
                                      : chunks_.resident_bytes(adopted, 0, chunk_rows_ * row_bytes);
    total =
        first + (full - adopted - 1) * chunks_.resident_bytes(std::max<size_t>(adopted, 1), 0, chunk_rows_ * row_bytes);
  }
  return total + chunks_.resident_bytes(full, 0, rest * row_bytes);
}

bool EmbeddingMatrix::privatize() {
  const size_t bytes = chunk_rows_ * dimension_ * sizeof(float);
  return chunks_.privatize([bytes](size_t, const char* from, char* to) { std::memcpy(to, from, bytes); });
}

void EmbeddingMatrix::release_from(size_t rows) {
  if (dimension_ == 0) return;
  const size_t chunks = (rows + chunk_rows_ - 1) / chunk_rows_;
  const size_t in_last = chunks == 0 ? 0 : rows - (chunks - 1) * chunk_rows_;
  chunks_.release_from(chunks, in_last * dimension_ * sizeof(float));
}

void EmbeddingMatrix::normalize_all(size_t n, float epsilon, unsigned threads) {
  if (dimension_ == 0 || n == 0) return;
  constexpr size_t BLOCK = 1024;
  const size_t blocks = (n + BLOCK - 1) / BLOCK;
  const unsigned workers = workers_for(n * dimension_ * sizeof(float), threads == 0 ? 1 : threads);
  parallel_for(blocks, workers, [&](size_t b, unsigned) {
    const size_t end = std::min(n, (b + 1) * BLOCK);
    for (size_t slot = b * BLOCK; slot < end; ++slot) scale_to_unit_length(row(slot), dimension_, epsilon);
  });
}

}  // namespace hybridstore
