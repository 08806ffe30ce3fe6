// Diversity over a search's best results: maximal marginal relevance.
#pragma once

#include <cstddef>
#include <vector>

#include "columns/embedding_matrix.h"

namespace hybridstore {

// The order in which maximal marginal relevance picks up to k of the
// candidate slots (a search's best, best first): each pick maximises
// lambda * relevance[i] - (1 - lambda) * (its largest cosine to a pick so
// far, 0 before the first, negative allowed), ties to the earlier candidate.
// Cosines are inner products of the rows, unit length once finalized.
// Returns indices into slots.
std::vector<size_t> mmr_order(const EmbeddingMatrix& rows, const std::vector<size_t>& slots,
                              const std::vector<double>& relevance, size_t k, double lambda);

// Min-max of scores over the pool: (s - min) / (max - min), every score 1
// when all are equal.
std::vector<double> minmax_relevance(const std::vector<double>& scores);

}  // namespace hybridstore
