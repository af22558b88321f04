/*
 * Runs a SASC plan forwards over one slice of every stream, in plan order. Cross-stream steps
 * below the layer limit take the decoder's weighted source term away from their destination.
 * Self-rescaling steps at or above the limit are undone sample by sample through unscale. Skipped
 * steps do nothing.
 */
#include "encode/sasc/sasc_fold.h"

#include <limits>

namespace arok {
namespace {

// 128-bit intermediates keep a coefficient shifted by up to 63 bits, times a 32-bit sample, from
// overflowing before the division by 2^23.
__extension__ using Wide = __int128;
constexpr std::int64_t kScale = 8388608;  // 2^23

std::int32_t wrap32(Wide v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// The coefficient the decoder subtracts with, scaled between bit depths
// exactly as the decoder scales it.
bool coefficient(std::int32_t gain, std::uint32_t src_bits, std::uint32_t dst_bits, Wide& c) {
  const Wide negated = -static_cast<Wide>(gain);
  // A narrower destination divides the negated gain (truncating toward zero); otherwise it
  // multiplies. For example, gain 2^22 from 24 to 16 bits gives c = -2^22 / 256 = -16384.
  if (dst_bits < src_bits) {
    if (src_bits - dst_bits > 63) return false;
    c = negated / (Wide{1} << (src_bits - dst_bits));
  } else {
    if (dst_bits - src_bits > 63) return false;
    c = negated * (Wide{1} << (dst_bits - src_bits));
  }
  return true;
}

// The decoder rescales with trunc(x * gain / 2^23); find an x that lands on y.
bool unscale(std::int32_t y, std::int32_t gain, std::int32_t& x) {
  if (gain <= 0) return false;
  const Wide magnitude = y < 0 ? -Wide{y} : Wide{y};
  // The ceiling gives the smallest magnitude that reaches |y|. For example, y = 3 and gain 2^22
  // give 6, and 6 x 2^22 / 2^23 = 3. Truncation toward zero is symmetric, so the sign is restored
  // afterwards.
  const Wide candidate = (magnitude * kScale + gain - 1) / gain;  // ceil
  const Wide signed_candidate = y < 0 ? -candidate : candidate;
  if (signed_candidate > std::numeric_limits<std::int32_t>::max() ||
      signed_candidate < std::numeric_limits<std::int32_t>::min())
    return false;
  // A gain above 2^23 can skip values. For example, gain 2^24 and y = 3 give candidate 2, which
  // rescales to 4, so this fails.
  if (wrap32(static_cast<std::int64_t>(signed_candidate) * gain / kScale) != y) return false;
  x = static_cast<std::int32_t>(signed_candidate);
  return true;
}

}  // namespace

bool fold_sasc_plan(std::span<std::vector<std::int32_t>> streams, std::span<const std::uint32_t> bit_depths,
                    std::span<const SascPlanEntry> plan, std::uint64_t start, std::uint64_t count,
                    std::optional<std::uint32_t> layer_limit, std::string& error) {
  const std::uint32_t limit = layer_limit.value_or(0);
  auto slice_ok = [&](std::uint32_t s) {
    // Comparing count against size - start avoids overflow in start + count.
    return s < streams.size() && start <= streams[s].size() && count <= streams[s].size() - start;
  };
  for (const SascPlanEntry& e : plan) {
    if (e.skip) continue;
    if (!slice_ok(e.dst_stream)) {
      error = "SASC fold: destination stream missing or too short";
      return false;
    }
    std::int32_t* dst = streams[e.dst_stream].data() + start;
    const bool active = e.layer < limit;
    if (e.src_stream == e.dst_stream) {
      // Unity gain rescales to the same value, so nothing needs undoing.
      if (active || e.gain == kQ23One) continue;
      for (std::uint64_t i = 0; i < count; ++i)
        if (!unscale(dst[i], e.gain, dst[i])) {
          error = "SASC fold: rescaling by " + std::to_string(e.gain) + " cannot be undone for sample " +
                  std::to_string(dst[i]);
          return false;
        }
      continue;
    }
    if (!active) continue;
    if (!slice_ok(e.src_stream)) {
      error = "SASC fold: source stream missing or too short";
      return false;
    }
    if (e.src_stream >= bit_depths.size() || e.dst_stream >= bit_depths.size()) {
      error = "SASC fold: stream bit depth missing";
      return false;
    }
    Wide c = 0;
    if (!coefficient(e.gain, bit_depths[e.src_stream], bit_depths[e.dst_stream], c)) {
      error = "SASC fold: bit depths too far apart";
      return false;
    }
    const std::int32_t* src = streams[e.src_stream].data() + start;
    // The decoder adds trunc(c x src / 2^23); the fold takes it away.
    for (std::uint64_t i = 0; i < count; ++i) dst[i] = wrap32(Wide{dst[i]} - c * src[i] / kScale);
  }
  return true;
}

}  // namespace arok
