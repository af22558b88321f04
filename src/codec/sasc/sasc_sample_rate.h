// Scalable sample rate (SASC): a channel travels as a base stream at a half
// or quarter of its rate plus one enhancement stream per doubling (the high
// band of a two-band split). The integer lifting synthesis here rebuilds the
// full-rate channel in place of its base stream.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/bitstream/pdu_record.h"

namespace arok {

// One two-band synthesis stage. Created zeroed; the first call initialises
// it. Persists across access units so that filters, delays and the carried
// sample join consecutive frames without a seam.
struct Factor2State {
  std::array<std::int32_t, 16> update_history{};
  std::uint32_t update_position = 0;
  std::array<std::int32_t, 16> predict_history{};
  std::uint32_t predict_position = 0;
  std::array<std::int32_t, 8> odd_delay{};
  std::uint32_t odd_position = 0;
  std::array<std::int32_t, 15> even_delay{};
  std::uint32_t even_position = 0;
  std::int32_t carry = 0;       // last even sample, emitted first next time
  std::uint32_t mute_left = 0;  // start-up output samples still to zero
  bool initialised = false;
};

// Two chained stages for a quadrupled rate.
struct Factor4State {
  Factor2State first;
  Factor2State second;
};

// The reconstruction states of one base stream (the decode driver keeps one
// per audio stream for the whole run).
struct SascRateState {
  Factor2State factor2;
  Factor4State factor4;
};

// The decode driver's per-access-unit streams, seen through spans: samples
// and valid-sample counts per stream, and the persistent states indexed by
// stream.
struct SascStreamSet {
  std::span<std::vector<std::int32_t>> streams;
  std::span<std::uint64_t> counts;
  std::span<SascRateState> states;
};

inline constexpr std::array<std::int32_t, 16> kSascUpdateTaps = {-54,      928,     -7678,   40666,    -156853, 483108,
                                                                 -1341966, 5176153, 5176153, -1341966, 483108,  -156853,
                                                                 40666,    -7678,   928,     -54};
// The update filter halved, with rounding.
inline constexpr std::array<std::int32_t, 16> kSascPredictTaps = {
    -27, 464, -3839, 20333, -78427, 241554, -670983, 2588077, 2588077, -670983, 241554, -78427, 20333, -3839, 464, -27};

// Rebuilds every base stream of a SASC PDU at its full rate (frame_length
// samples per channel) when element_resample_factor is 2 or 4; factor 1
// does nothing. Each base stream's samples are replaced and its count set
// to frame_length. A base stream s needs s < every span's size. On failure
// streams already rebuilt in this call stay rebuilt.
[[nodiscard]] bool decode_sasc_sample_rate(const SascStreamSet& set, const PduRecord& pdu, std::uint64_t frame_length,
                                           std::uint64_t access_unit, std::string& error);

// The n enhancement samples of element entry k at SCG level `level`: zeros
// when the entry has no enhancement stream there, else that stream's first n
// samples (its count must be exactly n).
[[nodiscard]] bool fetch_enhancement(const SascStreamSet& set, const PduRecord& pdu, std::size_t level, std::size_t k,
                                     std::uint64_t n, std::vector<std::int32_t>& out, std::string& error);

// One synthesis stage: base b and enhancement e (n samples each) into 2n
// output samples.
[[nodiscard]] bool reconstruct_factor2(Factor2State& state, std::span<const std::int32_t> e,
                                       std::span<const std::int32_t> b, std::vector<std::int32_t>& out,
                                       std::string& error);

// Two stages: b and e1 (n samples) into 2n, those and e2 (2n) into 4n.
[[nodiscard]] bool reconstruct_factor4(Factor4State& state, std::span<const std::int32_t> e1,
                                       std::span<const std::int32_t> e2, std::span<const std::int32_t> b,
                                       std::vector<std::int32_t>& out, std::string& error);

}  // namespace arok
