// Building blocks shared by the AWC waveform decoders and their encoders:
// the geometry record, the coefficient and scale tables, the reflection to
// predictor conversion, the residual granule layout and the channel-pair
// steps. Everything here is pure arithmetic with no bitstream access, so the
// encoders can mirror the decoders' numbers without calling the decoders.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace arok {

// How an AWC payload maps onto the access unit.
struct AwcStreamGeometry {
  std::uint32_t block_size = 0;           // samples per block before splitting; 0: the frame length
  std::uint32_t sample_rate = 0;          // Hz
  std::uint32_t factor = 1;               // interleaved streams per frame (1, 2 or 4)
  std::uint8_t bit_depth = 24;            // nominal depth, also the largest per-channel depth
  std::uint16_t partition_threshold = 0;  // exclusive bound for the preamble; 0: none
};

// One channel-pair step of a subblock: integer lifting (lossless, angle
// 0..62) or a rotation (transparent, angle 1..16).
struct IccPair {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t angle = 0;
  friend bool operator==(const IccPair&, const IccPair&) = default;
};

namespace awc {

inline constexpr std::int64_t kQ23 = 8388608;  // 2^23
inline constexpr unsigned kReflectionCount = 64;
inline constexpr unsigned kTangentCount = 63;
inline constexpr unsigned kMaxOrder = 16;

// Two's-complement wrapping helpers: the coder's integer arithmetic is
// defined modulo 2^32 (samples) and 2^64 (accumulators), which plain signed
// arithmetic would turn into undefined behaviour on hostile input.
inline std::int32_t wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
inline std::int32_t add32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t sub32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::int32_t mul32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
inline std::int64_t mul64(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
// Q23 product, quotient truncated toward zero.
inline std::int64_t q23_mul(std::int64_t a, std::int64_t b) { return mul64(a, b) / kQ23; }

// Reflection coefficients in Q23: round(tanh((i - 32) / 8) x 2^23), halves
// away from zero (std::round).
inline const std::array<std::int32_t, kReflectionCount>& reflection_table() {
  static const std::array<std::int32_t, kReflectionCount> table = [] {
    std::array<std::int32_t, kReflectionCount> t{};
    for (unsigned i = 0; i < kReflectionCount; ++i) {
      const double v = std::tanh((static_cast<double>(i) - 32.0) / 8.0) * static_cast<double>(kQ23);
      t[i] = static_cast<std::int32_t>(std::round(v));
    }
    return t;
  }();
  return table;
}

// Lifting gains in Q23: round(tan((i - 31) x pi / 64) x 2^23).
inline const std::array<std::int64_t, kTangentCount>& tangent_table() {
  static const std::array<std::int64_t, kTangentCount> table = [] {
    std::array<std::int64_t, kTangentCount> t{};
    const double pi = 3.14159265358979323846;
    for (unsigned i = 0; i < kTangentCount; ++i) {
      const double v = std::tan((static_cast<double>(i) - 31.0) * pi / 64.0) * static_cast<double>(kQ23);
      t[i] = static_cast<std::int64_t>(std::round(v));
    }
    return t;
  }();
  return table;
}

// Quantiser steps of the transparent coder, indexed by the 8-bit scale code.
inline const std::array<std::uint32_t, 256>& error_scale_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    static constexpr std::uint16_t upper[208] = {
        49,   51,   52,   53,   55,   56,   57,   59,   60,   62,   63,   65,   66,   68,   70,   72,   73,   75,
        77,   79,   81,   83,   85,   87,   89,   92,   94,   96,   99,   101,  104,  106,  109,  112,  114,  117,
        120,  123,  126,  129,  133,  136,  139,  143,  146,  150,  154,  158,  162,  166,  170,  174,  178,  183,
        187,  192,  197,  202,  207,  212,  217,  223,  228,  234,  240,  246,  252,  258,  265,  272,  278,  285,
        292,  300,  307,  315,  323,  331,  339,  348,  356,  365,  374,  384,  393,  403,  413,  423,  434,  445,
        456,  467,  479,  491,  503,  516,  529,  542,  556,  569,  584,  598,  613,  629,  644,  660,  677,  694,
        711,  729,  747,  766,  785,  805,  825,  845,  866,  888,  910,  933,  956,  980,  1005, 1030, 1056, 1082,
        1109, 1137, 1165, 1194, 1224, 1255, 1286, 1318, 1351, 1385, 1420, 1455, 1491, 1529, 1567, 1606, 1646, 1687,
        1730, 1773, 1817, 1862, 1909, 1957, 2006, 2056, 2107, 2160, 2214, 2269, 2326, 2384, 2444, 2505, 2567, 2631,
        2697, 2765, 2834, 2905, 2977, 3052, 3128, 3206, 3286, 3368, 3452, 3539, 3627, 3718, 3811, 3906, 4004, 4104,
        4206, 4311, 4419, 4530, 4643, 4759, 4878, 5000, 5125, 5253, 5384, 5519, 5657, 5798, 5943, 6092, 6244, 6400,
        6560, 6724, 6892, 7064, 7241, 7422, 7607, 7797, 7992, 16383};
    std::array<std::uint32_t, 256> t{};
    for (unsigned i = 0; i < 48; ++i) t[i] = i + 1;
    for (unsigned i = 48; i < 256; ++i) t[i] = upper[i - 48];
    return t;
  }();
  return table;
}

