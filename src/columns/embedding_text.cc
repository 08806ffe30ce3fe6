/*
 * Finds an embedding's array inside metadata JSON, and keeps what turns a unit-length row back
 * into the exact floats it came from. Scaling a row records its factor and a two-bit code per
 * value; recover divides by the factor and applies the code, or copies the row from whole_ when
 * codes are not enough. Scaling, recovery and checking share the same rounding steps, so a change
 * to one must be made in the others. Factors and codes are indexed by slot, and a slot past their
 * end counts as unscaled.
 */
#include "columns/embedding_text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/thread_pool.h"
#include "columns/embedding_matrix.h"
#include "kernels/kernels.h"
#include "json/document_json.h"

namespace hybridstore {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Compares representations, so 0.0 and -0.0 differ, while a NaN equals another with the same bits.
// Recovery has to be exact to the bit, which == would not show.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Divides in double and rounds to float once. The codes are relative to this exact result, so
// recording and recovering must both come through here.
float undo(float scaled, double factor) { return static_cast<float>(static_cast<double>(scaled) / factor); }

}  // namespace

// Array must point into metadata's own buffer, since its offset comes from subtracting the two
// addresses. In {"a":1,"embedding":[1,2],"b":2} the array is [19, 24) and the cut is [6, 24),
// comma before it included, which leaves {"a":1,"b":2}.
EmbeddingSpan locate_embedding(std::string_view metadata, std::string_view array) {
  const size_t begin = static_cast<size_t>(array.data() - metadata.data());
  const size_t end = begin + array.size();
  size_t i = begin;
  while (i > 0 && is_blank(metadata[i - 1])) --i;
  if (i > 0 && metadata[i - 1] == ':') --i;
  while (i > 0 && is_blank(metadata[i - 1])) --i;
  // Back over the name, however it is escaped: its opening quote is the first
  // one before it that no backslash escapes.
  if (i > 0 && metadata[i - 1] == '"') {
    for (size_t q = i - 1; q > 0; --q) {
      if (metadata[q - 1] != '"') continue;
      // An odd number of backslashes before a quote escapes it, so it belongs to the name and the
      // search goes on. An even number are escaped backslashes, and the quote is the real opening
      // one.
      size_t backslashes = 0;
      while (q - 1 > backslashes && metadata[q - 2 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) {
        i = q - 1;
        break;
      }
    }
  }
  size_t cut_begin = i, cut_end = end;
  size_t before = i;
  while (before > 0 && is_blank(metadata[before - 1])) --before;
  if (before > 0 && metadata[before - 1] == ',') {
    cut_begin = before - 1;
  } else {
    // No comma stands before the member, so it comes first and the comma after it goes instead,
    // with the blanks that follow: {"embedding":[1], "b":2} becomes {"b":2}. A sole member has no
    // comma on either side, and cutting it alone leaves {}.
    size_t after = end;
    while (after < metadata.size() && is_blank(metadata[after])) ++after;
    if (after < metadata.size() && metadata[after] == ',') {
      ++after;
      while (after < metadata.size() && is_blank(metadata[after])) ++after;
      cut_end = after;
    }
  }
  return {static_cast<uint32_t>(begin), static_cast<uint32_t>(end), static_cast<uint32_t>(cut_begin),
          static_cast<uint32_t>(cut_end)};
}

EmbeddingSpan span_with_empty_array(const EmbeddingSpan& span) {
  // The two brackets stay, so an array at [19, 24) loses 3 bytes and ends at 21. The cut starts
  // before the array and keeps its start, while its end moves back by the same 3. The array text
  // must be at least two bytes long, or this wraps around.
  const uint32_t removed = span.array_end - span.array_begin - 2;
  return {span.array_begin, span.array_begin + 2, span.cut_begin, span.cut_end - removed};
}

void append_values(std::string& out, const float* values, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out.push_back(',');
    append_float(out, values[i]);
  }
}

