#include "columns/quantized_matrix.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/thread_pool.h"
#include "columns/embedding_matrix.h"

namespace hybridstore {

namespace {

// A sum of at most a million squares in double, and its square root, err by far less than this share.
constexpr double DOUBLE_SLACK = 1e-9;

// The smallest float at least x.
float round_up(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

unsigned log2_of(size_t power_of_two) {
  unsigned shift = 0;
  while ((size_t{1} << shift) < power_of_two) ++shift;
  return shift;
}

}  // namespace

QuantizedBounds quantize(const float* values, size_t n, int8_t* codes, size_t length) {
  std::fill(codes, codes + length, int8_t{0});
  QuantizedBounds out;
  float largest = 0;
  for (size_t j = 0; j < n; ++j) {
    if (!std::isfinite(values[j])) {
      out.error = out.norm = std::numeric_limits<float>::infinity();
      return out;
    }
    largest = std::max(largest, std::fabs(values[j]));
  }
  // The codes only need to be good; the bounds below are taken from them as they are, so they hold
  // however the scale rounded (a scale that underflows to zero leaves every code 0).
  out.scale = static_cast<float>(static_cast<double>(largest) / 127.0);
  if (out.scale > 0) {
    const double inverse = 1.0 / static_cast<double>(out.scale);
    for (size_t j = 0; j < n; ++j) {
      const double c = std::nearbyint(static_cast<double>(values[j]) * inverse);
      codes[j] = static_cast<int8_t>(std::clamp(c, -127.0, 127.0));
    }
  }
  double lost = 0, whole = 0;
  for (size_t j = 0; j < n; ++j) {
    // scale * code is exact in double (24 by 7 bits).
    const double v = values[j];
    const double d = v - static_cast<double>(out.scale) * codes[j];
    lost += d * d;
    whole += v * v;
  }
  out.error = round_up(std::sqrt(lost) * (1 + DOUBLE_SLACK));
  out.norm = round_up(std::sqrt(whole) * (1 + DOUBLE_SLACK));
  return out;
}

QuantizedMatrix::QuantizedMatrix(size_t dimension, size_t capacity, size_t chunk_rows)
    : dimension_(dimension), stride_((dimension + 31) / 32 * 32), chunk_rows_(chunk_rows),
      chunk_shift_(log2_of(chunk_rows)),
      // The codes in huge pages; the bounds, a few bytes a row in three arrays, in small ones.
      chunks_(chunk_rows * (stride_ + sizeof(QuantizedBounds)), (capacity + chunk_rows - 1) / chunk_rows,
              HugePages{0, chunk_rows * stride_}) {}

size_t QuantizedMatrix::resident_bytes(size_t rows) const {
  auto in_chunk = [this](size_t c, size_t n) {
    if (n == 0) return size_t{0};
    size_t total = chunks_.resident_bytes(c, 0, n * stride_);
    for (size_t which = 0; which < 3; ++which) {
      const size_t begin = chunk_rows_ * stride_ + which * chunk_rows_ * sizeof(float);
      total += chunks_.resident_bytes(c, begin, begin + n * sizeof(float));
    }
    return total;
  };
  const size_t full = rows >> chunk_shift_, rest = rows & (chunk_rows_ - 1);
  // Chunks after the first are alike, but for the adopted ones.
  const size_t adopted = std::min(chunks_.adopted(), full);
  const size_t kept = full > adopted ? in_chunk(adopted, chunk_rows_) +
                                           (full - adopted - 1) * in_chunk(std::max<size_t>(adopted, 1), chunk_rows_)
                                     : 0;
  return kept + in_chunk(full, rest);
}

void QuantizedMatrix::adopt(const int8_t* codes, const float* scales, const float* errors, const float* norms,
                            size_t chunks) {
  chunks_.adopt(reinterpret_cast<const char*>(codes), chunks, chunk_rows_ * stride_);
  adopted_bounds_[0] = scales;
  adopted_bounds_[1] = errors;
  adopted_bounds_[2] = norms;
}

bool QuantizedMatrix::privatize() {
  return chunks_.privatize([this](size_t c, const char* codes, char* to) {
    std::memcpy(to, codes, chunk_rows_ * stride_);
    for (size_t which = 0; which < 3; ++which)
      std::memcpy(to + chunk_rows_ * stride_ + which * chunk_rows_ * sizeof(float),
                  adopted_bounds_[which] + c * chunk_rows_, chunk_rows_ * sizeof(float));
  });
}

bool QuantizedMatrix::update_row(size_t slot, const float* row) {
  auto* codes = static_cast<int8_t*>(chunks_.ensure(slot >> chunk_shift_));
  if (codes == nullptr) return false;
  const size_t i = slot & (chunk_rows_ - 1);
  auto* bounds = reinterpret_cast<float*>(codes + chunk_rows_ * stride_);
  const QuantizedBounds b = quantize(row, dimension_, codes + i * stride_, stride_);
  bounds[i] = b.scale;
  bounds[chunk_rows_ + i] = b.error;
  bounds[2 * chunk_rows_ + i] = b.norm;
  return true;
}

bool QuantizedMatrix::bounds_hold(size_t slot, const float* row) const {
  const size_t c = slot >> chunk_shift_, i = slot & (chunk_rows_ - 1);
  const int8_t* codes = chunk_codes(c);
  if (codes == nullptr) return false;
  codes += i * stride_;
  const float scale = chunk_scales(c)[i], error = chunk_errors(c)[i], norm = chunk_norms(c)[i];
  if (!(scale >= 0) || !std::isfinite(scale)) return false;
  // Sums in lanes, in another order than quantize's: they differ from its by
  // far less than the slack its bounds carry, so the bounds are compared
  // with the sums themselves.
  constexpr size_t LANES = 8;
  double lost[LANES] = {}, whole[LANES] = {};
  int low = 0;
  const double s = scale;
  size_t j = 0;
  for (; j + LANES <= dimension_; j += LANES) {
    for (size_t k = 0; k < LANES; ++k) {
      const double v = row[j + k], d = v - s * codes[j + k];
      low |= codes[j + k] == -128;
      lost[k] += d * d;
      whole[k] += v * v;
    }
  }
  for (; j < dimension_; ++j) {
    const double v = row[j], d = v - s * codes[j];
    low |= codes[j] == -128;
    lost[0] += d * d;
    whole[0] += v * v;
  }
  for (j = dimension_; j < stride_; ++j) low |= codes[j] != 0;
  double lost_sum = 0, whole_sum = 0;
  for (size_t k = 0; k < LANES; ++k) {
    lost_sum += lost[k];
    whole_sum += whole[k];
  }
  // NaN bounds fail these comparisons too.
  return low == 0 && static_cast<double>(error) >= std::sqrt(lost_sum) &&
         static_cast<double>(norm) >= std::sqrt(whole_sum);
}

bool QuantizedMatrix::build(const EmbeddingMatrix& rows, size_t n, unsigned threads) {
  if (n == 0) return true;
  const size_t chunks = (n + chunk_rows_ - 1) / chunk_rows_;
  for (size_t c = 0; c < chunks; ++c)
    if (chunks_.ensure(c) == nullptr) return false;
  constexpr size_t BLOCK = 1024;
  const size_t blocks = (n + BLOCK - 1) / BLOCK;
  const unsigned workers = workers_for(n * dimension_ * sizeof(float), threads == 0 ? 1 : threads);
  parallel_for(blocks, workers, [&](size_t b, unsigned) {
    const size_t end = std::min(n, (b + 1) * BLOCK);
    for (size_t slot = b * BLOCK; slot < end; ++slot) update_row(slot, rows.row(slot));
  });
  return true;
}

}  // namespace hybridstore
