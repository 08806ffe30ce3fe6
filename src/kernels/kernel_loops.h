// The loops every kernel set shares, written over a vector type V that each set's file defines:
//   V::Reg, V::LANES, V::zero(), V::load(p), V::load_tail(p, n) (n < LANES values, the rest zero),
//   V::madd(a, b, acc) = acc + a * b, V::sum(acc) = the lanes added in one fixed order,
//   V::DOT_ROWS (rows per block of dot_rows), V::TILE_QUERIES x V::TILE_ROWS (block of dot_tile).
// Included only by those files, after their own anonymous namespace is opened, so that nothing
// compiled for a wide instruction set is shared with code that must run on any CPU.
//
// Accumulation rule: the inner product of one (query, row) pair has exactly one vector accumulator,
// fed with V::madd chunk by chunk in ascending order, the last partial chunk zero-filled by
// V::load_tail, and reduced by V::sum. dot, dot_rows and dot_tile all run this sequence for every
// pair, so they agree to the bit; the parallelism comes from many pairs side by side, never from
// splitting one pair across accumulators.

// out[a * out_stride + b] = the inner product of q[a] and r[b], for Q queries and R rows at once.
// With ahead > 0, also prefetches each row's line that lies ahead floats further on.
template <class V, int Q, int R>
inline void dot_block(const float* const* q, const float* const* r, size_t dim, float* out, size_t out_stride,
                      size_t ahead = 0) {
  typename V::Reg acc[Q][R];
  for (int a = 0; a < Q; ++a)
    for (int b = 0; b < R; ++b) acc[a][b] = V::zero();
  size_t j = 0;
  for (; j + V::LANES <= dim; j += V::LANES) {
    if (ahead != 0 && (V::LANES >= 16 || j % 16 == 0))
      for (int b = 0; b < R; ++b) __builtin_prefetch(r[b] + j + ahead);
    typename V::Reg qv[Q];
    for (int a = 0; a < Q; ++a) qv[a] = V::load(q[a] + j);
    for (int b = 0; b < R; ++b) {
      const typename V::Reg rv = V::load(r[b] + j);
      for (int a = 0; a < Q; ++a) acc[a][b] = V::madd(qv[a], rv, acc[a][b]);
    }
  }
  if (j < dim) {
    const size_t rest = dim - j;
    typename V::Reg qv[Q];
    for (int a = 0; a < Q; ++a) qv[a] = V::load_tail(q[a] + j, rest);
    for (int b = 0; b < R; ++b) {
      const typename V::Reg rv = V::load_tail(r[b] + j, rest);
      for (int a = 0; a < Q; ++a) acc[a][b] = V::madd(qv[a], rv, acc[a][b]);
    }
  }
  for (int a = 0; a < Q; ++a)
    for (int b = 0; b < R; ++b) out[a * out_stride + b] = V::sum(acc[a][b]);
}

template <class V>
float dot(const float* a, const float* b, size_t n) {
  float out;
  dot_block<V, 1, 1>(&a, &b, n, &out, 0);
  return out;
}

template <class V>
void dot_rows(const float* query, const float* rows, size_t count, size_t stride, size_t dim, float* out) {
  constexpr int R = V::DOT_ROWS;
  size_t i = 0;
  for (; i + R <= count; i += R) {
    const float* r[R];
    for (int b = 0; b < R; ++b) r[b] = rows + (i + b) * stride;
    // Prefetching the next block's rows kept the 4- and 8-lane sets at the speed of a plain read.
    dot_block<V, 1, R>(&query, r, dim, out + i, 0, R * stride);
  }
  for (; i < count; ++i) {
    const float* r = rows + i * stride;
    dot_block<V, 1, 1>(&query, &r, dim, out + i, 0);
  }
}

// Rows outermost: a block of rows stays in registers and L1 while every group of queries passes over it.
template <class V>
void dot_tile(const float* queries, size_t query_count, size_t query_stride, const float* rows, size_t row_count,
              size_t row_stride, size_t dim, float* out, size_t out_stride) {
  constexpr int Q = V::TILE_QUERIES;
  constexpr int R = V::TILE_ROWS;
  const float* r[R];
  const float* q[Q];
  size_t i = 0;
  for (; i + R <= row_count; i += R) {
    for (int b = 0; b < R; ++b) r[b] = rows + (i + b) * row_stride;
    size_t k = 0;
    for (; k + Q <= query_count; k += Q) {
      for (int a = 0; a < Q; ++a) q[a] = queries + (k + a) * query_stride;
      dot_block<V, Q, R>(q, r, dim, out + k * out_stride + i, out_stride);
    }
    for (; k < query_count; ++k) {
      q[0] = queries + k * query_stride;
      dot_block<V, 1, R>(q, r, dim, out + k * out_stride + i, out_stride);
    }
  }
  for (; i < row_count; ++i) {
    r[0] = rows + i * row_stride;
    size_t k = 0;
    for (; k + Q <= query_count; k += Q) {
      for (int a = 0; a < Q; ++a) q[a] = queries + (k + a) * query_stride;
      dot_block<V, Q, 1>(q, r, dim, out + k * out_stride + i, out_stride);
    }
    for (; k < query_count; ++k) {
      q[0] = queries + k * query_stride;
      dot_block<V, 1, 1>(q, r, dim, out + k * out_stride + i, out_stride);
    }
  }
}
