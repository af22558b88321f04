/*
 * Maps speaker channels to WAVE dwChannelMask positions through the kWaveBits table and builds
 * orders that a WAVE or FLAC file can declare. wave_channel_mask only checks an order that is
 * already in place. wave_standard_order sorts any order by position and returns the new order, its
 * mask and the permutation that permute_channels then applies to interleaved PCM.
 * flac_output_order adds FLAC's limits before delegating, and flac_refusal wraps its error for the
 * user.
 */
#include "layout/wave_order.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace arok {
namespace {

// Marks a channel with no WAVE position.
constexpr std::uint32_t kNoWaveBit = 0xFF;
// Positions 0..17; the taken and holder arrays use this size.
constexpr std::uint32_t kWaveBitCount = 18;
// Where a displaced height channel starts looking for a free position.
constexpr std::uint32_t kFirstTopWaveBit = 11;

// Indexed by SpeakerChannel. Several channels share a position (LB and BL both 4, HLS and HLB both
// 15); wave_standard_order resolves this by moving the later one, and flac_output_order refuses
// it.
constexpr std::array<std::uint8_t, kSpeakerChannelCount> kWaveBits = {
    0,          1,  2,          3,       // FL FR C LFE
    9,          10, 8,          4,  5,   // LS RS CS LB RB
    12,         14, 13,         11,      // HL HR HC T
    15,         17, 16,         15, 17,  // HLS HRS HCS HLB HRB
    6,          7,  kNoWaveBit,          // LC RC LFE2
    4,          5,  8,          9,  10,  // BL BR BC BLS BRS
    kNoWaveBit,                          // OBJ
};

// HL through HRB, channels 9..17 of SpeakerChannel.
bool is_height_channel(std::uint32_t channel) { return channel >= HL && channel <= HRB; }

}  // namespace

std::optional<std::uint32_t> wave_bit_of(std::uint32_t channel) {
  // The bound check comes first, so an unknown id never indexes the table.
  if (channel >= kSpeakerChannelCount || kWaveBits[channel] == kNoWaveBit) return std::nullopt;
  return kWaveBits[channel];
}

std::uint32_t wave_channel_mask(std::span<const SpeakerChannel> order, std::uint32_t channel_count) {
  if (order.size() < channel_count) return 0;
  std::uint32_t mask = 0;
  int previous = -1;
  for (std::uint32_t i = 0; i < channel_count; ++i) {
    const std::optional<std::uint32_t> bit = wave_bit_of(order[i]);
    // Any unmapped channel, or a position not above the previous one, gives 0; e.g. FL, FR, C
    // gives 0x7 but FR, FL gives 0.
    if (!bit || static_cast<int>(*bit) <= previous) return 0;
    previous = static_cast<int>(*bit);
    mask |= std::uint32_t{1} << *bit;
  }
  return mask;
}

WaveOrder wave_standard_order(std::span<const SpeakerChannel> order, std::uint32_t channel_count) {
  WaveOrder result;
  if (channel_count == 0 || order.size() < channel_count) {
    result.error = "channel slot map is incomplete";
    return result;
  }

  struct Record {
    std::uint32_t position;
    SpeakerChannel channel;
    std::uint32_t bit;
  };
  std::vector<Record> records;
  records.reserve(channel_count);
  // Marks positions already given out, so each output position is used once.
  std::array<bool, kWaveBitCount> taken{};

  for (std::uint32_t i = 0; i < channel_count; ++i) {
    const SpeakerChannel channel = order[i];
    const std::optional<std::uint32_t> natural = wave_bit_of(channel);
    if (!natural) {
      result.error = "no WAVE speaker mapping for channel " + std::string(speaker_name(channel));
      return result;
    }
    std::uint32_t bit = *natural;
    // E.g. FL, FR, LB, BL: LB takes 4, BL finds 4 taken, searches from 0 and gets 2. The result is
    // mask 0x17 and order FL, FR, BL, LB.
    if (taken[bit]) {
      // Two channels share a WAVE position: give the later one a free
      // position, preferring the top layer for height channels.
      const std::uint32_t start = is_height_channel(channel) ? kFirstTopWaveBit : 0;
      bit = kWaveBitCount;
      for (std::uint32_t b = start; b < kWaveBitCount; ++b) {
        if (!taken[b]) {
          bit = b;
          break;
        }
      }
      // A height channel found nothing from 11 up, so it retries from 0 to use a free lower
      // position.
      if (bit == kWaveBitCount) {
        for (std::uint32_t b = 0; b < kWaveBitCount; ++b) {
          if (!taken[b]) {
            bit = b;
            break;
          }
        }
      }
      if (bit == kWaveBitCount) {
        result.error = "too many channels for WAVEFORMATEXTENSIBLE speaker mask";
        return result;
      }
    }
    taken[bit] = true;
    records.push_back({i, channel, bit});
  }

  // Positions are unique, so sorting by bit gives a single order; e.g. LS, FL, FR sorts to FL, FR,
  // LS with permutation 1, 2, 0 and mask 0x203.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.bit < b.bit; });
  result.order.reserve(records.size());
  result.permutation.reserve(records.size());
  for (const Record& r : records) {
    result.order.push_back(r.channel);
    result.permutation.push_back(r.position);
    result.mask |= std::uint32_t{1} << r.bit;
  }
  return result;
}

