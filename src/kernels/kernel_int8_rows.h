// The int8 scan of rows four at a time, so that each load of the query serves four rows, by the
// dot_i8_block<R>(query, rows, length, out, ahead) that each vector set defines for its own instructions;
// `ahead` is how far on to prefetch each row, for the sets whose scan outruns the hardware's prefetch
// (the others ignore it). Included by those files inside their anonymous namespace.

template <int R>
inline void dot_i8_block(const int8_t* query, const int8_t* const* rows, size_t length, int32_t* out, size_t ahead);

void dot_rows_i8(const int8_t* query, const int8_t* rows, size_t count, size_t stride, size_t length, int32_t* out) {
  constexpr int R = 4;
  size_t i = 0;
  for (; i + R <= count; i += R) {
    const int8_t* r[R];
    for (int b = 0; b < R; ++b) r[b] = rows + (i + b) * stride;
    dot_i8_block<R>(query, r, length, out + i, R * stride);
  }
  for (; i < count; ++i) {
    const int8_t* r = rows + i * stride;
    dot_i8_block<1>(query, &r, length, out + i, 0);
  }
}
