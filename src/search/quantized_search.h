// Exact vector search over the int8 copy of the rows: the codes give every row an interval that
// holds its float32 score, rows whose interval cannot reach the k best are skipped, and the rest
// are scored by the float32 kernel. The answer is that of vector_search, bit for bit.
//
// The interval. For the query q (quantised the same way as a row: q' = t d, |q - q'| <= e_q) and a
// row r (r' = s c, |r - r'| <= e_r, |r| <= n_r), with I the exact integer c . d:
//   q . r - s t I = q' . (r - r') + (q - q') . r,   so   |q . r - s t I| <= |q'| e_r + e_q n_r
// (Cauchy-Schwarz). The float32 kernel f adds each product to a chain of at most dimension + 4
// roundings (unit u = 2^-24), so |f - q . r| <= g |q| n_r with g = m u / (1 - m u), m = dimension + 4,
// plus an absolute 2^-150 a rounding should a partial result underflow. Hence
//   |f - a| <= |q'| e_r + (e_q + g |q|) n_r = b   for a = s t I.
// The scan computes a and b in float, each with a few roundings of relative size u; it widens b by
// 2^-18 (b + 2^-18 (b + |a|) + 2^-100), which covers those roundings, the underflow terms and the
// rounding of a +- b many times over, so the float interval [a - b, a + b] holds f. The query-side
// constants are taken in double and rounded up. A row is skipped only when its upper end is below
// the k-th best lower end, or below the k-th best exact score, of the rows seen before it: k rows
// then rank strictly before it.
#pragma once

#include <cstddef>

#include "columns/embedding_matrix.h"
#include "columns/quantized_matrix.h"
#include "columns/slot_set.h"
#include "search/search.h"

namespace hybridstore {

struct ScanCounts {
  size_t rows = 0;      // rows whose codes were scanned
  size_t rescored = 0;  // rows scored by the float32 kernel
};

// The k best inner products over slots [0, n), among `only` when it is not null, as vector_search
// returns them. A query whose values are not finite, or whose norm lies outside [2^-32, 2^32], is
// answered by vector_search itself. counts, when not null, receives what the scan did.
VectorHits quantized_vector_search(const EmbeddingMatrix& rows, const QuantizedMatrix& codes, size_t n,
                                   const float* query, size_t k, unsigned threads, const SlotSet* only,
                                   ScanCounts* counts = nullptr);

}  // namespace hybridstore