std::uint32_t flac_default_mask(std::uint32_t channels) {
  // Mono, stereo, 3.0, quad, 6.1 and 7.1. FLAC's five- and six-channel
  // orders end in a "back/surround" pair that readers map to the sides or
  // to the backs, so those counts have no default a file can rely on.
  constexpr std::array<std::uint32_t, 8> kDefaults = {0x4, 0x3, 0x7, 0x33, 0, 0, 0x70F, 0x63F};
  // The index is channels - 1; 0 channels or more than 8 give 0.
  return channels >= 1 && channels <= kDefaults.size() ? kDefaults[channels - 1] : 0;
}

WaveOrder flac_output_order(std::span<const SpeakerChannel> order, std::uint32_t channel_count) {
  constexpr std::uint32_t kFlacMaxChannels = 8;
  WaveOrder result;
  // Tested before the slot map, so an oversized output names its count in the error.
  if (channel_count > kFlacMaxChannels) {
    result.error = "FLAC holds at most 8 channels, this output has " + std::to_string(channel_count);
    return result;
  }
  if (channel_count == 0 || order.size() < channel_count) {
    result.error = "channel slot map is incomplete";
    return result;
  }
  // Holds, for each position, the channel id that took it, or -1 while free, so a clash can name
  // both channels.
  std::array<int, kWaveBitCount> holder;
  holder.fill(-1);
  for (std::uint32_t i = 0; i < channel_count; ++i) {
    const std::optional<std::uint32_t> bit = wave_bit_of(order[i]);
    if (!bit) {
      result.error = "channel " + std::string(speaker_name(order[i])) + " has no speaker position a FLAC file can name";
      return result;
    }
    if (holder[*bit] >= 0) {
      result.error = "channels " + std::string(speaker_name(static_cast<std::uint32_t>(holder[*bit]))) + " and " +
                     std::string(speaker_name(order[i])) + " share one speaker position in a FLAC channel mask";
      return result;
    }
    holder[*bit] = static_cast<int>(order[i]);
  }
  // All positions are distinct at this point, so wave_standard_order never moves a channel and its
  // mask names each channel at its own position.
  return wave_standard_order(order, channel_count);
}

std::string flac_refusal(const std::string& reason) {
  return "FLAC: cannot state the speakers of this output (" + reason +
         "); write .w64 or .wav instead, whose sidecar names every channel";
}

std::vector<std::uint8_t> permute_channels(std::span<const std::uint8_t> pcm, std::uint32_t channel_count,
                                           std::uint32_t bytes_per_sample, std::span<const std::uint32_t> permutation) {
  // All arguments are checked before any copy, so a bad call returns empty rather than a partial
  // buffer.
  if (channel_count == 0 || bytes_per_sample == 0 || permutation.size() < channel_count) return {};
  for (std::uint32_t j = 0; j < channel_count; ++j) {
    if (permutation[j] >= channel_count) return {};
  }
  const std::size_t frame_bytes = static_cast<std::size_t>(channel_count) * bytes_per_sample;
  // A trailing partial frame rejects the whole buffer.
  if (pcm.size() % frame_bytes != 0) return {};

  std::vector<std::uint8_t> out(pcm.size());
  const std::size_t frames = pcm.size() / frame_bytes;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint8_t* src = pcm.data() + f * frame_bytes;
    std::uint8_t* dst = out.data() + f * frame_bytes;
    for (std::uint32_t j = 0; j < channel_count; ++j) {
      // E.g. two channels of 2 bytes with permutation 1, 0 swap the two samples of each frame.
      std::memcpy(dst + static_cast<std::size_t>(j) * bytes_per_sample,
                  src + static_cast<std::size_t>(permutation[j]) * bytes_per_sample, bytes_per_sample);
    }
  }
  return out;
}

}  // namespace arok
