#include "search/diversity.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/kernels.h"

namespace hybridstore {

std::vector<size_t> mmr_order(const EmbeddingMatrix& rows, const std::vector<size_t>& slots,
                              const std::vector<double>& relevance, size_t k, double lambda) {
  const size_t n = slots.size();
  k = std::min(k, n);
  std::vector<size_t> order;
  order.reserve(k);
  // Each candidate's largest cosine to the picks so far, brought up to date
  // with each pick: k passes over the pool rather than k * picks products.
  std::vector<double> closest(n, -std::numeric_limits<double>::infinity());
  std::vector<char> picked(n, 0);
  const size_t dimension = rows.dimension();
  for (size_t step = 0; step < k; ++step) {
    size_t best = n;
    double best_value = 0;
    for (size_t i = 0; i < n; ++i) {
      if (picked[i]) continue;
      const double penalty = step == 0 ? 0.0 : closest[i];
      const double value = lambda * relevance[i] - (1.0 - lambda) * penalty;
      // Strictly greater: of equal values the earlier candidate stays; a NaN never displaces a number.
      if (best == n || value > best_value || (std::isnan(best_value) && !std::isnan(value))) {
        best = i;
        best_value = value;
      }
    }
    picked[best] = 1;
    order.push_back(best);
    if (step + 1 == k) break;
    const float* chosen = rows.row(slots[best]);
    for (size_t i = 0; i < n; ++i) {
      if (picked[i]) continue;
      const double cosine = dot(chosen, rows.row(slots[i]), dimension);
      if (cosine > closest[i]) closest[i] = cosine;
    }
  }
  return order;
}

std::vector<double> minmax_relevance(const std::vector<double>& scores) {
  if (scores.empty()) return {};
  const auto [low, high] = std::minmax_element(scores.begin(), scores.end());
  const double min = *low, max = *high;
  std::vector<double> out(scores.size(), 1.0);
  if (max > min) {
    for (size_t i = 0; i < scores.size(); ++i) out[i] = (scores[i] - min) / (max - min);
  }
  return out;
}

}  // namespace hybridstore