void OriginalRows::scale_and_record(EmbeddingMatrix& rows, size_t n, float epsilon, unsigned threads) {
  dimension_ = rows.dimension();
  // Two bits a value, rounded up to whole bytes: 5 values take 10 bits, so 2 bytes. As no two rows
  // share a byte, threads can write the codes of neighbouring rows without a lock.
  code_bytes_ = (dimension_ * 2 + 7) / 8;
  whole_.clear();
  if (dimension_ == 0 || n == 0) {
    factors_.assign(n, 1.0);
    codes_.clear();
    return;
  }
  // Filled in below, block by block, by the threads that scale the rows.
  factors_.clear();
  // The allocator leaves these elements unset, so each block must fill its own range before
  // scale_row reads or ORs into it.
  factors_.resize(n);
  codes_.clear();
  codes_.resize(n * code_bytes_);
  std::mutex whole_mutex;
  constexpr size_t BLOCK = 1024;
  const size_t blocks = (n + BLOCK - 1) / BLOCK;
  const unsigned workers = workers_for(n * dimension_ * sizeof(float), threads == 0 ? 1 : threads);
  parallel_for(blocks, workers, [&](size_t b, unsigned) {
    std::vector<float> original(dimension_);
    const size_t end = std::min(n, (b + 1) * BLOCK);
    // Factor 1 and zero codes are the record of an unscaled row. scale_row relies on them when it
    // returns early, and its ORs need codes that start at zero.
    std::fill(factors_.begin() + b * BLOCK, factors_.begin() + end, 1.0);
    std::fill(codes_.begin() + b * BLOCK * code_bytes_, codes_.begin() + end * code_bytes_, 0);
    for (size_t slot = b * BLOCK; slot < end; ++slot) {
      if (!scale_row(rows, slot, epsilon, original)) {
        // Factors and codes are written to separate ranges by each worker, but the map is shared
        // and an insertion may rehash it.
        std::lock_guard<std::mutex> lock(whole_mutex);
        whole_.emplace(slot, original);
      }
    }
  });
}

bool OriginalRows::scale_row(EmbeddingMatrix& rows, size_t slot, float epsilon, std::vector<float>& original) {
  float* v = rows.row(slot);
  // The same arithmetic as scale_to_unit_length, so both scale alike.
  const double s = squared_norm(v, dimension_);
  // Written as a negation so that a NaN sum also leaves the row as it is.
  if (!(s > static_cast<double>(epsilon))) return true;
  const double factor = 1.0 / std::sqrt(s);
  factors_[slot] = factor;
  // Copied before the loop overwrites v, both to compare against and for the caller to keep if the
  // codes fall short.
  original.assign(v, v + dimension_);
  uint8_t* codes = codes_.data() + slot * code_bytes_;
  bool recoverable = true;
  for (size_t j = 0; j < dimension_; ++j) {
    v[j] = static_cast<float>(v[j] * factor);
    const float back = undo(v[j], factor);
    unsigned code;
    if (same_bits(back, original[j]))
      code = 0;
    else if (same_bits(std::nextafter(back, INFINITY), original[j]))
      code = 1;
    else if (same_bits(std::nextafter(back, -INFINITY), original[j]))
      code = 2;
    else
      code = 3, recoverable = false;
    // Four codes to a byte, lowest bits first: value 5 goes to byte 1, bits 2 and 3. Code 3 is
    // stored too, and fault expects to find it.
    codes[j / 4] = static_cast<uint8_t>(codes[j / 4] | (code << (2 * (j % 4))));
  }
  return recoverable;
}

void OriginalRows::scale_and_record_row(EmbeddingMatrix& rows, size_t slot, float epsilon) {
  dimension_ = rows.dimension();
  code_bytes_ = (dimension_ * 2 + 7) / 8;
  if (dimension_ == 0) return;
  if (factors_.size() <= slot) {
    // Slots skipped between the old end and this one get the record of an unscaled row.
    factors_.resize(slot + 1, 1.0);
    codes_.resize((slot + 1) * code_bytes_, 0);
  } else {
    factors_[slot] = 1.0;
    std::fill(codes_.begin() + slot * code_bytes_, codes_.begin() + (slot + 1) * code_bytes_, 0);
  }
  // A reused slot may have been kept whole before. Left in place, the old entry would make the
  // emplace below do nothing, and recover would return the former document's values.
  whole_.erase(slot);
  std::vector<float> original;
  if (!scale_row(rows, slot, epsilon, original)) whole_.emplace(slot, std::move(original));
}

// Works in place from the lowest slot up, which needs to[s] <= s so that no record is overwritten
// before it is read. With to = {0, UINT32_MAX, 1}, row 1 is dropped and row 2 moves to 1.
void OriginalRows::compact(const std::vector<uint32_t>& to, size_t count) {
  if (dimension_ == 0 || factors_.empty()) return;
  std::unordered_map<size_t, std::vector<float>> whole;
  for (size_t s = 0; s < to.size() && s < factors_.size(); ++s) {
    if (to[s] == UINT32_MAX) continue;
    factors_[to[s]] = factors_[s];
    if (to[s] != s) std::memmove(codes_.data() + to[s] * code_bytes_, codes_.data() + s * code_bytes_, code_bytes_);
    auto it = whole_.find(s);
    if (it != whole_.end()) whole.emplace(to[s], std::move(it->second));
  }
  const size_t kept = std::min(count, factors_.size());
  factors_.resize(kept);
  factors_.shrink_to_fit();
  codes_.resize(kept * code_bytes_);
  codes_.shrink_to_fit();
  whole_.swap(whole);
}