// Scale precision implied by the nominal depth when a payload does not carry
// its own: 1 (table value), 0 (table value x 256) or 2 (no valid scale).
inline std::uint32_t default_scale_precision(std::uint32_t bit_depth) {
  return bit_depth == 16 ? 1u : bit_depth == 24 ? 0u : 2u;
}

// Error scale of a (precision, code) pair; 0 when the precision gives none.
inline std::uint32_t error_scale(std::uint32_t precision, std::uint8_t code) {
  const std::uint32_t e = error_scale_table()[code];
  return precision == 1 ? e : precision == 0 ? e * 256u : 0u;
}

struct Rotation {
  float cosine;
  float sine;
};

// (cosine, sine) of i x pi / 64 in single precision. Entries 1..16 are the
// ones the rotation uses; their values are fixed bit patterns rather than
// whatever the platform's cos/sin would round to.
inline const std::array<Rotation, 32>& rotation_table() {
  static const std::array<Rotation, 32> table = [] {
    static constexpr Rotation fixed[17] = {{1.0f, 0.0f},
                                           {0.99879545f, 0.0490676686f},
                                           {0.99518472f, 0.0980171412f},
                                           {0.989176512f, 0.146730468f},
                                           {0.980785251f, 0.195090324f},
                                           {0.970031261f, 0.242980182f},
                                           {0.956940353f, 0.290284693f},
                                           {0.941544056f, 0.336889863f},
                                           {0.923879504f, 0.382683426f},
                                           {0.903989315f, 0.427555084f},
                                           {0.881921232f, 0.471396744f},
                                           {0.857728601f, 0.514102757f},
                                           {0.831469595f, 0.555570245f},
                                           {0.803207517f, 0.59569931f},
                                           {0.773010433f, 0.634393275f},
                                           {0.740951121f, 0.671558976f},
                                           {0.707106769f, 0.707106769f}};
    std::array<Rotation, 32> t{};
    const double pi = 3.14159265358979323846;
    for (unsigned i = 0; i < 32; ++i) {
      if (i <= 16) {
        t[i] = fixed[i];
      } else {
        const double a = static_cast<double>(i) * pi / 64.0;
        t[i] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
      }
    }
    return t;
  }();
  return table;
}

// Q23 step-up recursion: reflection coefficients k[0..p-1] to predictor
// coefficients a[0..p-1], a[0] weighing the most recent sample. p <= 16.
inline void reflection_to_lpc(const std::int32_t* k, unsigned p, std::int32_t* a) {
  if (p == 0) return;
  std::int32_t cur[kMaxOrder] = {};
  std::int32_t next[kMaxOrder] = {};
  cur[0] = k[0];
  for (unsigned m = 1; m < p; ++m) {
    for (unsigned j = 0; j < m; ++j) {
      next[j] = wrap32(static_cast<std::int64_t>(cur[j]) - q23_mul(k[m], cur[m - 1 - j]));
    }
    next[m] = k[m];
    for (unsigned j = 0; j <= m; ++j) cur[j] = next[j];
  }
  for (unsigned j = 0; j < p; ++j) a[j] = cur[j];
}

// The order rounded up to a multiple of 4: the predictor's evaluation width,
// which also decides when a subblock is long enough to serve as history.
inline unsigned padded_order(unsigned order) { return (order + 3u) & ~3u; }

