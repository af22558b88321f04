/*
 * Supplies channel names from a fixed table indexed by SpeakerChannel and counts a mask's channels
 * as its set bits.
 */
#include "layout/speaker_channel.h"

#include <array>
#include <bit>

namespace arok {

std::string_view speaker_name(std::uint32_t channel) {
  static constexpr std::array<std::string_view, kSpeakerChannelCount> kNames = {
      "FL",  "FR",  "C",   "LFE", "LS", "RS", "CS",   "LB", "RB", "HL", "HR",  "HC",  "T",  "HLS",
      "HRS", "HCS", "HLB", "HRB", "LC", "RC", "LFE2", "BL", "BR", "BC", "BLS", "BRS", "OBJ"};
  // Indices past the table, 27 and up, read "?".
  return channel < kNames.size() ? kNames[channel] : std::string_view("?");
}

std::string_view speaker_channel_name(std::uint32_t channel) { return speaker_name(channel); }

std::uint32_t channel_count_of(SpeakerMask mask) { return static_cast<std::uint32_t>(std::popcount(mask)); }

}  // namespace arok