void OriginalRows::recover(const EmbeddingMatrix& rows, size_t slot, float* out) const {
  if (dimension_ == 0) return;
  // Looked up before the codes, because a row kept whole has at least one value that its codes
  // cannot give back.
  if (!whole_.empty()) {
    auto it = whole_.find(slot);
    if (it != whole_.end()) {
      std::memcpy(out, it->second.data(), dimension_ * sizeof(float));
      return;
    }
  }
  const float* v = rows.row(slot);
  if (slot >= factors_.size()) {
    std::memcpy(out, v, dimension_ * sizeof(float));
    return;
  }
  const double factor = factors_[slot];
  const uint8_t* codes = codes_.data() + slot * code_bytes_;
  for (size_t j = 0; j < dimension_; ++j) {
    const float back = undo(v[j], factor);
    const unsigned code = (codes[j / 4] >> (2 * (j % 4))) & 3u;
    // Code 0 takes the quotient itself, 1 the next float above it and 2 the next below. Code 3
    // does not get this far, as scale_row has such rows kept whole.
    out[j] = code == 0 ? back : std::nextafter(back, code == 1 ? INFINITY : -INFINITY);
  }
}

// Recovers the values, then repeats the scaling on them and compares each part of the record bit
// for bit. Scratch is left holding the recovered values.
std::string OriginalRows::fault(const EmbeddingMatrix& rows, size_t slot, float epsilon,
                                std::vector<float>& scratch) const {
  if (dimension_ == 0) return "";
  scratch.resize(dimension_);
  recover(rows, slot, scratch.data());
  for (size_t j = 0; j < dimension_; ++j)
    if (!std::isfinite(scratch[j])) return "values are not finite";
  const bool whole = whole_.count(slot) != 0;
  const double factor = slot < factors_.size() ? factors_[slot] : 1.0;
  const uint8_t* codes = slot < factors_.size() ? codes_.data() + slot * code_bytes_ : nullptr;
  const float* v = rows.row(slot);
  const double s = squared_norm(scratch.data(), dimension_);
  if (!(s > static_cast<double>(epsilon))) {
    // Left as it was: factor 1, no codes.
    const bool plain = !whole && factor == 1.0 &&
                       (codes == nullptr || std::all_of(codes, codes + code_bytes_, [](uint8_t c) { return c == 0; }));
    return plain ? "" : "record is not that of a row left unscaled";
  }
  const double expect = 1.0 / std::sqrt(s);
  if (std::memcmp(&factor, &expect, sizeof factor) != 0) return "scale factor is not that of its values";
  bool needs_whole = false;
  for (size_t j = 0; j < dimension_; ++j) {
    const float scaled = static_cast<float>(scratch[j] * factor);
    if (!same_bits(scaled, v[j])) return "values do not scale to its embedding row";
    const float back = undo(scaled, factor);
    unsigned code;
    if (same_bits(back, scratch[j]))
      code = 0;
    else if (same_bits(std::nextafter(back, INFINITY), scratch[j]))
      code = 1;
    else if (same_bits(std::nextafter(back, -INFINITY), scratch[j]))
      code = 2;
    else
      code = 3, needs_whole = true;
    const unsigned stored = codes == nullptr ? 0 : (codes[j / 4] >> (2 * (j % 4))) & 3u;
    if (stored != code) return "recovery codes are not those of its values";
  }
  // The bits past the last value must be zero: with dimension 5 the last byte uses its two lowest
  // bits, and the six above are checked here.
  if (codes != nullptr && dimension_ % 4 != 0 && (codes[code_bytes_ - 1] >> (2 * (dimension_ % 4))) != 0)
    return "recovery codes are not those of its values";
  // A row is kept whole exactly when some value needs code 3, so either one without the other is
  // reported.
  if (needs_whole != whole) return whole ? "row is kept whole though its codes recover it" : "record is incomplete";
  return "";
}

size_t OriginalRows::memory_bytes() const {
  // Vectors count by capacity, not size, and each whole row by its floats plus a flat 64 bytes.
  return factors_.capacity() * sizeof(double) + codes_.capacity() + whole_.size() * (dimension_ * sizeof(float) + 64);
}

}  // namespace hybridstore
