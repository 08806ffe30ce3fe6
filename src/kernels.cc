/*
 * Scalar loops with no shared state; dot_rows calls dot once per row, and zero lengths sum to 0.
 */
#include "kernels.h"

namespace hybridstore {

float dot(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t j = 0; j < n; ++j) s += a[j] * b[j];
  return s;
}

void dot_rows(const float* query, const float* rows, size_t count, size_t stride, size_t dim, float* out) {
  for (size_t i = 0; i < count; ++i) out[i] = dot(query, rows + i * stride, dim);
}

// The cast makes each product double: 1e20f squared is about 1e40, beyond float's range.
double squared_norm(const float* v, size_t n) {
  double s = 0.0;
  for (size_t j = 0; j < n; ++j) s += static_cast<double>(v[j]) * v[j];
  return s;
}

const char* kernel_name() { return "baseline"; }

}  // namespace hybridstore
