// Encoder side of scalable sample rate: the two-band lifting analysis that
// splits a full-rate channel into a base stream at half (or a quarter of)
// the rate and enhancement streams, exactly inverting the decoder's integer
// lifting synthesis.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace arok {

// Delays at which the synthesis returns every sample, start-up included:
// the decoder's first output samples are structurally zero (and muted), so
// a signal delayed by at least this much comes back whole. With a smaller
// delay the output matches the delayed signal from sample 32 on at
// factor 2; at factor 4 the first stage's muted start also disturbs the
// second stage's early output.
inline constexpr std::uint64_t kSascFactor2ExactDelay = 32;
inline constexpr std::uint64_t kSascFactor4ExactDelay = 96;

// Splits `signal` delayed by `delay` zero samples (and zero-padded to an
// even length) into base and enhancement streams of half that length, such
// that the factor-2 synthesis, run from its initial state over the streams
// in frames of any size, yields the delayed signal.
[[nodiscard]] bool analyse_factor2(std::span<const std::int32_t> signal, std::uint64_t delay,
                                   std::vector<std::int32_t>& base, std::vector<std::int32_t>& enhancement,
                                   std::string& error);

// The same for factor 4 (length padded to a multiple of 4): base and first
// enhancement at a quarter of the length, second enhancement at half.
[[nodiscard]] bool analyse_factor4(std::span<const std::int32_t> signal, std::uint64_t delay,
                                   std::vector<std::int32_t>& base, std::vector<std::int32_t>& enhancement1,
                                   std::vector<std::int32_t>& enhancement2, std::string& error);

}  // namespace arok
