// The float32 kernels of the arm64 sets: the vector type the shared loops run on and the squared norm.
// Included by the files of kernels/arm alone, inside their anonymous namespace, after <arm_neon.h>, so
// that the sets with and without the dot-product instructions give the same bits.

struct Neon {
  using Reg = float32x4_t;
  static constexpr size_t LANES = 4;
  static constexpr int DOT_ROWS = 8;
  // 16 accumulators, 4 query chunks and one row chunk: 21 of the 32 registers.
  static constexpr int TILE_QUERIES = 4;
  static constexpr int TILE_ROWS = 4;
  static Reg zero() { return vdupq_n_f32(0.0f); }
  static Reg load(const float* p) { return vld1q_f32(p); }
  static Reg load_tail(const float* p, size_t n) {
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (size_t i = 0; i < n; ++i) lanes[i] = p[i];
    return vld1q_f32(lanes);
  }
  static Reg madd(Reg a, Reg b, Reg acc) { return vfmaq_f32(acc, a, b); }
  // Pairwise: (lane 0 + lane 1) + (lane 2 + lane 3).
  static float sum(Reg v) { return vaddvq_f32(v); }
};

double squared_norm(const float* v, size_t n) {
  float64x2_t lo = vdupq_n_f64(0.0);
  float64x2_t hi = vdupq_n_f64(0.0);
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const float32x4_t x = vld1q_f32(v + j);
    const float64x2_t a = vcvt_f64_f32(vget_low_f32(x));
    const float64x2_t b = vcvt_high_f64_f32(x);
    lo = vfmaq_f64(lo, a, a);
    hi = vfmaq_f64(hi, b, b);
  }
  double total = vaddvq_f64(vaddq_f64(lo, hi));
  for (; j < n; ++j) total += static_cast<double>(v[j]) * v[j];
  return total;
}
