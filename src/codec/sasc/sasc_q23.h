// Q23 fixed-point arithmetic of the SASC tools. Products are formed wide and
// divided by 2^23 with truncation toward zero; values that leave the signed
// 64-bit range saturate (only corrupt gains get there), and sample results
// wrap to 32 bits.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

namespace arok {

__extension__ using SascWide = __int128;

inline constexpr std::int64_t kSascQ23Scale = 8388608;

constexpr std::int64_t q23_saturate(SascWide v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// trunc(a x b / 2^23)
constexpr std::int64_t q23_mul(std::int64_t a, std::int64_t b) {
  return q23_saturate(static_cast<SascWide>(a) * b / kSascQ23Scale);
}

// trunc(a x 2^23 / b); b must not be 0.
constexpr std::int64_t q23_div(std::int64_t a, std::int64_t b) {
  return q23_saturate(static_cast<SascWide>(a) * kSascQ23Scale / b);
}

constexpr std::int64_t q23_add(std::int64_t a, std::int64_t b) { return q23_saturate(static_cast<SascWide>(a) + b); }

constexpr std::int32_t q23_to_i32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

constexpr std::int32_t wrap_i32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// samples[i] = trunc(samples[i] x gain / 2^23), wrapped to 32 bits.
inline void scale_samples_q23(std::span<std::int32_t> samples, std::int32_t gain) {
  for (std::int32_t& s : samples) s = wrap_i32(std::int64_t{s} * gain / kSascQ23Scale);
}

// A Q23 coefficient after adjustment to two streams' bit depths; it can
// exceed 64 bits when the destination is much wider than the source.
struct Q23Coefficient {
  SascWide value = 0;
};

// c scaled from the source's bit depth to the destination's: shifted right
// (truncating) when the destination is narrower, left when it is wider.
// False when the depths differ by more than 63 bits.
[[nodiscard]] inline bool depth_adjusted_coefficient(std::int64_t c, std::uint32_t src_bits, std::uint32_t dst_bits,
                                                     Q23Coefficient& out) {
  if (dst_bits < src_bits) {
    const std::uint32_t shift = src_bits - dst_bits;
    if (shift > 63) return false;
    out.value = static_cast<SascWide>(c) / (static_cast<SascWide>(1) << shift);
  } else {
    const std::uint32_t shift = dst_bits - src_bits;
    if (shift > 63) return false;
    out.value = static_cast<SascWide>(c) * (static_cast<SascWide>(1) << shift);
  }
  return true;
}

// dst[i] = dst[i] + trunc(c x src[i] / 2^23), 32-bit results wrapping.
inline void accumulate_q23(std::span<std::int32_t> dst, std::span<const std::int32_t> src, Q23Coefficient c) {
  constexpr SascWide kNarrow = SascWide{1} << 32;
  if (c.value < kNarrow && c.value > -kNarrow) {
    // |c x src| < 2^63: the product fits 64 bits.
    const std::int64_t k = static_cast<std::int64_t>(c.value);
    for (std::size_t i = 0; i < dst.size(); ++i) dst[i] = wrap_i32(std::int64_t{dst[i]} + k * src[i] / kSascQ23Scale);
    return;
  }
  for (std::size_t i = 0; i < dst.size(); ++i) {
    const SascWide q = c.value * src[i] / kSascQ23Scale;
    dst[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(dst[i]) + static_cast<std::uint32_t>(q));
  }
}

}  // namespace arok