// Granule sizes of one subblock's residual: a leading granule (the order for
// the first subblock, one segment otherwise), whole segments, and a remainder
// merged into the last granule when it is small. False for Ls = 0 or S = 0.
[[nodiscard]] inline bool subvector_granule_sizes(std::uint32_t subblock, std::uint64_t length, std::uint64_t segment,
                                                  std::uint32_t order, std::vector<std::uint64_t>& out) {
  out.clear();
  if (length == 0 || segment == 0) return false;
  const std::uint64_t first = subblock == 0 ? std::min<std::uint64_t>(order, length) : std::min(segment, length);
  out.push_back(first);
  std::uint64_t rest = length - first;
  while (rest >= segment) {
    out.push_back(segment);
    rest -= segment;
  }
  if (rest > 0) {
    if (rest <= out.back() / 3) {
      out.back() += rest;
    } else {
      out.push_back(rest);
    }
  }
  return true;
}

// Lifting gain of a pair: the tangent entry rescaled from the left channel's
// depth to the right one's. angle must be below 63.
inline std::int64_t lifting_gain(std::uint32_t angle, std::uint32_t left_depth, std::uint32_t right_depth) {
  std::int64_t t = tangent_table()[angle];
  if (left_depth > right_depth) {
    const unsigned shift = left_depth - right_depth;
    t = shift >= 63 ? 0 : t / (std::int64_t{1} << shift);
  } else if (left_depth < right_depth) {
    const unsigned shift = right_depth - left_depth;
    t = shift >= 64 ? 0 : mul64(t, static_cast<std::int64_t>(std::uint64_t{1} << shift));
  }
  return t;
}

// The amount one lifting step adds to the right sample.
inline std::int32_t lifting_delta(std::int64_t gain, std::int32_t left) { return wrap32(q23_mul(gain, left)); }

// Predictor coefficients laid out for evaluation over a window of
// padded_order(order) past samples, oldest first: rev[m] weighs window[m], the
// front padding being zero.
inline void predictor_window_coefficients(const std::int32_t* a, unsigned order, std::int64_t* rev) {
  const unsigned padded = padded_order(order);
  for (unsigned m = 0; m < padded; ++m) {
    const unsigned j = padded - 1 - m;
    rev[m] = j < order ? a[j] : 0;
  }
}

// Prediction of the sample following window[0..padded-1]: the 64-bit sum of
// the products (wrapping), divided by 2^23 toward zero.
template <unsigned Padded>
inline std::int32_t predict_sample_fixed(const std::int64_t* rev, const std::int32_t* window) {
  std::uint64_t acc = 0;
#pragma GCC unroll 16
  for (unsigned m = 0; m < Padded; ++m) acc += static_cast<std::uint64_t>(mul64(rev[m], window[m]));
  return wrap32(static_cast<std::int64_t>(acc) / kQ23);
}

inline std::int32_t predict_sample(const std::int64_t* rev, unsigned padded, const std::int32_t* window) {
  // The usual widths unrolled; the sum is the same whatever the order, as it
  // wraps modulo 2^64.
  switch (padded) {
    case 4: return predict_sample_fixed<4>(rev, window);
    case 8: return predict_sample_fixed<8>(rev, window);
    case 12: return predict_sample_fixed<12>(rev, window);
    case 16: return predict_sample_fixed<16>(rev, window);
    default: break;
  }
  std::uint64_t acc = 0;
  for (unsigned m = 0; m < padded; ++m) acc += static_cast<std::uint64_t>(mul64(rev[m], window[m]));
  return wrap32(static_cast<std::int64_t>(acc) / kQ23);
}

// Single-precision value to a 32-bit sample, toward zero; out of range gives
// the most negative sample.
inline std::int32_t truncate_sample(float v) {
  if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// One rotation step: both outputs from the values before the update, every
// product and sum rounded to single precision.
inline void rotate_sample(const Rotation& q, std::int32_t& left, std::int32_t& right) {
  const float l = static_cast<float>(left);
  const float r = static_cast<float>(right);
  const float lc = l * q.cosine;
  const float rs = r * q.sine;
  const float rc = r * q.cosine;
  const float ls = l * q.sine;
  const float new_left = lc - rs;
  const float new_right = rc + ls;
  left = truncate_sample(new_left);
  right = truncate_sample(new_right);
}

}  // namespace awc
}  // namespace arok
