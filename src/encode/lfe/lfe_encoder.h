// LFE encoder: turns full-rate LFE channels into LFE payloads, one per access
// unit, that the decoder's interpolation cascades raise back to the output
// rate.
//
// Payload layout (least-significant bit first): the phase (the number of
// interpolated samples the decoder still holds from earlier access units, in
// bit_width(factor - 1) bits), then for each stream, when the frame needs
// coded samples, a 4-bit width code w and ceil((frame - phase) / factor)
// two's-complement samples of w + 1 bits, each the low-rate value scaled by
// 2^15.
//
// The low-rate samples are taken from a low-passed copy of the input, read
// ahead by the decoder cascade's delay in the LFE band so that the decoded
// LFE lines up with the other channels. That needs the whole signal up front, so
// the encoder works on complete signals rather than access unit by access
// unit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "encode/bitstream/bit_writer.h"

namespace arok {

// The header value (0..4) that selects `factor` explicitly in the PDU
// declaration; false for a factor without one (only 40, 80, 160, 320, 640).
[[nodiscard]] bool lfe_header_value_for_factor(std::uint32_t factor, std::uint32_t& header_value);

// Writes one payload: the phase, then every stream's coded samples. Each
// stream must hold exactly the decoder's coded count for (frame_length,
// factor, phase) and values in [-32768, 32767]. width 0 picks, per stream,
// the narrowest width that holds its values; 1..16 forces that width. On
// failure nothing usable is written and error says why.
[[nodiscard]] bool write_lfe_payload(BitWriter& writer, std::uint32_t frame_length, std::uint32_t factor,
                                     std::uint32_t phase, std::span<const std::vector<std::int32_t>> coded,
                                     std::string& error, unsigned width = 0);

struct LfeEncoderConfig {
  // Interpolation factor: 1 (samples pass through) or 40, 80, 160, 320, 640.
  std::uint32_t factor = 160;
  // Phase of the first payload (0 .. factor - 1): the decoder starts by
  // emitting that many zeros.
  std::uint32_t initial_phase = 0;
  // 0: narrowest width per stream and access unit; 1..16: always this width.
  unsigned width = 0;
  // Read the input ahead by the cascade's delay (true), or sample it at the
  // coded positions as they are (false).
  bool compensate_delay = true;
};

// One access unit's payload.
struct LfeCodedUnit {
  std::vector<std::uint8_t> payload;  // least-significant bit first, last byte zero-padded
  std::uint64_t payload_bits = 0;     // exact length of the payload
  std::uint32_t frame_length = 0;
  std::uint32_t phase = 0;
  // Per stream, the low-rate values written (2^15 = full scale).
  std::vector<std::vector<std::int32_t>> coded;
};

// Encodes stream_count = signals.size() (at least 1) streams. Each signal
// holds full-rate samples in 24-bit range: the frames of the successive
// access units back to back, so its length must equal the sum of
// frame_lengths (each frame length at least 1). Produces one unit per frame.
[[nodiscard]] bool encode_lfe_streams(const LfeEncoderConfig& config,
                                      std::span<const std::vector<std::int32_t>> signals,
                                      std::span<const std::uint32_t> frame_lengths, std::vector<LfeCodedUnit>& units,
                                      std::string& error);

// The delay the cascade for a factor gives a sinusoid at 0.2 of the coded
// rate (60 Hz at 48 kHz), in output samples rounded to the nearest integer
// (0 for factor 1); false for a factor without a cascade. The cascades are
// minimum-phase, so lower frequencies come out slightly earlier and higher
// ones later.
[[nodiscard]] bool lfe_cascade_delay(std::uint32_t factor, std::uint32_t& delay);

}  // namespace arok
