// Speaker-channel numbering and layout masks shared by every subsystem.
#pragma once

#include <cstdint>
#include <string_view>

namespace arok {

// Speaker-channel index 0..26; bit i of a SpeakerMask is channel i.
enum SpeakerChannel : std::uint32_t {
  FL = 0,
  FR = 1,
  C = 2,
  LFE = 3,
  LS = 4,
  RS = 5,
  CS = 6,
  LB = 7,
  RB = 8,
  HL = 9,
  HR = 10,
  HC = 11,
  T = 12,
  HLS = 13,
  HRS = 14,
  HCS = 15,
  HLB = 16,
  HRB = 17,
  LC = 18,
  RC = 19,
  LFE2 = 20,
  BL = 21,
  BR = 22,
  BC = 23,
  BLS = 24,
  BRS = 25,
  OBJ = 26,
};

inline constexpr std::uint32_t kSpeakerChannelCount = 27;

using SpeakerMask = std::uint32_t;

constexpr SpeakerMask speaker_bit(std::uint32_t channel) { return channel < 32 ? (SpeakerMask{1} << channel) : 0; }

[[nodiscard]] constexpr bool mask_has(SpeakerMask mask, std::uint32_t channel) {
  return (mask & speaker_bit(channel)) != 0;
}

// Short name of a channel ("FL", "HRS", ...); "?" for any other index.
std::string_view speaker_name(std::uint32_t channel);
// Same as speaker_name (the name used throughout the decoder's documentation).
std::string_view speaker_channel_name(std::uint32_t channel);

// Number of set bits (bits 27..29 count as channels too).
std::uint32_t channel_count_of(SpeakerMask mask);

}  // namespace arok
