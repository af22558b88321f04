// LFE stream decoding: a PDU carries one or more low-rate LFE channels as
// fixed-width samples; each is raised to the output rate by its fixed
// interpolation cascade.
//
// A frame's output length is generally not a multiple of the factor, so each
// stream keeps a queue of interpolated samples that overflows into the next
// access unit. Every PDU signals that queue length (its phase), which lets the
// decoder start in any phase and detect a lost or reordered PDU.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/bitstream/bit_reader.h"

namespace arok {

struct InterpolationStage {
  std::uint32_t factor = 0;
  std::vector<float> taps;
  // ceil(taps / factor) - 1 earlier inputs, oldest first.
  std::vector<float> history;
};

// One per LFE stream, owned by the caller for the whole run; start zeroed.
struct LfeInterpolatorState {
  std::uint32_t factor = 0;      // factor the cascade was built for; 0 = not built
  std::uint32_t next_phase = 0;  // queue length left after the last frame
  bool primed = false;
  std::vector<InterpolationStage> stages;
  std::vector<float> queue;  // interpolated samples not yet output, oldest first
};

// Decodes one LFE payload for stream_count streams starting at first_stream
// of `states` (grown as needed). On success `streams` holds stream_count
// vectors of frame_length samples in 24-bit range (existing capacity is
// reused). The caller checks reader.remaining_bits() afterwards. On failure
// `error` holds the message; streams decoded before the failing one keep their
// advanced states.
[[nodiscard]] bool decode_lfe_stream(BitReader& reader, std::uint32_t frame_length, std::uint32_t factor,
                                     std::uint32_t first_stream, std::uint32_t stream_count,
                                     std::vector<LfeInterpolatorState>& states,
                                     std::vector<std::vector<std::int32_t>>& streams, std::string& error);

// Factor for an output sample rate: 16000 -> 40; 24000, 32000 -> 80;
// 44100, 48000 -> 160; 88200, 96000 -> 320; 176400, 192000 -> 640; else 1.
std::uint32_t lfe_interpolation_factor(std::uint32_t sample_rate);

// Factor selected explicitly by a PDU's header value: 0..4 -> 40, 80, 160,
// 320, 640; any other value gives 0 (which decode_lfe_stream rejects).
std::uint32_t lfe_factor_for_header_value(std::uint32_t header_value);

namespace lfe {

// Bits of the phase field: the bit length of factor - 1 (0 for factor 1).
unsigned phase_field_bits(std::uint32_t factor);
// Coded samples per stream for a frame: ceil((frame_length - phase) / factor)
// when phase < frame_length, else 0.
std::uint64_t coded_sample_count(std::uint32_t frame_length, std::uint32_t factor, std::uint32_t phase);

// (Re)builds a state's cascade for `factor`: stages from the fixed designs,
// histories zeroed, queue emptied, not primed. False for a factor without a
// design.
[[nodiscard]] bool build_interpolator(LfeInterpolatorState& state, std::uint32_t factor);

// Runs one input sample through the cascade, updating the stage histories;
// writes state.factor outputs to `out` (which must hold that many).
void interpolate_sample(LfeInterpolatorState& state, float x, float* out);

}  // namespace lfe
}  // namespace arok
